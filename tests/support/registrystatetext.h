#pragma once

#include "sync/installedstate.h"

#include <QString>

// A registry snapshot on one line, for failure messages that compare two.
inline QString describe(const RegistryStateSnapshot &s)
{
    return QStringLiteral("exists=%1 path=%2 version=%3 release=%4 sha=%5 size=%6 state=%7")
        .arg(s.exists)
        .arg(s.installDirectory, s.installedVersion)
        .arg(s.releaseId)
        .arg(s.manifestSha256)
        .arg(s.manifestFileSize)
        .arg(s.updateState);
}
