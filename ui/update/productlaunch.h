#pragma once

#include "update/updatearguments.h"

// Starts the installed product's main program detached, with no arguments and
// its own folder as working directory. With requireExisting a missing file is
// not attempted. True when it started.
bool startInstalledProduct(const ManifestUpdateParameters &parameters, bool requireExisting);
