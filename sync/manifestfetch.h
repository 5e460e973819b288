#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>

// Limits of the manifest download. Tests shorten them; the program uses the defaults.
struct ManifestFetchTimings
{
    int timeoutMs = 15000;    // whole request
    int cancelPollMs = 200;   // how often the cancel flag is looked at
};

// One blocking GET of the update manifest. Runs its own network access manager
// and a local event loop on the calling thread, so call it from a worker thread.
// A non-zero *cancelFlag (may be null) aborts. On success *bytes holds the
// whole body, possibly empty.
[[nodiscard]] bool fetchUpdateManifest(const std::atomic<int> *cancelFlag, const QString &url, QByteArray *bytes,
                         QString *errorText, const ManifestFetchTimings &timings = ManifestFetchTimings());
