#pragma once

#include <QString>
#include <QtGlobal>

class QFileDevice;

// Writes everything still cached for the file system that holds path (a file
// or folder on it) to the disk, and waits until it is there. One call covers
// every file and folder of that file system, however many were written, and
// also whatever other programs wrote to it.
// False, with a readable *errorText, when the file system reports a failure.
[[nodiscard]] bool syncFileSystemOf(const QString &path, QString *errorText = nullptr);

// Asks the system to start writing length bytes from offset of an open file to
// the disk (length 0: up to the end), without waiting for it. Later durability
// calls then find the data written or on its way. Best effort: a file system
// that cannot do it simply writes later.
void startWriteBack(const QFileDevice &file, qint64 offset = 0, qint64 length = 0);

// Makes the content of the file at path durable, with what is needed to read it
// back (its size), and waits until it is on the disk.
[[nodiscard]] bool syncFileData(const QString &path, QString *errorText = nullptr);

// Makes the entries of the folder at path durable: files renamed into it or
// folders created in it survive a power cut once this returned true.
[[nodiscard]] bool syncFolder(const QString &path, QString *errorText = nullptr);
