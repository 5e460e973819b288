#include "sync/downloadphase.h"

#include "app/controlflag.h"
#include "app/enginemessages.h"
#include "app/failure.h"
#include "app/statussentences.h"
#include "sync/installedstate.h"
#include "sync/patchstaging.h"
#include "sync/pathsafety.h"
#include "sync/syncplan.h"
#include "sync/updatemanifest.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <vector>

namespace {

void storeFlag(std::atomic<int> *flag, int value)
{
    if (flag)
        flag->store(value, std::memory_order_release);
}

// Everything the workers of one phase share.
struct PhaseShared
{
    PhaseShared(const QString &install, const QString &folder, const QString &transfers, const UpdateManifest &m,
                const SyncPlan &plan, const DownloadPhaseFlags &f, const DownloadPhaseCallbacks &c,
                const DownloadPhaseTimings &t)
        : installDirectory(install), stagingFolder(folder), transferFolder(transfers), manifest(m), downloads(plan.downloads),
          deltaSources(plan.deltaSources), flags(f), callbacks(c), timings(t),
          rounds(f, &failedFlag, c.downloadIssue, t.issuePollMs), written(size_t(plan.downloads.size()))
    {
        rounds.setReasonCallback(c.downloadIssueReason);
        transferFlags.cancelFlag = flags.cancelFlag;
        transferFlags.failedFlag = &failedFlag;
        transferFlags.pausedFlag = flags.pausedFlag;
        transferFlags.issueState = flags.issueState;
    }

    bool stopped() const { return isTransferStopped(transferFlags); }
    bool held() const { return isTransferHeld(transferFlags); }

    const QString installDirectory;
    const QString stagingFolder;
    const QString transferFolder;
    const UpdateManifest &manifest;
    const QVector<ManifestFileEntry> &downloads;
    const QHash<QString, ManifestFileDelta> &deltaSources;
    const DownloadPhaseFlags flags;
    const DownloadPhaseCallbacks callbacks;
    const DownloadPhaseTimings timings;
    StagingTransferFlags transferFlags;

    std::atomic<int> nextIndex{0};
    std::atomic<int> failedFlag{0};
    QMutex resultMutex;
    QString firstError;     // guarded by resultMutex
    ErrorKind firstErrorKind = ErrorKind::None; // guarded by resultMutex
    int completedCount = 0; // guarded by resultMutex
    // Bytes of the planned files received so far, each file counted up to its
    // size, and the last percentage reported (guarded by resultMutex).
    std::atomic<qint64> receivedBytes{0};
    qint64 plannedBytes = 0;
    // Below the phase's start, so the first attempt reports 15 once: a listener
    // learns that the pausable transfers have begun before any byte arrives.
    int reportedPercent = 14;
    DownloadIssueRounds rounds;
    PatchMemoryBudget patchMemory;
    // By plan index; each slot is written by the one worker that claimed the index
    // and read after all workers have ended.
    std::vector<WrittenFileDigest> written;
};

int backoffFor(const DownloadPhaseTimings &timings, int attempt)
{
    if (attempt <= 1)
        return timings.firstBackoffMs;
    if (attempt == 2)
        return timings.secondBackoffMs;
    return timings.laterBackoffMs;
}

// 15..70 over the verified files, halves rounded up.
int downloadProgress(int completed, int total)
{
    if (total <= 0)
        return 70;
    return 15 + int((110LL * completed + total) / (2LL * total));
}

// The same range over the bytes received, so that one large file moves the
// bar while it arrives; a file is complete only once verified.
int byteProgress(qint64 received, qint64 planned)
{
    if (planned <= 0)
        return 15;
    received = std::min(std::max<qint64>(0, received), planned);
    return 15 + int((110 * (long double)received + planned) / (2 * (long double)planned));
}

class DownloadWorker
{
public:
    explicit DownloadWorker(PhaseShared &shared) : m_shared(shared) {}

    void run()
    {
        // The manager has to live on the thread whose event loops run its replies.
        QNetworkAccessManager networkManager;
        StagingTransfer transfer(&networkManager, m_shared.transferFlags, m_shared.timings.transfer);
        transfer.setBodyProgressCallback([this](qint64 written) { countBytes(written); });
        while (runOneFile(&transfer)) {
        }
    }

private:
    // The running attempt of the current file has written `written` bytes; a new
    // attempt starts again from 0 (the bar then simply waits for it to catch up).
    void countBytes(qint64 written)
    {
        const qint64 counted = std::min(std::max<qint64>(0, written), m_fileSize);
        const qint64 received = m_shared.receivedBytes.fetch_add(counted - m_countedBytes) + counted - m_countedBytes;
        m_countedBytes = counted;
        reportProgress(byteProgress(received, m_shared.plannedBytes));
    }

    // Reports a percentage only when it is higher than the last one: the bar never goes back.
    void reportProgress(int percent)
    {
        QMutexLocker locker(&m_shared.resultMutex);
        if (percent <= m_shared.reportedPercent)
            return;
        m_shared.reportedPercent = percent;
        if (m_shared.callbacks.progress)
            m_shared.callbacks.progress(percent);
    }

    void failFile(const QString &path, ErrorKind kind, const QString &error)
    {
        qWarning().noquote() << "[文件更新][下载失败]" << "path=" << path << "error=" << error;
        {
            QMutexLocker locker(&m_shared.resultMutex);
            if (m_shared.firstError.isEmpty()) {
                m_shared.firstError = error;
                m_shared.firstErrorKind = kind;
            }
        }
        m_shared.failedFlag.store(1, std::memory_order_release);
    }

    // Sleeps the back-off after a failed attempt; held time does not count.
    bool backoff(int attempt)
    {
        int remaining = backoffFor(m_shared.timings, attempt);
        const int sliceMs = std::max(1, m_shared.timings.backoffSliceMs);
        while (remaining > 0) {
            if (m_shared.stopped())
                return false;
            const bool heldBefore = m_shared.held();
            const int slice = heldBefore ? sliceMs : std::min(sliceMs, remaining);
            QThread::msleep(ulong(slice));
            if (!heldBefore && !m_shared.held())
                remaining -= slice;
        }
        return !m_shared.stopped();
    }

    // Claims and fetches one file; false when the worker has to end.
    bool runOneFile(StagingTransfer *transfer)
    {
        while (m_shared.held() && !m_shared.stopped())
            QThread::msleep(ulong(std::max(1, m_shared.timings.holdPollMs)));
        if (m_shared.stopped())
            return false;

        const int total = m_shared.downloads.size();
        const int index = m_shared.nextIndex.fetch_add(1, std::memory_order_acq_rel);
        if (index >= total)
            return false;
        const ManifestFileEntry &entry = m_shared.downloads.at(index);
        qDebug().noquote() << QStringLiteral("[文件更新][下载 %1/%2]").arg(index + 1).arg(total)
                           << "path=" << entry.path << "size=" << entry.size;

        QString stagedPath;
        QString error;
        if (!resolveInside(m_shared.stagingFolder, entry.path, &stagedPath, &error)) {
            failFile(entry.path, ErrorKind::UnsafeContent, error);
            return false;
        }
        const QString temporaryPath = m_shared.transferFolder + QLatin1Char('/') + QString::number(index);
        m_fileSize = std::max<qint64>(0, entry.size);
        m_countedBytes = 0;
        bool patched = false;
        qint64 transferred = 0;
        WrittenFileDigest *written = &m_shared.written[size_t(index)];
        if (const ManifestFileDelta *delta = deltaSourceOf(entry))
            patched = stageFromPatch(transfer, entry, *delta, stagedPath, temporaryPath, written, &transferred);
        if (!patched && !fetchAndVerify(transfer, entry, stagedPath, temporaryPath, written, &transferred))
            return false;
        qDebug().noquote() << "[文件更新][下载并校验完成]" << entry.path << "transfer=" << (patched ? "patch" : "full")
                           << "bytes=" << transferred;
        // Verified: the whole file counts, whatever the last attempt wrote.
        const qint64 received = m_shared.receivedBytes.fetch_add(m_fileSize - m_countedBytes) + m_fileSize - m_countedBytes;
        m_countedBytes = m_fileSize;
        int completed = 0;
        {
            QMutexLocker locker(&m_shared.resultMutex);
            completed = ++m_shared.completedCount;
        }
        // With sizes to go by the bytes lead; empty files move it by their count.
        reportProgress(m_shared.plannedBytes > 0 ? byteProgress(received, m_shared.plannedBytes)
                                                 : downloadProgress(completed, total));
        return true;
    }

    const ManifestFileDelta *deltaSourceOf(const ManifestFileEntry &entry) const
    {
        const auto found = m_shared.deltaSources.constFind(normalizeRelativePath(entry.path).toLower());
        return found == m_shared.deltaSources.constEnd() ? nullptr : &found.value();
    }

    // One try of the patch: staged and verified (true), or nothing staged and the
    // reason logged; the whole file comes next. Not a download issue: the file's
    // own transfer counts its failures.
    bool stageFromPatch(StagingTransfer *transfer, const ManifestFileEntry &entry, const ManifestFileDelta &delta,
                        const QString &stagedPath, const QString &temporaryPath, WrittenFileDigest *writtenOut,
                        qint64 *transferred)
    {
        PatchStagingPaths paths;
        paths.stagedPath = stagedPath;
        paths.temporaryBase = temporaryPath;
        QString error;
        WrittenFileDigest written;
        const auto keepGoing = [this]() {
            while (m_shared.held() && !m_shared.stopped())
                QThread::msleep(ulong(std::max(1, m_shared.timings.holdPollMs)));
            return !m_shared.stopped();
        };
        bool ok = resolveInside(m_shared.installDirectory, entry.path, &paths.referencePath, &error)
            && ::stageFromPatch(transfer, m_shared.manifest.downloadBaseUrl, entry, delta, paths,
                                m_shared.flags.cancelFlag, &m_decoder, &m_shared.patchMemory, keepGoing, &written,
                                &error);
        if (ok) {
            ok = verifyStagedFile(stagedPath, entry, m_shared.flags.cancelFlag, &error, nullptr, &written);
            if (!ok)
                removeTemporary(stagedPath);
        }
        if (ok) {
            *writtenOut = written;
            *transferred = delta.size;
            return true;
        }
        if (!m_shared.stopped())
            qWarning().noquote() << "[文件更新][delta fallback]" << "path=" << entry.path
                                 << "patch=" << delta.path << "error=" << error;
        return false;
    }

    // Attempts until the file is staged and verified (true) or fails for good.
    bool fetchAndVerify(StagingTransfer *transfer, const ManifestFileEntry &entry, const QString &stagedPath,
                        const QString &temporaryPath, WrittenFileDigest *written, qint64 *transferred)
    {
        const QUrl url = fileUrl(m_shared.manifest.downloadBaseUrl, entry.path);
        for (int attempt = 1;; ++attempt) {
            StagingTransferResult result = transfer->downloadToStaging(url, stagedPath, temporaryPath, entry.path,
                                                                       entry.size);
            const bool received = result.ok;
            if (result.ok)
                result.ok = verifyStagedFile(stagedPath, entry, m_shared.flags.cancelFlag, &result.error,
                                             &result.retryable, &result.written);
            if (result.ok) {
                *written = result.written;
                *transferred = entry.size;
                return true;
            }
            // A file that arrived but does not match is a verification failure,
            // or a storage one when it could not even be read back.
            const ErrorKind kind = received ? (result.retryable ? ErrorKind::Verification : ErrorKind::Storage)
                                            : (result.storageFailure ? ErrorKind::Storage : ErrorKind::Network);
            if ((!result.retryable && !result.storageFailure) || m_shared.stopped()) {
                failFile(entry.path, kind, result.error);
                return false;
            }
            qWarning().noquote() << "[文件更新][下载尝试失败]" << "path=" << entry.path << "attempt=" << attempt
                                 << "error=" << result.error;
            if (!m_shared.rounds.enterIssueRound(result.storageFailure, entry.path, attempt, result.error)
                || !backoff(attempt)) {
                failFile(entry.path, kind, result.error);
                return false;
            }
        }
    }

    PhaseShared &m_shared;
    DeltaDecoder m_decoder; // kept from one patched file to the next
    qint64 m_fileSize = 0;     // of the file this worker fetches now
    qint64 m_countedBytes = 0; // of it, already in receivedBytes
};

} // namespace

int downloadWorkerCount(int fileCount, int idealThreadCount)
{
    return std::max(0, std::min(fileCount, std::min(8, std::max(2, idealThreadCount))));
}

QString stagingFolderPath(const QString &installDirectory, quint64 releaseId)
{
    return QDir::cleanPath(installDirectory + QStringLiteral("/.update/staging/") + QString::number(releaseId));
}

QString transferFolderPath(const QString &installDirectory)
{
    return QDir::cleanPath(installDirectory + QStringLiteral("/.update/transfer"));
}

DownloadIssueRounds::DownloadIssueRounds(const DownloadPhaseFlags &flags, const std::atomic<int> *failedFlag,
                                         std::function<void(bool)> downloadIssue, int pollMs)
    : m_flags(flags), m_failedFlag(failedFlag), m_downloadIssue(std::move(downloadIssue)), m_pollMs(std::max(1, pollMs))
{
}

int DownloadIssueRounds::failureRound() const
{
    QMutexLocker locker(&m_mutex);
    return m_failureRound;
}

int DownloadIssueRounds::networkFailureCount() const
{
    QMutexLocker locker(&m_mutex);
    return m_networkFailureCount;
}

bool DownloadIssueRounds::enterIssueRound(bool storageFailure, const QString &relativePath, int attempt,
                                          const QString &failure)
{
    DownloadIssueFlag noIssueState{DownloadIssueState::None};
    DownloadIssueFlag *issueState = m_flags.issueState ? m_flags.issueState : &noIssueState;
    const auto stopped = [this]() { return isFlagSet(m_flags.cancelFlag) || isFlagSet(m_failedFlag); };
    const QString type = storageFailure ? QStringLiteral("storage") : QStringLiteral("network");

    for (;;) {
        bool raised = false;
        {
            QMutexLocker locker(&m_mutex);
            if (issueState->load(std::memory_order_acquire) == DownloadIssueState::RetryAnswered) {
                qWarning().noquote() << "[下载异常][开始新一轮累计]" << "previousRound=" << m_failureRound
                                     << "previousFailures=" << m_networkFailureCount;
                m_networkFailureCount = 0;
                ++m_failureRound;
                issueState->store(DownloadIssueState::None, std::memory_order_release);
            }
            if (issueState->load(std::memory_order_acquire) == DownloadIssueState::PromptOpen) {
                qWarning().noquote() << "[下载异常][等待当前弹窗]" << "round=" << m_failureRound
                                     << "path=" << relativePath << "attempt=" << attempt << "type=" << type;
            } else {
                if (!storageFailure) {
                    ++m_networkFailureCount;
                    qWarning().noquote() << "[下载异常][累计失败]" << "round=" << m_failureRound
                                         << "count=" << m_networkFailureCount << "threshold=" << kDownloadIssueThreshold
                                         << "path=" << relativePath << "attempt=" << attempt;
                    if (m_networkFailureCount < kDownloadIssueThreshold)
                        return true;
                }
                issueState->store(DownloadIssueState::PromptOpen, std::memory_order_release);
                qWarning().noquote() << "[下载异常][触发提示]" << "round=" << m_failureRound << "type=" << type
                                     << "count=" << m_networkFailureCount << "threshold=" << kDownloadIssueThreshold
                                     << "path=" << relativePath << "attempt=" << attempt;
                raised = true;
            }
        }
        if (raised && m_reason)
            m_reason(failure);
        if (raised && m_downloadIssue)
            m_downloadIssue(storageFailure);

        while (issueState->load(std::memory_order_acquire) == DownloadIssueState::PromptOpen && !stopped())
            QThread::msleep(ulong(m_pollMs));
        if (stopped())
            return false;
        if (!storageFailure || raised)
            return true;
        // A storage failure that only waited on someone else's prompt asks on its own.
    }
}

namespace {

// The text that tells the windows temporary files or the registry state may remain.
QString cleanupFailedMessage(bool stagingRemoved, bool registryRestored, const QString &registryError)
{
    const QString message = EngineMessages::downloadCleanupFailedPrefix() + QStringLiteral(" staging=%1 registry=%2 %3")
                                .arg(stagingRemoved ? 1 : 0)
                                .arg(registryRestored ? 1 : 0)
                                .arg(registryRestored ? QString() : registryError);
    qCritical().noquote() << QStringLiteral("[文件更新] 退出清理失败：") + message;
    return message;
}

// Puts the registry key back as the snapshot found it. A restore that failed may
// have left the key half written; it is then marked as needing recovery, so the
// next sync never takes it for a recorded installation.
bool restoreRegistryOrMarkRecovery(const QString &appName, const RegistryStateSnapshot &snapshot,
                                   QString *registryError)
{
    if (restoreRegistryState(appName, snapshot, registryError))
        return true;
    if (!markRecoveryRequired(appName))
        qCritical().noquote() << "[文件更新] 无法标记需要恢复：" << updaterRegistrySubKey(appName);
    return false;
}

// Leaves the registry as the sync found it after the staging folder could not be
// prepared. reason is the failure itself; a failed restore is reported instead.
bool failBeforeDownload(const QString &appName, const RegistryStateSnapshot &snapshot, bool stagingRemoved,
                        const QString &reason, QString *errorText, ErrorKind *errorKind)
{
    QString registryError;
    if (restoreRegistryOrMarkRecovery(appName, snapshot, &registryError))
        return fail(errorText, errorKind, ErrorKind::Storage, reason);
    qWarning().noquote() << "[文件更新] 暂存目录准备失败：" << reason;
    return fail(errorText, errorKind, ErrorKind::CleanupFailed,
                cleanupFailedMessage(stagingRemoved, false, registryError));
}

// Runs the workers until every file is staged or the phase stops; the result is
// read from shared afterwards.
void runWorkers(PhaseShared &shared, const DownloadPhaseFlags &flags, const DownloadPhaseCallbacks &callbacks)
{
    const int total = shared.downloads.size();
    const int machineThreads =
        shared.timings.machineThreads > 0 ? shared.timings.machineThreads : QThread::idealThreadCount();
    const int workerCount = downloadWorkerCount(total, machineThreads);
    QThreadPool pool;
    pool.setMaxThreadCount(workerCount);
    storeFlag(flags.pausablePhase, 1);
    if (callbacks.status)
        callbacks.status(StatusSentences::sentence(StatusSentences::Step::Downloading));
    qDebug().noquote() << "[文件更新] 开始并行下载" << "fileCount=" << total << "workerCount=" << workerCount;
    for (int i = 0; i < workerCount; ++i) {
        pool.start([&shared]() {
            {
                DownloadWorker worker(shared);
                worker.run();
            }
            // Pool threads have no event loop of their own; drop what the manager deferred.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        });
    }
    pool.waitForDone(-1);
}

} // namespace

bool runDownloadPhase(const QString &installDirectory, const QString &appName, const UpdateManifest &manifest,
                      const SyncPlan &plan, const RegistryStateSnapshot &snapshot,
                      const DownloadPhaseFlags &flags, const DownloadPhaseCallbacks &callbacks,
                      QString *errorText, const DownloadPhaseTimings &timings, ErrorKind *errorKind,
                      StagedFileDigests *stagedDigests)
{
    // Missing flags behave as never set.
    std::atomic<int> localCancel{0};
    std::atomic<int> localPaused{0};
    std::atomic<int> localPausable{0};
    DownloadIssueFlag localIssue{DownloadIssueState::None};
    DownloadPhaseFlags phaseFlags = flags;
    if (!phaseFlags.cancelFlag)
        phaseFlags.cancelFlag = &localCancel;
    if (!phaseFlags.pausedFlag)
        phaseFlags.pausedFlag = &localPaused;
    if (!phaseFlags.pausablePhase)
        phaseFlags.pausablePhase = &localPausable;
    if (!phaseFlags.issueState)
        phaseFlags.issueState = &localIssue;

    QString error;
    if (!markUpdating(appName, &error))
        return fail(errorText, errorKind, ErrorKind::Storage, error);

    const QString stagingFolder = stagingFolderPath(installDirectory, manifest.releaseId);
    const QString transferFolder = transferFolderPath(installDirectory);
    if (!removeFolderInside(installDirectory, stagingFolder) || !removeFolderInside(installDirectory, transferFolder))
        return failBeforeDownload(appName, snapshot, false, QStringLiteral("无法清理旧暂存目录：%1").arg(stagingFolder),
                                  errorText, errorKind);
    if (!QDir().mkpath(stagingFolder))
        return failBeforeDownload(appName, snapshot, true, QStringLiteral("无法创建暂存目录：%1").arg(stagingFolder),
                                  errorText, errorKind);

    const QVector<ManifestFileEntry> &downloads = plan.downloads;
    if (downloads.isEmpty())
        return true;

    const int total = downloads.size();
    PhaseShared shared(installDirectory, stagingFolder, transferFolder, manifest, plan, phaseFlags, callbacks, timings);
    for (const ManifestFileEntry &entry : downloads)
        shared.plannedBytes += std::max<qint64>(0, entry.size);
    runWorkers(shared, phaseFlags, callbacks);

    const bool cancelled = isFlagSet(phaseFlags.cancelFlag);
    QString firstError;
    ErrorKind firstErrorKind = ErrorKind::None;
    int completed = 0;
    {
        QMutexLocker locker(&shared.resultMutex);
        firstError = shared.firstError;
        firstErrorKind = shared.firstErrorKind;
        completed = shared.completedCount;
    }
    qDebug().noquote() << "[文件更新] 并行下载任务结束" << "completed=" << completed << "total=" << total
                       << "cancelled=" << cancelled << "error=" << firstError;
    storeFlag(phaseFlags.pausablePhase, 0);
    storeFlag(phaseFlags.pausedFlag, 0);

    if (!cancelled && firstError.isEmpty()) {
        // Only emptied folders remain there; a leftover is cleared by the next sync.
        if (!removeFolderInside(installDirectory, transferFolder))
            qWarning().noquote() << "[文件更新] 无法清理传输目录：" << QDir::toNativeSeparators(transferFolder);
        if (stagedDigests) {
            for (int i = 0; i < total; ++i)
                stagedDigests->insert(downloads.at(i).path, shared.written.at(size_t(i)));
        }
        return true;
    }

    const bool stagingRemoved =
        removeFolderInside(installDirectory, transferFolder) && removeFolderInside(installDirectory, stagingFolder);
    QString registryError;
    const bool registryRestored = restoreRegistryOrMarkRecovery(appName, snapshot, &registryError);
    if (stagingRemoved && registryRestored)
        return cancelled ? fail(errorText, errorKind, ErrorKind::Cancelled, EngineMessages::updateCancelled())
                         : fail(errorText, errorKind, firstErrorKind, firstError);
    return fail(errorText, errorKind, ErrorKind::CleanupFailed,
                cleanupFailedMessage(stagingRemoved, registryRestored, registryError));
}
