#pragma once

#include <QByteArray>
#include <QString>

// The stand-in for a shell link (.lnk): a freedesktop desktop entry of type
// Application, which desktops show and start like a shortcut. The Windows
// build writes no shell links yet: writeShortcutFile fails with NotSupported.

struct ShortcutFileFields
{
    QString name;             // Name=
    QString target;           // the program; Exec= (quoted as the entry rules require)
    QString workingDirectory; // Path=
    QString icon;             // Icon=
    QString comment;          // Comment=
};

// The entry's text.
QByteArray desktopEntryText(const ShortcutFileFields &fields);

// One argument of an Exec line as the desktop-entry rules want it, before the
// general escaping of string values: quoted when it holds a blank or a
// reserved character, with '"', '`', '$' and '\' escaped inside the quotes,
// and '%' doubled so it is not taken for a field code.
QString desktopEntryExecArgument(const QString &argument);

// Writes the entry to path atomically (a temporary file renamed over it, so an
// existing entry is replaced whole or not at all), with the execute bits set,
// which desktops require before they start an entry. Windows error code.
[[nodiscard]] int writeShortcutFile(const QString &path, const ShortcutFileFields &fields);
