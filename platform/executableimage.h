#pragma once

#include <QString>

// Whether a file is a complete program image for this machine, so a
// truncated download is told apart from a whole one. On Windows a PE program
// (not a DLL) for the running program's machine whose headers, sections and
// signature all lie inside the file; on Linux an ELF executable of the
// running program's class, byte order and machine whose header tables and
// loadable segments all lie inside the file. False with a short reason
// otherwise.
[[nodiscard]] bool isWholeExecutableImage(const QString &path, QString *reason = nullptr);
