#pragma once

#include <QString>

// The folder the product goes into: the cleaned folder itself when its last
// component already is the product application name (any case), else that
// name appended.
QString productInstallDirectory(const QString &folder);
// The folder to offer first when nothing is installed: the saved choice, else
// the system's program folder, else the home folder, always normalised.
QString defaultInstallDirectory();
// The nearest folder that exists, walking up from path; home when none does.
QString nearestExistingFolder(const QString &path);

// The wizard's settings store ("Install/TargetPath", "Language/Selected").
QString savedInstallDirectory();
void saveInstallDirectory(const QString &path);
