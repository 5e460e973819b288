#pragma once

#include "platform/registryvalue.h"

#include <QString>

// The product's registered open command in one registry view, trimmed (and
// expanded for REG_EXPAND_SZ); empty on any failure.
QString readRegisteredOpenCommand(RegistryView view);
// The program a command line starts: the quoted part, else up to the first
// ".exe", else up to the first blank; forward slashes.
QString executableFromCommand(const QString &command);
// The installed product executable found through any registry view, or empty.
QString findInstalledExecutable();
