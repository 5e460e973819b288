#pragma once

#include "sync/applyhost.h"

#include <QString>

#include <memory>

// The apply phase's host for real syncs: host maintenance around the commit
// and product registration after it. Pass it as the sync's host factory.
std::unique_ptr<ApplyHost> createHostApplyHost(const QString &installDirectory);

// The same for a folder that holds another application than this build's
// product: host maintenance as usual, but nothing is registered.
std::unique_ptr<ApplyHost> createUnregisteredHostApplyHost(const QString &installDirectory);
