#pragma once

#include "platform/fileidentity.h"
#include "sync/downloadissuestate.h"
#include "sync/filehash.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <atomic>
#include <functional>

class QNetworkAccessManager;
class QFile;
class QNetworkReply;
class ReplyWait;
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
    const DownloadIssueFlag *issueState = nullptr; // runner: a download-issue prompt is open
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

// What a transfer wrote: the SHA-256 of the bytes as they went to disk, and the
// file they went to, as it stood right after the write.
struct WrittenFileDigest
{
    QByteArray sha256;
    FileIdentity identity;
    // The file's first bytes (up to kHeadBytes), when headKnown: enough to tell
    // a program without opening the file again.
    QByteArray head;
    bool headKnown = false;
    static constexpr int kHeadBytes = 4;
};

// The digests of a download phase's staged files, by their path in the manifest.
using StagedFileDigests = QHash<QString, WrittenFileDigest>;

// What one transfer attempt ended with. On failure retryable marks a network-class
// problem and storageFailure a local disk problem; neither set means it is final.
struct StagingTransferResult
{
    bool ok = false;
    QString error;
    bool retryable = false;
    bool storageFailure = false;
    WrittenFileDigest written; // on success: the staged file
};

// One transfer attempt of a file into the staging folder, written through a
// temporary file and renamed into place only when the whole body arrived.
// The transfer runs on the calling thread's event loop; networkManager belongs
// to that thread.
class StagingTransfer : public QObject
{
    Q_OBJECT

public:
    StagingTransfer(QNetworkAccessManager *networkManager, const StagingTransferFlags &flags,
                    const StagingTransferTimings &timings = StagingTransferTimings());

    // Fetches url into stagedPath through temporaryPath, which the caller chooses so that
    // it never collides with a staged path (on the same file system, for the rename);
    // relativePath is used in log lines. maxBytes >= 0 stops a file body that grows past
    // it (a server must not be able to fill the disk), as a retryable size mismatch.
    // Called on the transfer's thread with the bytes of the file body written so
    // far in the running attempt (0 again when an attempt starts).
    void setBodyProgressCallback(std::function<void(qint64 writtenBytes)> callback)
    {
        m_bodyProgress = std::move(callback);
    }

    [[nodiscard]] StagingTransferResult downloadToStaging(const QUrl &url, const QString &stagedPath,
                                                          const QString &temporaryPath, const QString &relativePath,
                                                          qint64 maxBytes = -1);

private slots:
    void onReadyRead();
    void onMetaDataChanged();

private:
    // Per-attempt state; reset by every downloadToStaging().
    struct Attempt
    {
        QNetworkReply *reply = nullptr;
        QFile *file = nullptr;
        ReplyWait *wait = nullptr;
        qint64 maxBytes = -1;
        qint64 receivedBytes = 0;
        qint64 writtenBytes = 0;  // of the file body, in the temporary file
        qint64 writeBackFrom = 0; // where the next write-back starts
        QByteArray head;          // the body's first bytes
        bool held = false;
        bool writeFailed = false;
        bool oversized = false;
        QString writeErrorText;
        QString refusedReply; // why the reply was stopped at its headers (error status, encoding)
    };

    // How the request of one attempt ended, taken from the reply before it is dropped.
    struct Received
    {
        bool cancelled = false;
        bool timedOut = false;
        bool writeFailed = false;
        bool oversized = false;
        bool refused = false;
        int networkError = 0;
        int httpStatus = 0;
        QString networkErrorText;
        QString writeErrorText;
        qint64 receivedBytes = 0;
        FileIdentity written; // the temporary file right after the write
        QByteArray head;      // its first bytes

        bool succeeded() const;
    };

    // Runs the request into file (open, empty) until it ends; the file is closed afterwards.
    Received receive(const QUrl &url, QFile *file, qint64 maxBytes);
    // The classification, log line and message of a failed attempt.
    StagingTransferResult failure(const Received &received, const QUrl &url, const QString &relativePath,
                                  qint64 maxBytes) const;
    [[nodiscard]] bool openTemporaryFile(const QString &stagedPath, const QString &temporaryPath, QFile *file,
                                         StagingTransferResult *result);
    // Writes what the reply holds; false once the attempt is lost.
    bool drain();
    void applyHold();
    [[nodiscard]] StagingTransferResult commit(const QString &temporaryPath, const QString &stagedPath);

    QNetworkAccessManager *m_networkManager;
    StagingTransferFlags m_flags;
    StagingTransferTimings m_timings;
    Attempt m_attempt;
    std::function<void(qint64)> m_bodyProgress;
    Sha256Stream m_hasher;
    // Parent folders this transfer made or found, so the next files of a folder
    // skip the shared lock and the look; forgotten when a file cannot be created.
    QSet<QString> m_madeFolders;
};

// Deletes a temporary file of a transfer that failed; a failure is only logged,
// since the transfer folder goes at the end of the phase anyway.
void removeTemporary(const QString &path);

// Creates the folder a staged file goes into, serialised with the transfers' own
// creation of parent folders.
[[nodiscard]] bool makeStagingParentFolder(const QString &filePath);

// Size and SHA-256 check of a staged (or installed) file against its manifest entry.
// A mismatch sets *retryable (may be null); unreadable files are not retryable.
// written (may be null) is what the transfer wrote: while the file is still that one
// (same device, inode, size and modification time) its digest stands in for a re-read,
// which straight after the write would come from the page cache and prove nothing more.
[[nodiscard]] bool verifyStagedFile(const QString &path, const ManifestFileEntry &entry,
                                    const std::atomic<int> *cancelFlag, QString *errorText,
                                    bool *retryable = nullptr, const WrittenFileDigest *written = nullptr);
