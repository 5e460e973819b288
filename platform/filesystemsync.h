#pragma once

#include <QString>

// Writes everything still cached for the file system that holds path (a file
// or folder on it) to the disk, and waits until it is there. One call covers
// every file and folder of that file system, however many were written.
// False, with a readable *errorText, when the file system reports a failure.
[[nodiscard]] bool syncFileSystemOf(const QString &path, QString *errorText = nullptr);
