#pragma once

#include "update/hostmaintenance.h"

// Host maintenance with its waits cut short for the tests: a stand-in
// product ends in milliseconds, so seconds of patience only slow the suite.
inline HostMaintenanceTimings shortHostMaintenanceTimings()
{
    HostMaintenanceTimings timings;
    timings.closeWaitMs = 300;
    timings.terminateWaitMs = 2000;
    timings.helperTimeoutMs = 400;
    timings.helperKillWaitMs = 2000;
    timings.restoreRetryMs = 400;
    timings.restorePauseMs = 20;
    timings.deletionWaitMs = 400;
    timings.serviceStopWaitMs = 400;
    timings.probePollMs = 20;
    return timings;
}
