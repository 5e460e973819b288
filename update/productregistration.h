#pragma once

#include <QString>

// Registers the installed product with the system once the new installed
// state is recorded: URL protocol, package file-type commands, the entry in
// the list of installed programs, and the shortcuts. targetVersion is the
// release's version; the uninstall entry shows declaredVersion.
bool registerProduct(const QString &installDirectory, const QString &targetVersion,
                     const QString &declaredVersion, QString *errorText);
