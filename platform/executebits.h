#pragma once

#include <QString>

// The manifest carries no permission bits, so a program would arrive as a
// plain 0644 file and could not be started. What Windows decides by the
// ".exe" name is decided here by the content: an ELF image or a "#!" script.

// True when the file's first bytes are the ELF magic or "#!".
// An unreadable or short file is no program.
bool looksExecutable(const QString &path);

// Gives path the execute bits (user, group, other, as far as the umask
// allows) when looksExecutable(); any other file is left as it is. False, with
// a readable *errorText, only when a program's bits cannot be changed.
[[nodiscard]] bool applyExecuteBits(const QString &path, QString *errorText = nullptr);
