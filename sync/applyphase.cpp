#include "sync/applyphase.h"

#include "app/controlflag.h"
#include "app/enginemessages.h"
#include "app/failure.h"
#include "app/productprofile.h"
#include "app/statussentences.h"
#include "platform/executebits.h"
#include "platform/fileattributes.h"
#include "platform/fileidentity.h"
#include "platform/fileinuse.h"
#include "platform/fileoperations.h"
#include "platform/filesystemsync.h"
#include "sync/interruptedapply.h"
#include "sync/pathsafety.h"
#include "sync/rollbackjournal.h"
#include "sync/stagingtransfer.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const QString kCancelled = EngineMessages::updateCancelled();
const QString kMarkRecoveryFailed = QStringLiteral("无法把 UpdateState 标记为 RecoveryRequired。");

// Installed files whose checks may run at once.
constexpr int kMaxInstallChecks = 8;

// Flushes that may wait at once. The file system groups flushes that wait
// together into one journal commit: one at a time, 2 000 small files took
// seven times as long as eight at a time.
constexpr int kMaxParallelFlushes = 8;

// One look at the entry itself, a link (dangling or not) included.
bool existsOrIsLink(const QString &path)
{
    return fileIdentity(path).valid;
}

// Moves a staged file into place; when it cannot be renamed (another volume,
// say) it is copied and the staged copy deleted. A half-done copy never stays
// at the target.
bool moveStagedFile(const QString &staged, const QString &target)
{
    // A plain rename, without QFile's silent copy fallback: the copy is done
    // here, where its failure can be told apart.
    if (renameFileEntry(staged, target))
        return true;
    if (!QFile::copy(staged, target)) {
        (void)removeFileEntry(target);
        return false;
    }
    if (!removeFileEntry(staged)) {
        (void)removeFileEntry(target);
        return false;
    }
    return true;
}


// Checking what landed in the installation is bound by SHA-256, so the checks
// run on other threads while the next files are moved in. Results are taken
// strictly in plan order: steps complete, and the first failure decides, in
// the same order as one check after another would give.
class InstalledFileChecks
{
public:
    InstalledFileChecks(const std::atomic<int> *cancelFlag, int maxPending)
        : m_cancelFlag(cancelFlag)
        , m_maxPending(qMax(1, maxPending))
    {
    }
    ~InstalledFileChecks()
    {
        waitForAll();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        for (std::thread &worker : m_workers)
            worker.join();
    }

    bool isFull() const { return int(m_pending.size()) >= m_maxPending; }
    bool isEmpty() const { return m_pending.empty(); }

    // written (may be null): what the staged file was written with; landed: the
    // target's identity as it stands now.
    void start(const QString &target, const ManifestFileEntry &entry, const WrittenFileDigest *written,
               const FileIdentity &landed)
    {
        auto check = std::make_shared<Check>();
        // The file as it was written (a rename keeps it): its digest from then
        // decides at once, cheaper here than a hand-over to a worker.
        if (written && !written->sha256.isEmpty() && landed == written->identity) {
            check->ok = verifyStagedFile(target, entry, m_cancelFlag, &check->error, nullptr, written);
            check->done = true;
            m_pending.push_back(check);
            return;
        }
        check->target = target;
        check->entry = entry;
        if (written)
            check->written = *written;
        m_pending.push_back(check);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(check);
        }
        // A few long-lived workers: a thread per file would cost more than
        // checking a small file.
        if (int(m_workers.size()) < m_maxPending && int(m_workers.size()) < int(m_pending.size()))
            m_workers.emplace_back([this] { work(); });
        m_wake.notify_one();
    }

    // Waits for the oldest check; false with its message when it failed.
    bool takeOldest(QString *error)
    {
        const std::shared_ptr<Check> check = m_pending.front();
        m_pending.pop_front();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_finished.wait(lock, [&] { return check->done; });
        if (!check->ok)
            *error = check->error;
        return check->ok;
    }

    // Before a rollback moves files, no check may still be reading them.
    void waitForAll()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (const std::shared_ptr<Check> &check : m_pending)
            m_finished.wait(lock, [&] { return check->done; });
        lock.unlock();
        m_pending.clear();
    }

private:
    struct Check
    {
        QString target;
        ManifestFileEntry entry;
        WrittenFileDigest written; // empty digest: none recorded
        bool done = false; // guarded by m_mutex
        bool ok = false;
        QString error;
    };

    void work()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty())
                return; // stopping, and nothing left
            const std::shared_ptr<Check> check = m_queue.front();
            m_queue.pop_front();
            lock.unlock();
            QString error;
            const bool ok = verifyStagedFile(check->target, check->entry, m_cancelFlag, &error, nullptr,
                                             &check->written);
            lock.lock();
            check->ok = ok;
            check->error = error;
            check->done = true;
            m_finished.notify_all();
        }
    }

    const std::atomic<int> *m_cancelFlag;
    int m_maxPending;
    std::deque<std::shared_ptr<Check>> m_pending; // in plan order; used by the apply thread only
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_finished;
    std::deque<std::shared_ptr<Check>> m_queue; // not yet taken by a worker
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
};

class ApplyRun
{
public:
    ApplyRun(const ApplyPhaseInput &input, ApplyHost *host)
        : m_input(input)
        , m_host(host)
    {
        m_totalSteps = input.plan.downloads.size() + input.plan.removes.size()
            + input.plan.createDirectories.size() + 1;
    }

    bool run(bool *updated, QString *errorText, ErrorKind *errorKind);

private:
    void status(const QString &text) const
    {
        if (m_input.statusCallback)
            m_input.statusCallback(text);
    }
    void progress(int percent) const
    {
        if (m_input.progressCallback)
            m_input.progressCallback(percent);
    }
    // 70 + 25 * completed / total, halves rounded up.
    void stepDone()
    {
        ++m_completedSteps;
        const int percent = 70 + int((50LL * m_completedSteps + m_totalSteps) / (2LL * m_totalSteps));
        // Thousands of small files share each percent; every report crosses threads.
        if (percent != m_reportedPercent) {
            m_reportedPercent = percent;
            progress(percent);
        }
    }

    // A staging folder left behind is cleared by a later sync, so a failure
    // here only warns. An empty path never reaches QDir (the working folder).
    void removeStagingFolder() const
    {
        if (!m_input.stagingFolder.isEmpty() && !removeFolderInside(m_input.installDirectory, m_input.stagingFolder))
            qWarning().noquote() << QStringLiteral("[文件更新] 无法删除暂存目录：")
                                 << QDir::toNativeSeparators(m_input.stagingFolder);
    }

    // A cancel requested meanwhile decides the kind, whatever step noticed it.
    ErrorKind kindOr(ErrorKind kind) const { return isFlagSet(m_input.cancelFlag) ? ErrorKind::Cancelled : kind; }
    bool earlyFailure(ErrorKind kind, const QString &message, QString *errorText);
    bool failBeforeChanges(ErrorKind kind, const QString &message, QString *errorText);
    bool rollbackApply(ErrorKind kind, const QString &message, QString *errorText);

    bool applyRemovals(QString *error);
    bool applyDirectories(QString *error);
    bool applyFiles(QString *error);
    bool recordSharedFolder(QString *error);
    // Remembers that the folder holding path, and every new folder above it, had
    // an entry added or removed.
    void noteEntryChanged(const QString &path);
    bool makeInstalledFilesDurable(QString *error);
    bool commitState(QString *error);

    const ApplyPhaseInput &m_input;
    ApplyHost *m_host;
    std::unique_ptr<RollbackJournal> m_journal;
    qint64 m_totalSteps = 1;
    qint64 m_completedSteps = 0;
    int m_reportedPercent = 70;
    ErrorKind *m_errorKind = nullptr;
    ErrorKind m_stepKind = ErrorKind::Storage; // what a failed file step was about
    QStringList m_installedFiles; // moved into the installation by this sync
    QStringList m_changedFolders; // in the order first changed
    QSet<QString> m_changedFolderSet;
};

bool ApplyRun::earlyFailure(ErrorKind kind, const QString &message, QString *errorText)
{
    QString finalMessage = message;
    QString restoreError;
    if (!m_host->restoreServices(&restoreError))
        finalMessage += QStringLiteral("; ") + restoreError;
    removeStagingFolder();
    return failBeforeChanges(kind, finalMessage, errorText);
}

bool ApplyRun::failBeforeChanges(ErrorKind kind, const QString &message, QString *errorText)
{
    QString restoreError;
    if (restoreRegistryState(m_input.appName, m_input.snapshot, &restoreError))
        return fail(errorText, m_errorKind, kind, message);
    // The files are untouched, but the key still says "Updating": the next
    // run must not believe it, and the caller must hear of it.
    QString finalMessage = QStringLiteral("%1；回滚或注册表恢复失败：%2 %3").arg(message, QString(), restoreError);
    if (!markRecoveryRequired(m_input.appName))
        finalMessage += QStringLiteral("；") + kMarkRecoveryFailed;
    qCritical().noquote() << QStringLiteral("[文件更新]") << finalMessage;
    return fail(errorText, m_errorKind, ErrorKind::RollbackFailed, finalMessage);
}

bool ApplyRun::rollbackApply(ErrorKind kind, const QString &message, QString *errorText)
{
    status(StatusSentences::sentence(StatusSentences::Step::RollingBack));

    QStringList fileErrors;
    QStringList stateErrors;
    QString error;
    bool filesRestored = m_host->undoSensorBridgeInstall(&error);
    if (!filesRestored) {
        fileErrors.append(error);
    } else if (!m_journal->restoreAll(&error)) {
        filesRestored = false;
        fileErrors.append(error);
    }

    if (filesRestored) {
        if (!restoreRegistryState(m_input.appName, m_input.snapshot, &error))
            stateErrors.append(error);
        if (!m_host->restoreServices(&error))
            stateErrors.append(error);
    } else {
        // The old files are not all back, so the old services would not fit them.
        m_host->keepChanges();
    }

    removeStagingFolder();

    if (filesRestored && stateErrors.isEmpty())
        return fail(errorText, m_errorKind, kind, QStringLiteral("%1；已回滚本次更新。").arg(message));
    QString finalMessage = QStringLiteral("%1；回滚或注册表恢复失败：%2 %3")
                               .arg(message, fileErrors.join(QStringLiteral("；")),
                                    stateErrors.join(QStringLiteral("；")));
    if (!markRecoveryRequired(m_input.appName))
        finalMessage += QStringLiteral("；") + kMarkRecoveryFailed;
    qCritical().noquote() << QStringLiteral("[文件更新]") << finalMessage
                          << QStringLiteral("rollbackFolder=") + QDir::toNativeSeparators(m_journal->rollbackFolder());
    return fail(errorText, m_errorKind, ErrorKind::RollbackFailed, finalMessage);
}

bool ApplyRun::applyRemovals(QString *error)
{
    for (const QString &path : m_input.plan.removes) {
        if (isFlagSet(m_input.cancelFlag)) {
            *error = kCancelled;
            return false;
        }
        if (isPreserved(path, m_input.manifest.preserve))
            continue;
        qDebug().noquote() << QStringLiteral("[文件更新][移除旧文件]") << path;
        QString target;
        if (!resolveInside(m_input.installDirectory, path, &target, error)
            || !m_journal->capture(target, TargetOperation::RemoveFile, error) || !removePlainFile(target, error))
            return false;
        noteEntryChanged(target);
        stepDone();
    }
    return true;
}

bool ApplyRun::applyDirectories(QString *error)
{
    for (const QString &path : m_input.plan.createDirectories) {
        if (isFlagSet(m_input.cancelFlag)) {
            *error = kCancelled;
            return false;
        }
        qDebug().noquote() << QStringLiteral("[文件更新][创建目录]") << path;
        QString target;
        if (!resolveInside(m_input.installDirectory, path, &target, error)
            || !m_journal->capture(target, TargetOperation::CreateDirectory, error))
            return false;
        if (!QFileInfo(target).isDir()) {
            if (!createFolderPath(target)) {
                *error = QStringLiteral("无法创建空目录：%1").arg(path);
                return false;
            }
            noteEntryChanged(target);
        }
        stepDone();
    }
    return true;
}

bool ApplyRun::applyFiles(QString *error)
{
    InstalledFileChecks checks(m_input.cancelFlag, qMin(kMaxInstallChecks, QThread::idealThreadCount()));
    // Completes the oldest file's step; a failed check is the one that counts.
    const auto confirmOldest = [&]() {
        if (!checks.takeOldest(error)) {
            m_stepKind = ErrorKind::Verification;
            return false;
        }
        stepDone();
        return true;
    };
    // A file fails only after everything before it passed, as when checked one by one.
    const auto failWith = [&](const QString &message) {
        while (!checks.isEmpty()) {
            if (!confirmOldest())
                return false;
        }
        *error = message;
        return false;
    };

    QString madeParent;
    for (const ManifestFileEntry &entry : m_input.plan.downloads) {
        if (isFlagSet(m_input.cancelFlag))
            return failWith(kCancelled);
        qDebug().noquote() << QStringLiteral("[文件更新][安装文件]") << entry.path;
        QString staged;
        QString target;
        QString stepError;
        if (!resolveInside(m_input.stagingFolder, entry.path, &staged, &stepError)
            || !resolveInside(m_input.installDirectory, entry.path, &target, &stepError)
            || !m_journal->capture(target, TargetOperation::InstallFile, &stepError))
            return failWith(stepError);
        // Files of one folder come one after another; its parent is made once.
        const QString parent = QFileInfo(target).absolutePath();
        if (parent != madeParent && !createFolderPath(parent))
            return failWith(EngineMessages::cannotCreateParentFolder(QDir::toNativeSeparators(parent)));
        madeParent = parent;
        if (existsOrIsLink(target))
            return failWith(QStringLiteral("回滚捕获后目标文件仍然存在：%1").arg(target));
        if (!moveStagedFile(staged, target))
            return failWith(QStringLiteral("无法把暂存文件安装到正式目录：%1").arg(target));
        m_installedFiles.append(target);
        noteEntryChanged(target);
        const auto found = m_input.stagedDigests.constFind(entry.path);
        const WrittenFileDigest *written = found == m_input.stagedDigests.constEnd() ? nullptr : &found.value();
        const FileIdentity landed = fileIdentity(target);
        const bool asWritten = written && landed == written->identity;
        // Programs and scripts must be startable once installed; a file still as
        // written is told by the first bytes its transfer saw.
        QString modeError;
        const bool modeSet = asWritten && written->headKnown
            ? applyExecuteBitsFor(target, startsLikeProgram(written->head), &modeError)
            : applyExecuteBits(target, &modeError);
        if (!modeSet)
            return failWith(QStringLiteral("无法设置可执行权限：%1（%2）").arg(target, modeError));
        // The staged copy was verified after its download; this checks what
        // actually landed in the installation. A rename keeps the file as it was
        // written, so its digest from then still holds; anything else that
        // changed it (a copy, another program) makes the check read it again.
        // Changing the mode bits leaves the identity (no new modification time).
        checks.start(target, entry, written, landed);
        if (checks.isFull() && !confirmOldest())
            return false;
    }
    while (!checks.isEmpty()) {
        if (!confirmOldest())
            return false;
    }
    return true;
}

bool ApplyRun::recordSharedFolder(QString *error)
{
    // Files of others were kept here; once the installed manifest exists the
    // folder counts as ours, so the next syncs must learn that it is shared.
    const QString marker = sharedFolderMarkerPath(m_input.installDirectory);
    if (!m_input.plan.keepsForeignFiles || QFileInfo::exists(marker))
        return true;
    if (!m_journal->capture(marker, TargetOperation::InstallFile, error))
        return false;
    QString writeError;
    if (!writeFileAtomically(marker,
                             QByteArrayLiteral("This folder held files of others when the program was installed here.\n"
                                               "Only files of earlier releases are ever removed from it.\n"),
                             &writeError)) {
        *error = QStringLiteral("无法记录安装目录中保留的他人文件：%1").arg(writeError);
        return false;
    }
    noteEntryChanged(marker); // the atomic write has flushed its content already
    return true;
}

void ApplyRun::noteEntryChanged(const QString &path)
{
    QString folder = QFileInfo(path).absolutePath();
    while (!m_changedFolderSet.contains(folder)) {
        m_changedFolderSet.insert(folder);
        m_changedFolders.append(folder);
        // The installation folder is the last one of ours.
        if (folder.size() <= m_input.installDirectory.size())
            break;
        folder = QFileInfo(folder).absolutePath();
    }
}

bool ApplyRun::makeInstalledFilesDurable(QString *error)
{
    QElapsedTimer timer;
    timer.start();
    QString flushError;
    bool flushed = true;
    const InstalledDurability durability = m_input.timings.durability != InstalledDurability::ByFileCount
        ? m_input.timings.durability
        : (m_installedFiles.size() > m_input.timings.maxFilesFlushedOneByOne ? InstalledDurability::WholeFileSystem
                                                                            : InstalledDurability::EachFile);
    if (m_changedFolders.isEmpty()) {
        // Nothing was moved, removed or created: nothing of this sync to wait
        // for, whichever method, and other programs' data is not ours to wait for.
    } else if (durability == InstalledDurability::WholeFileSystem) {
        flushed = syncFileSystemOf(m_input.installDirectory, &flushError);
    } else {
        // A new installation folder is an entry of the folder above it.
        const QString above = QFileInfo(m_input.installDirectory).absolutePath();
        if (!m_changedFolderSet.contains(above)) {
            QString aboveError;
            if (!syncFolder(above, &aboveError))
                qWarning().noquote() << QStringLiteral("[文件更新] 无法写入安装目录的上级目录：") << aboveError;
        }
        // Data first, then the names that lead to it.
        flushed = forEachPathInParallel(m_installedFiles, kMaxParallelFlushes, syncFileData, &flushError)
            && forEachPathInParallel(m_changedFolders, kMaxParallelFlushes, syncFolder, &flushError);
    }
    if (!flushed) {
        *error = QStringLiteral("无法把安装的文件写入磁盘：%1").arg(flushError);
        return false;
    }
    qDebug().noquote() << QStringLiteral("[文件更新] 安装的文件已写入磁盘")
                       << QStringLiteral("ms=%1").arg(timer.elapsed())
                       << QStringLiteral("files=%1").arg(m_installedFiles.size())
                       << QStringLiteral("folders=%1").arg(m_changedFolders.size())
                       << (durability == InstalledDurability::WholeFileSystem ? QStringLiteral("method=file-system")
                                                                              : QStringLiteral("method=each-file"));
    return true;
}

bool ApplyRun::commitState(QString *error)
{
    status(StatusSentences::sentence(StatusSentences::Step::Saving));
    const QString manifestPath = m_input.installDirectory + QStringLiteral("/.update/installed-manifest.json");
    qDebug().noquote() << QStringLiteral("[文件更新] 正在提交本地清单和注册表状态")
                       << QDir::toNativeSeparators(manifestPath);
    if (!recordSharedFolder(error))
        return false;
    // Order after a power cut: the installed files and folders reach the disk
    // here, before the installed manifest names them (QSaveFile flushes the
    // manifest's own bytes) and before the registry says "Complete". So a
    // "Complete" state never stands over empty or truncated files; a cut
    // before it leaves "Updating", and the next run verifies and repairs.
    if (!makeInstalledFilesDurable(error))
        return false;
    if (!m_journal->capture(manifestPath, TargetOperation::InstallFile, error)
        || !commitInstalledManifest(manifestPath, buildInstalledManifest(m_input.appName, m_input.manifest), error))
        return false;
    // The rename that put the new manifest in place.
    QString folderError;
    if (!syncFolder(QFileInfo(manifestPath).absolutePath(), &folderError)) {
        *error = QStringLiteral("无法把安装的文件写入磁盘：%1").arg(folderError);
        return false;
    }
    stepDone();

    QFile committed(manifestPath);
    QByteArray stored;
    if (committed.open(QIODevice::ReadOnly))
        stored = committed.readAll();
    if (!committed.isOpen() || committed.error() != QFileDevice::NoError) {
        *error = QStringLiteral("无法读取已提交的本地清单。");
        return false;
    }
    return commitRegistryState(m_input.appName, m_input.installDirectory, m_input.manifest, stored, error);
}

bool ApplyRun::run(bool *updated, QString *errorText, ErrorKind *errorKind)
{
    m_errorKind = errorKind;
    progress(70);
    status(StatusSentences::sentence(StatusSentences::Step::Installing));
    qDebug().noquote() << QStringLiteral("[文件更新] 所有下载文件校验通过，开始修改正式安装目录。");

    QString error;
    if (m_input.changes && !m_host->prepareForCommit(m_input.cancelFlag, &error))
        return earlyFailure(kindOr(ErrorKind::System), error, errorText);
    if (!waitForUnlockedTargets(m_input.installDirectory, m_input.plan, m_input.cancelFlag, m_input.statusCallback,
                                &error, m_input.timings))
        return earlyFailure(kindOr(ErrorKind::FileInUse), error, errorText);

    m_journal = std::make_unique<RollbackJournal>(m_input.installDirectory);
    if (!m_journal->prepare(&error)
        || !writeRollbackRegistryNote(m_journal->rollbackFolder(), m_input.appName, m_input.snapshot, &error)) {
        // Nothing in the installation changed yet; the host object restores
        // its services when it goes.
        m_journal->discard();
        removeStagingFolder();
        return failBeforeChanges(ErrorKind::Storage, error, errorText);
    }

    if (!applyRemovals(&error) || !applyDirectories(&error) || !applyFiles(&error))
        return rollbackApply(kindOr(m_stepKind), error, errorText);
    if (isFlagSet(m_input.cancelFlag))
        return rollbackApply(ErrorKind::Cancelled, kCancelled, errorText);
    if (!commitState(&error))
        return rollbackApply(ErrorKind::Storage, error, errorText);

    status(StatusSentences::registering(ProductProfile::productDisplayName()));
    if ((m_input.changes || m_host->hasPendingChanges()) && !m_host->finishAfterCommit(&error))
        return rollbackApply(ErrorKind::System, error, errorText);
    if (isFlagSet(m_input.cancelFlag))
        return rollbackApply(ErrorKind::Cancelled, kCancelled, errorText);
    if (!m_host->registerProduct(m_input.installDirectory, m_input.manifest.version, m_input.manifest.declaredVersion,
                                 &error))
        return rollbackApply(ErrorKind::System, error, errorText);

    m_host->keepChanges();
    m_journal->discard();
    RollbackJournal::cleanupStaleRollbackFolders(m_input.installDirectory);
    removeStagingFolder();
    if (updated)
        *updated = m_input.changes;
    progress(100);
    qDebug().noquote() << QStringLiteral("[文件更新] 完整清单同步成功")
                       << QStringLiteral("updated=%1").arg(m_input.changes ? QStringLiteral("true")
                                                                           : QStringLiteral("false"))
                       << QStringLiteral("targetVersion=") + m_input.manifest.version
                       << QStringLiteral("releaseId=%1").arg(m_input.manifest.releaseId);
    return true;
}

} // namespace

bool runApplyPhase(const ApplyPhaseInput &input, bool *updated, QString *errorText, ErrorKind *errorKind)
{
    if (updated)
        *updated = false;
    std::unique_ptr<ApplyHost> host = input.hostFactory ? input.hostFactory(input.installDirectory) : nullptr;
    if (!host)
        host = createPassiveApplyHost(input.installDirectory);
    ApplyRun run(input, host.get());
    return run.run(updated, errorText, errorKind);
}

bool waitForUnlockedTargets(const QString &installDirectory, const SyncPlan &plan, const std::atomic<int> *cancelFlag,
                            const SyncStatusCallback &statusCallback, QString *errorText,
                            const ApplyPhaseTimings &timings)
{
    QStringList candidates = plan.removes;
    for (const ManifestFileEntry &entry : plan.downloads)
        candidates.append(entry.path);

    QSet<QString> seen;
    QStringList watched;
    for (const QString &path : qAsConst(candidates)) {
        const QString key = normalizeRelativePath(path).toLower();
        if (seen.contains(key))
            continue;
        seen.insert(key);
        QString target;
        if (!resolveInside(installDirectory, path, &target, errorText))
            return false;
        if (entryKind(target) != EntryKind::Missing)
            watched.append(target);
    }
    if (watched.isEmpty())
        return true;

    QElapsedTimer timer;
    timer.start();
    bool waitingShown = false;
    for (;;) {
        if (isFlagSet(cancelFlag)) {
            return fail(errorText, kCancelled);
        }
        // One look at the open files of all processes per round, for every target.
        const QVector<int> results = exclusiveOpenResults(watched);
        QString locked;
        for (int i = 0; i < results.size(); ++i) {
            if (results.at(i) == FileInUseError::SharingViolation) {
                locked = watched.at(i);
                break;
            }
        }
        if (locked.isEmpty())
            return true;
        if (!waitingShown) {
            waitingShown = true;
            if (statusCallback)
                statusCallback(StatusSentences::sentence(StatusSentences::Step::WaitingForApplication));
        }
        if (timer.elapsed() < qint64(timings.unlockTimeoutMs)) {
            QThread::msleep(ulong(qMax(1, timings.unlockPollMs)));
            continue;
        }
        qWarning().noquote() << QStringLiteral("[文件更新] 等待目标文件解除占用超时：")
                             << QDir::toNativeSeparators(locked);
        return fail(errorText, QStringLiteral("本次更新所需文件仍被占用，无法继续更新。"));
    }
}
