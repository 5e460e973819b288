#pragma once

#include <QByteArray>
#include <QString>

// Shortcut files. On Windows a shell link (.lnk) written through the shell's
// link component (IShellLinkW, IPersistFile). The Linux stand-in is a
// freedesktop desktop entry of type Application, which desktops show and
// start like a shortcut.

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

// The reverse steps, for reading an entry back: a string value without its
// escapes, and the program of an Exec line without its quoting.
QString desktopEntryValue(const QString &escaped);
QString desktopEntryExecProgram(const QString &exec);

// The suffix of a shortcut's file name: ".lnk" on Windows, ".desktop" here.
QString shortcutFileSuffix();

// Whether anything is at path, looked at without following it. Qt's file
// information answers for the target of a Windows shell link.
bool shortcutFileExists(const QString &path);

// Makes the shortcut component usable on the calling thread while it lives:
// COM in a single-threaded apartment on Windows (a thread already in another
// apartment is accepted as it is), released again only when this scope
// initialised it. Nothing to do for desktop entries.
class ShortcutComponentScope
{
public:
    ShortcutComponentScope();
    ~ShortcutComponentScope();
    ShortcutComponentScope(const ShortcutComponentScope &) = delete;
    ShortcutComponentScope &operator=(const ShortcutComponentScope &) = delete;

    // 0 when the component can be used, else the failure code (an HRESULT).
    quint32 failure() const { return m_failure; }

private:
    quint32 m_failure = 0;
    bool m_release = false;
};

// Writes the shortcut to path, replacing an existing one. On Windows the
// link's target, working directory, icon (the icon file, index 0) and
// description come from the fields, its name is the file's; a desktop entry
// is written atomically (a temporary file renamed over it) with the execute
// bits desktops require before they start an entry. 0 on success, else the
// failure code as an HRESULT (a Windows error in its HRESULT form);
// *objectNotCreated tells that the link object itself could not be made.
// Needs a ShortcutComponentScope on the thread.
[[nodiscard]] quint32 writeShortcutFile(const QString &path, const ShortcutFileFields &fields,
                                        bool *objectNotCreated = nullptr);

// Reads back what a shortcut written by writeShortcutFile holds (name,
// target, working directory, icon and description). 0 or the failure code as above.
[[nodiscard]] quint32 readShortcutFile(const QString &path, ShortcutFileFields *fields);
