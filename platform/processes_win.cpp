#include "platform/processes.h"

#include "platform/win32support_p.h"

// Process snapshots and handles (Toolhelp, window messages) are not wired up
// in this build yet: every call fails with NotSupported and a warning.

namespace {

bool unavailable(int *errorCode)
{
    const int code = reportUnavailable("Process control");
    if (errorCode)
        *errorCode = code;
    return false;
}

} // namespace

bool snapshotProcesses(QVector<ProcessEntry> *processes, int *errorCode)
{
    if (processes)
        processes->clear();
    return unavailable(errorCode);
}

ProcessHandle::~ProcessHandle() = default;

bool ProcessHandle::open(qint64, int *errorCode)
{
    return unavailable(errorCode);
}

bool ProcessHandle::isRunning() const
{
    return false;
}

bool ProcessHandle::imagePath(QString *path, int *errorCode) const
{
    if (path)
        path->clear();
    return unavailable(errorCode);
}

bool ProcessHandle::requestClose(int *errorCode) const
{
    return unavailable(errorCode);
}

bool ProcessHandle::terminate(int *errorCode) const
{
    return unavailable(errorCode);
}

bool ProcessHandle::waitForExit(int) const
{
    unavailable(nullptr);
    return false;
}

bool ProcessHandle::sendSignal(int, int *errorCode) const
{
    return unavailable(errorCode);
}
