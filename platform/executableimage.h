#pragma once

#include <QString>

// Whether a file is a complete program image for this machine: the stand-in
// for the Windows loader's image checks. On Linux an ELF executable of the
// running program's class, byte order and machine whose header tables and
// loadable segments all lie inside the file, so a truncated download is
// told apart from a whole one. False with a short reason otherwise.
[[nodiscard]] bool isWholeExecutableImage(const QString &path, QString *reason = nullptr);
