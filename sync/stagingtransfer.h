#pragma once

#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <atomic>

class QNetworkAccessManager;
struct ManifestFileEntry;

// Limits of one staging transfer. Tests shorten them; the program uses the defaults.
struct StagingTransferTimings
{
    int inactivityTimeoutMs = 180000; // without received data, not a limit on the whole transfer
    int pollIntervalMs = 200;         // stop and hold flags are looked at this often
};

// The flags a transfer watches; any pointer may be null. They are only read here.
struct StagingTransferFlags
{
    const std::atomic<int> *cancelFlag = nullptr;  // runner: cancel requested
    const std::atomic<int> *failedFlag = nullptr;  // download phase: another file failed for good
    const std::atomic<int> *pausedFlag = nullptr;  // runner: pause requested
    const std::atomic<int> *issueState = nullptr;  // runner: 1 while a download-issue prompt is open
};

// True while the transfer has to stop (cancel or failed flag set).
bool isTransferStopped(const StagingTransferFlags &flags);
// True while the transfer has to hold (paused, or a download-issue prompt open).
bool isTransferHeld(const StagingTransferFlags &flags);

// The text of a file's address in the file pool: the trimmed base with one "/",
// then every non-empty path segment percent-encoded (all but ASCII letters,
// digits and "-._~"; other characters as UTF-8 bytes).
QString fileUrlText(const QString &downloadBaseUrl, const QString &relativePath);
// fileUrlText() turned into a URL by Qt's user-input parser.
QUrl fileUrl(const QString &downloadBaseUrl, const QString &relativePath);

// One transfer attempt of url into stagedPath, written through stagedPath + ".downloading"
// and renamed into place only when the whole body arrived. networkManager belongs to the
// calling thread; relativePath is used in log lines.
// On failure *retryable marks a network-class problem and *storageFailure a local disk
// problem; neither set means the failure is final. maxBytes >= 0 stops a file body that grows
// past it (a server must not be able to fill the disk), as a retryable size mismatch.
bool downloadToStaging(QNetworkAccessManager *networkManager, const QUrl &url, const QString &stagedPath,
                       const QString &relativePath, const StagingTransferFlags &flags, QString *errorText,
                       bool *retryable, bool *storageFailure, qint64 maxBytes = -1,
                       const StagingTransferTimings &timings = StagingTransferTimings());

// Size and SHA-256 check of a staged (or installed) file against its manifest entry.
// A mismatch sets *retryable (may be null); unreadable files are not retryable.
bool verifyStagedFile(const QString &path, const ManifestFileEntry &entry, const std::atomic<int> *cancelFlag,
                      QString *errorText, bool *retryable = nullptr);
