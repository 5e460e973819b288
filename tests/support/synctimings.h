#pragma once

#include "sync/downloadphase.h"

// Timing builders for the tests of the sync and what drives it: the
// program's figures, with the waits a test would sit through cut short.

// A failed transfer is tried again after 10 ms; everything else as in the program.
inline DownloadPhaseTimings quickRetryTimings(DownloadPhaseTimings timings = DownloadPhaseTimings())
{
    timings.firstBackoffMs = 10;
    timings.secondBackoffMs = 10;
    timings.laterBackoffMs = 10;
    return timings;
}

// Short polls and back-off, and a stalled transfer given up after 3 s.
inline DownloadPhaseTimings fastDownloadPhaseTimings()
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
