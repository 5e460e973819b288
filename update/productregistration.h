#pragma once

#include "update/registrytemplate.h"

#include <QList>
#include <QString>

// Registers the installed product once the new installed state is recorded:
// the URL protocol, the open commands of the plug-in and theme package types,
// the entry in the list of installed programs, and the shortcuts.

// The registration values for the product executable exe (native absolute
// path) in installDirectory, in the order they are written.
QList<RegistryTemplateValue> loomRegistrationValues(const QString &installDirectory, const QString &exe,
                                                    const QString &declaredVersion);

// Writes the registration text for installDirectory through the registry text
// engine, then creates the shortcuts; when they fail, the registry is put back
// as well. The uninstall entry shows declaredVersion.
[[nodiscard]] bool registerLoomProduct(const QString &installDirectory, const QString &declaredVersion,
                                       QString *errorText);

// The apply phase's registration step; targetVersion (the release's version)
// is not part of what is registered.
[[nodiscard]] bool registerProduct(const QString &installDirectory, const QString &targetVersion,
                                   const QString &declaredVersion, QString *errorText);
