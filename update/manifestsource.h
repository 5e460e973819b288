#pragma once

#include "app/failure.h"
#include "net/networkfetch.h"
#include "update/updatearguments.h"

#include <QString>

#include <atomic>

// Finds the update manifest behind parameters.manifestSourceUrl. The source
// is either the manifest itself (its application entry has a "files" array)
// or a version-check document naming the manifest's address, which may be
// relative to the document. Blocks on the network; call it from a worker
// thread. *manifestUrl is set only on success.
[[nodiscard]] bool resolveManifestUrl(const ManifestUpdateParameters &parameters, const std::atomic<int> *cancelFlag,
                                      QString *manifestUrl, QString *errorText,
                                      const NetworkFetchTimings &timings = NetworkFetchTimings(),
                                      ErrorKind *errorKind = nullptr);
