#pragma once

#include "app/failure.h"
#include "net/networkfetch.h"
#include "update/updatearguments.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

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

// The part of resolveManifestUrl after the fetch: what the fetched source
// document body of source says the manifest address is.
[[nodiscard]] bool manifestUrlFromSourceDocument(const QUrl &source, const QByteArray &body, const QString &appName,
                                                 QString *manifestUrl, QString *errorText,
                                                 ErrorKind *errorKind = nullptr);

// Whether body is an update manifest with a usable entry for appName; false
// with why (the JSON error or the manifest's own).
[[nodiscard]] bool checkManifestDocument(const QByteArray &body, const QString &appName, QString *errorText);
