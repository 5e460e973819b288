#pragma once

#include <QString>

// The product's shortcuts on the user's desktop and in the user's
// applications menu: shell links (".lnk") on Windows, desktop entries
// (".desktop") on Linux.

// Creates "<shortcutName>" with the shortcut suffix in the desktop folder,
// then in the applications folder (the Start menu's programs on Windows), both starting installDirectory/executableName in
// installDirectory. Checks the program exists before anything is written; when
// a later shortcut fails, the ones this call made that did not exist before are
// deleted again. An existing shortcut is replaced.
[[nodiscard]] bool createShortcuts(const QString &installDirectory, const QString &executableName,
                                   const QString &shortcutName, QString *errorText);

// One shortcut at linkPath: its name is the file name without its suffix, its
// description the target's file name without its last suffix, its icon the
// target itself.
[[nodiscard]] bool createShortcutFile(const QString &linkPath, const QString &targetPath,
                                      const QString &workingDirectory, QString *errorText);
