#pragma once

#include <QString>

// Trimmed, forward slashes, cleaned; blank gives empty.
QString cleanInstallPath(const QString &text);
// The folder the product goes into: the cleaned folder itself when its last
// component already is the product application name (any case), else that
// name appended.
QString normalizeInstallFolder(const QString &folder);
// The folder to offer first when nothing is installed: the saved choice, else
// the system's program folder, else the home folder, always normalised.
QString defaultInstallFolder();
// The nearest folder that exists, walking up from path; home when none does.
QString nearestExistingFolder(const QString &path);

// The wizard's settings store ("Install/TargetPath", "Language/Selected").
QString savedInstallPath();
void saveInstallPath(const QString &path);
