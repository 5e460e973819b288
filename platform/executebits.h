#pragma once

#include <QByteArray>
#include <QString>

// The manifest carries no permission bits, so a program would arrive as a
// plain 0644 file and could not be started. What Windows decides by the
// ".exe" name is decided here by the content: an ELF image or a "#!" script.

// True when the file's first bytes are the ELF magic or "#!".
// An unreadable or short file is no program.
bool looksExecutable(const QString &path);

// The same decision from a file's first bytes already in hand (at least the
// first four, or the whole file when it is shorter).
inline bool startsLikeProgram(const QByteArray &head)
{
    return head.startsWith("#!") || head.startsWith(QByteArray("\x7f" "ELF", 4));
}

// Gives path the execute bits (user, group, other, as far as the umask
// allows) when looksExecutable(); any other file is left as it is. False, with
// a readable *errorText, only when a program's bits cannot be changed.
[[nodiscard]] bool applyExecuteBits(const QString &path, QString *errorText = nullptr);

// applyExecuteBits for a file whose kind is already known: isProgram as
// startsLikeProgram() said of its first bytes.
[[nodiscard]] bool applyExecuteBitsFor(const QString &path, bool isProgram, QString *errorText = nullptr);
