#pragma once

#include "app/failure.h"
#include "net/networkfetch.h"
#include "platform/fileversion.h"
#include "update/updatearguments.h"

#include <QString>
#include <QUrl>

#include <atomic>

// Compares two version texts: negative, 0 or positive as left is lower,
// equal or higher. Equal ignoring case is equal; otherwise the runs of digits
// are compared as numbers position by position (a missing one counts as 0),
// and texts without any digits are compared as strings ignoring case.
int compareVersions(const QString &left, const QString &right);

// Where the new downloader is fetched from: the address as given when its
// file ends in ".exe" (any case), otherwise the address as a folder holding
// fileName. Invalid when the address is unusable.
QUrl downloaderDownloadUrl(const QString &addressText, const QString &fileName);

// Fetches address into targetPath + ".downloading" (a local file is copied in
// 1 MiB chunks with a cancel check before each). An empty result is refused;
// on failure no temporary file is left.
[[nodiscard]] bool fetchDownloaderToTemp(const QUrl &address, const QString &targetPath,
                                         const std::atomic<int> *cancelFlag, QString *errorText,
                                         const NetworkFetchTimings &timings = NetworkFetchTimings());

// Who is running. Empty fields mean this process: its executable and its
// application version (the built-in version when that is empty).
struct DownloaderSelfUpdateOptions
{
    QString runningExecutablePath;
    QString runningVersion;
    NetworkFetchTimings fetch;
};

// Replaces the downloader copy in the installation folder by the newer one
// the manifest offers and starts it with the same command line. True means
// the sync may go on in this process, unless *launched was set: then the new
// process has taken over. Every failure after the old copy was moved aside
// puts it back.
// *errorKind (may be null) is SelfUpdate for a failure of the replacement
// itself, or what refused the manifest (a signature, a cancel).
[[nodiscard]] bool runDownloaderSelfUpdate(const ManifestUpdateParameters &parameters, const QString &manifestUrl,
                                           const std::atomic<int> *cancelFlag, bool *launched, QString *errorText,
                                           const DownloaderSelfUpdateOptions &options = DownloaderSelfUpdateOptions(),
                                           ErrorKind *errorKind = nullptr);
