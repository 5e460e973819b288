#pragma once

#include <QString>

// The one reading of an installation folder typed by a person or passed on a
// command line: trimmed, forward slashes, a drive letter always followed by
// "/" ("C:" and "C:Data" mean the root of C and C:/Data, never a drive's
// current folder), collapsed lexically. A blank text gives an empty string.
QString normalizeInstallDirectory(const QString &text);

// True for "X:" followed by "/" or nothing, X an ASCII letter.
bool isDrivePath(const QString &normalized);

// normalizeInstallDirectory() made absolute: a drive path counts as absolute, any
// other relative path is taken from the current folder.
QString absoluteInstallDirectory(const QString &text);
