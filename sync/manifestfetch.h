#pragma once

#include "app/failure.h"

#include <QByteArray>
#include <QString>

#include <atomic>

// Limits of the manifest download. Tests shorten them; the program uses the defaults.
struct ManifestFetchTimings
{
    int timeoutMs = 15000;    // whole request
    int cancelPollMs = 200;   // how often the cancel flag is looked at
    // Largest body taken, as received and after decoding: a server must not be able
    // to fill the memory with an endless or a compressed (bomb) reply.
    qint64 maxBodyBytes = 64LL * 1024 * 1024;
};

// One blocking GET of the update manifest. Runs its own network access manager
// and a local event loop on the calling thread, so call it from a worker thread.
// A non-zero *cancelFlag (may be null) aborts. On success *bytes holds the
// whole body, possibly empty. Only http and https addresses are fetched.
[[nodiscard]] bool fetchUpdateManifest(const std::atomic<int> *cancelFlag, const QString &url, QByteArray *bytes,
                         QString *errorText, const ManifestFetchTimings &timings = ManifestFetchTimings(),
                                       ErrorKind *errorKind = nullptr);
