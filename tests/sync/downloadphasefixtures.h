#pragma once

#include "sync/downloadphase.h"

#include <QDir>
#include <QDirIterator>
#include <QStringList>

// Shared by the download phase's tests: short poll intervals and back-off, and
// the files a folder holds.

inline DownloadPhaseTimings fastTimings()
{
    DownloadPhaseTimings timings;
    timings.holdPollMs = 5;
    timings.issuePollMs = 5;
    timings.backoffSliceMs = 5;
    timings.firstBackoffMs = 20;
    timings.secondBackoffMs = 40;
    timings.laterBackoffMs = 80;
    timings.transfer.inactivityTimeoutMs = 3000;
    timings.transfer.pollIntervalMs = 20;
    return timings;
}

// Relative paths of every file below folder, hidden ones included, sorted.
inline QStringList filesBelow(const QString &folder)
{
    QStringList result;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        result << QDir(folder).relativeFilePath(it.next());
    result.sort();
    return result;
}
