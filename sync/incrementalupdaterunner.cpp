/*
 * Runs one update on a worker thread at a time and reports it through the runner's signals.
 * start() claims the runner and hands runIncrementalUpdate a request, which undoes a half-finished
 * apply, fetches and checks the manifest and passes it to runFullSync; that plans, downloads and
 * applies under a lock on the install folder. Control flows back through atomics in a State object
 * that the runner and its worker both own: cancel(), setPaused() and resolveDownloadIssue() only
 * write them, and the worker acts on them when it next looks. Each step returns false with a text
 * and an ErrorKind, which end up in the failure signals.
 */
#include "sync/incrementalupdaterunner.h"

#include "net/documentsignature.h"

#include "app/controlflag.h"
#include "app/enginemessages.h"
#include "app/failure.h"
#include "app/installdirectory.h"
#include "app/statussentences.h"
#include "platform/fileattributes.h"
#include "platform/installationlock.h"
#include "sync/installedstate.h"
#include "sync/interruptedapply.h"
#include "sync/pathsafety.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMutex>
#include <QMutexLocker>
#include <QUrl>

namespace {

// In .update, which the sync never deletes and the server can never name.
const QString kInstallationLockName = QStringLiteral("sync.lock");

// Registered during static initialisation, so the request can be passed by this type name through
// a queued call before any runner exists.
const int kRequestTypeId = qRegisterMetaType<IncrementalUpdateRequest>("IncrementalUpdateRequest");

// A signed manifest may not take this installation back to a lower release
// unless it says so itself.
bool checkReleaseNotLower(const IncrementalUpdateRequest &request, const QJsonDocument &document,
                          const UpdateManifest &manifest, QString *errorText)
{
    // The registry is the reference, and it counts only when it describes the same folder. With
    // release 120 recorded here, a manifest for 120 or 121 passes at once and one for 118 goes on
    // to the downgrade test; no record, or a recorded id of 0, leaves nothing to compare with.
    const RegistryStateSnapshot installed = readRegistryState(request.appName);
    if (!installed.exists || installed.releaseId == 0 || manifest.releaseId >= installed.releaseId
        || absoluteInstallDirectory(installed.installDirectory).compare(absoluteInstallDirectory(request.installDirectory), Qt::CaseInsensitive)
            != 0)
        return true;
    QJsonObject entry;
    if (!selectManifestEntry(document.object(), request.appName, &entry)
        || documentAllowsDowngrade(document.object(), entry)) {
        qWarning().noquote() << "[软件更新] 签名清单允许降级：" << "releaseId=" << manifest.releaseId
                             << "installed=" << installed.releaseId;
        return true;
    }
    return fail(errorText, downgradeRefusalText(manifest.releaseId, installed.releaseId));
}

// Fetches the manifest, reads it as JSON and selects the request's entry, with the
// log line of each step. On failure *errorText is what the runner reports.
bool fetchAndParseManifest(const IncrementalUpdateRequest &request, const std::atomic<int> *cancelFlag,
                           const ManifestFetchTimings &timings, UpdateManifest *manifest, QString *errorText,
                           ErrorKind *errorKind)
{
    QByteArray bytes;
    QString error;
    // The class reported if the fetch fails without setting one itself.
    ErrorKind kind = ErrorKind::Network;
    // fromUserInput fills in a missing scheme. The signature is looked up from this same encoded
    // address, so both requests start from one spelling of it.
    const QString url = QUrl::fromUserInput(request.manifestUrl).toString(QUrl::FullyEncoded);
    if (!fetchUpdateManifest(cancelFlag, url, &bytes, &error, timings, &kind)) {
        qCritical().noquote() << QStringLiteral("[软件更新] 获取服务器清单失败：") + error;
        return fail(errorText, errorKind, kind, error);
    }
    qDebug().noquote() << "[软件更新] 服务器清单下载完成，字节数：" << bytes.size();

    // A cancel may arrive just as the fetch succeeds; looking once more here saves the signature
    // request and reports the stop as Cancelled, not as some later error.
    if (isFlagSet(cancelFlag)) {
        qWarning().noquote() << "[软件更新] 获取清单后收到取消请求。";
        return fail(errorText, errorKind, ErrorKind::Cancelled, EngineMessages::incrementalUpdateCancelled());
    }

    ErrorKind signatureKind = ErrorKind::None;
    // Checked over the bytes as received and before any parsing: JSON that was parsed and written
    // out again need not have the same bytes, and no field is read from a document that fails
    // here.
    if (!fetchAndVerifySignature(QUrl(url), bytes, cancelFlag, &error, &signatureKind)) {
        qCritical().noquote() << QStringLiteral("[软件更新] 清单签名校验失败：") + error;
        return fail(errorText, errorKind, signatureKind, error);
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qCritical().noquote() << QStringLiteral("[软件更新] 清单 JSON 解析失败：") + parseError.errorString();
        return fail(errorText, errorKind, ErrorKind::ServerContent,
                    QStringLiteral("更新清单 JSON 解析失败：%1").arg(parseError.errorString()));
    }

    if (!parseUpdateManifest(document, request.appName, manifest, &error)) {
        qCritical().noquote() << QStringLiteral("[软件更新] 清单协议校验失败：") + error;
        return fail(errorText, errorKind, ErrorKind::ServerContent, error);
    }
    // Comes after parsing because it needs the release id. By now *manifest is already filled in,
    // so a caller must go by the return value and not by the contents.
    if (documentSigningRequired() && !checkReleaseNotLower(request, document, *manifest, &error)) {
        qCritical().noquote() << QStringLiteral("[软件更新] 清单协议校验失败：") + error;
        return fail(errorText, errorKind, ErrorKind::Downgrade, error);
    }
    qDebug().noquote() << "[软件更新] 清单解析完成"
                       << "targetVersion=" << manifest->version << "releaseId=" << manifest->releaseId
                       << "downURL=" << manifest->downloadBaseUrl << "files=" << manifest->files.size()
                       << "emptyDirs=" << manifest->emptyDirs.size()
                       << "managedRoots=" << manifest->managedRoots.size()
                       << "preserveRules=" << manifest->preserve.size();
    return true;
}

// After a successful sync nothing in the staging and transfer folders is needed any
// more: what remains there was left by a sync that died (another release's staging
// folder, possibly large). Never followed through a link; a failure only warns.
void removeLeftoverStaging(const QString &installDirectory)
{
    const QString stagingRoot = installDirectory + QStringLiteral("/.update/staging");
    QStringList leftovers;
    // Only a real directory is listed. The staging root itself stays; its entries are collected
    // first and removed afterwards, so the listing is complete before anything disappears.
    if (entryKind(stagingRoot) == EntryKind::Directory) {
        // Without Hidden and System, entries with those attributes would be missed. NoDotAndDotDot
        // keeps the parent entry out, whose path would otherwise put .update itself on the removal
        // list.
        const QFileInfoList entries =
            QDir(stagingRoot).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : entries)
            leftovers << entry.absoluteFilePath();
    }
    const QString transfer = transferFolderPath(installDirectory);
    if (entryKind(transfer) != EntryKind::Missing)
        leftovers << transfer;
    for (const QString &path : qAsConst(leftovers)) {
        if (removeFolderInside(installDirectory, path))
            qInfo().noquote() << "[文件更新] 已清理遗留暂存：" << QDir::toNativeSeparators(path);
        else
            qWarning().noquote() << "[文件更新] 无法清理遗留暂存：" << QDir::toNativeSeparators(path);
    }
}

// Before the manifest is fetched: an apply that died half-way is undone from
// its journal, so the folder is one whole release even when the server is
// out of reach. A folder another sync holds is left to that sync.
void rollBackInterruptedApplyOf(const IncrementalUpdateRequest &request)
{
    const QString installDirectory = absoluteInstallDirectory(request.installDirectory);
    // Without .update there is no place for the lock file. This step does not create the folder;
    // runFullSync does so once a manifest has been accepted.
    if (!QFileInfo(installDirectory + QStringLiteral("/.update")).isDir())
        return;
    // Held for this function only. runFullSync takes the same lock file later in the run, so this
    // lock must have ended by then.
    InstallationLock lock;
    QString error;
    if (lock.tryLock(installDirectory + QStringLiteral("/.update/") + kInstallationLockName, &error)
        != InstallationLock::Result::Acquired)
        return;
    (void)rollBackInterruptedApply(installDirectory, request.appName, &error); // logged there; the sync repairs the rest
}

} // namespace

// Held through a shared_ptr by the runner and by the worker's lambda, so it stays valid for
// whichever of the two lasts longer. The worker must reach the runner only through emitToOwner.
struct IncrementalUpdateRunner::State
{
    // 1 from the moment start() claims the runner until just before the closing signal; this is
    // what keeps a second run out.
    std::atomic<int> running{0};
    std::atomic<int> cancelFlag{0};
    std::atomic<int> pausedFlag{0};
    std::atomic<int> pausablePhase{0};
    DownloadIssueFlag issueState{DownloadIssueState::None};

    // Cleared by a runner whose destructor gave up waiting, so a worker that
    // is still busy never emits on a destroyed object.
    QMutex ownerMutex;
    // Null once the runner is gone. Read and written under ownerMutex, apart from the
    // constructor's first write, when no worker exists yet.
    IncrementalUpdateRunner *owner = nullptr;

    // A mutex of its own: a slot called directly from emitToOwner runs with ownerMutex held, and
    // it can still call downloadIssueReason() without locking one mutex twice.
    mutable QMutex issueReasonMutex;
    QString issueReason; // guarded by issueReasonMutex

    // The lock is kept during the emit, so the destructor cannot finish between the test of owner
    // and the signal. A directly connected slot therefore runs on the worker with ownerMutex held
    // and must not delete the runner, whose destructor takes the same mutex.
    template <typename Emit>
    void emitToOwner(Emit emitSignal)
    {
        QMutexLocker locker(&ownerMutex);
        if (owner)
            emitSignal(owner);
    }
};

// Works synchronously on the caller's thread. *updated is written only on success, so after a
// false return it still holds what the caller put there.
bool runFullSync(const IncrementalUpdateRequest &request, const UpdateManifest &manifest,
                 const DownloadPhaseFlags &flags, const DownloadPhaseCallbacks &callbacks, bool *updated,
                 QString *errorText, const FullSyncOptions &options, ErrorKind *errorKind)
{
    const QString installDirectory = absoluteInstallDirectory(request.installDirectory);
    qDebug().noquote() << "[文件更新] 开始执行完整清单同步"
                       << "app=" << request.appName << "currentVersion=" << request.currentVersion
                       << "targetVersion=" << manifest.version << "releaseId=" << manifest.releaseId
                       << "installPath=" << QDir::toNativeSeparators(installDirectory)
                       << "serverFileCount=" << manifest.files.size();

    if (!QFileInfo::exists(installDirectory) && !QDir().mkpath(installDirectory))
        return fail(errorText, errorKind, ErrorKind::Storage, QStringLiteral("无法创建安装目录：%1").arg(installDirectory));

    QString error;
    // Has to come before the lock, because the lock file lives in this folder.
    if (!prepareUpdateDirectory(installDirectory + QStringLiteral("/.update"), &error))
        return fail(errorText, errorKind, ErrorKind::Storage, error);

    // One sync per folder, held until this one has ended: two at once would delete each
    // other's staging and rollback folders and could leave a mix of two releases.
    InstallationLock lock;
    const QString lockPath = installDirectory + QStringLiteral("/.update/") + kInstallationLockName;
    switch (lock.tryLock(lockPath, &error)) {
    case InstallationLock::Result::Acquired:
        break;
    case InstallationLock::Result::Busy:
        qWarning().noquote() << "[文件更新] 另一个同步正在使用安装目录：" << QDir::toNativeSeparators(installDirectory);
        return fail(errorText, errorKind, ErrorKind::Busy, QStringLiteral("另一个更新正在进行，请稍后再试。"));
    case InstallationLock::Result::Failed:
        return fail(errorText, errorKind, ErrorKind::Storage, QStringLiteral("无法锁定安装目录：%1（%2）").arg(QDir::toNativeSeparators(lockPath), error));
    }

    const QString appId = sanitizeAppId(request.appName);
    RegistryStateSnapshot snapshot;
    // Read only once the lock is held, so another sync of this folder cannot change the record in
    // between. This one snapshot then serves the manifest check, the ownership test, the download
    // phase's restore and the apply phase.
    if (!readRegistryState(request.appName, &snapshot, &error))
        return fail(errorText, errorKind, ErrorKind::Storage, error);
    LocalManifestState localState = checkLocalManifest(appId, installDirectory, snapshot);
    // Adjusts the local state before planning; planSync must see the result of the policy, not the
    // raw check.
    applyManifestTrustPolicy(&localState);
    if (callbacks.status)
        callbacks.status(StatusSentences::sentence(StatusSentences::Step::ValidatingInstall));

    SyncPlan plan;
    const FolderOwnership ownership = installationOwnership(installDirectory, snapshot);
    // planSync returns no error class, so it is derived from the flag: a failure with cancel set
    // counts as Cancelled, any other as Storage.
    if (!planSync(installDirectory, manifest, localState, ownership, flags.cancelFlag, callbacks.status,
                  callbacks.progress, &plan, &error, options.planOptions))
        return fail(errorText, errorKind, isFlagSet(flags.cancelFlag) ? ErrorKind::Cancelled : ErrorKind::Storage,
                    error);
    const SyncDecision decision = decideAfterPlanning(plan);

    // Stays Internal if a phase fails without naming a class.
    ErrorKind kind = ErrorKind::Internal;
    StagedFileDigests stagedDigests;
    // A plain return is enough on failure, since the phase removes its staging folder and writes
    // the snapshot back itself. On success stagedDigests goes on to the apply phase, which can
    // then avoid reading unchanged files again.
    if (!runDownloadPhase(installDirectory, request.appName, manifest, plan, snapshot, flags, callbacks, &error,
                          options.downloadTimings, &kind, &stagedDigests))
        return fail(errorText, errorKind, kind, error);

    ApplyPhaseInput input;
    input.installDirectory = installDirectory;
    input.appName = request.appName;
    input.manifest = manifest;
    input.plan = plan;
    input.snapshot = snapshot;
    input.changes = decision.changes;
    // Must be built from the same folder and release id as the download used: release 57 gives
    // "<installDirectory>/.update/staging/57".
    input.stagingFolder = stagingFolderPath(installDirectory, manifest.releaseId);
    input.stagedDigests = stagedDigests;
    input.cancelFlag = flags.cancelFlag;
    input.statusCallback = callbacks.status;
    input.progressCallback = callbacks.progress;
    input.hostFactory = options.hostFactory;
    input.timings = options.applyTimings;
    bool applied = false;
    if (!runApplyPhase(input, &applied, &error, &kind))
        return fail(errorText, errorKind, kind, error);
    // Reached only after a successful apply and still under the lock, so it cannot delete the
    // staging folder of another running sync.
    removeLeftoverStaging(installDirectory);
    if (updated)
        *updated = applied;
    return true;
}

IncrementalUpdateRunner::IncrementalUpdateRunner(QObject *parent)
    : QObject(parent), m_state(std::make_shared<State>())
{
    Q_UNUSED(kRequestTypeId);
    // Signals leave from the worker thread, and a queued delivery can carry an ErrorKind only if
    // the type is registered.
    registerErrorKindMetaType();
    m_state->owner = this;
}

IncrementalUpdateRunner::~IncrementalUpdateRunner()
{
    // Cancel is requested and the pause lifted first, so that a held worker can move on and end
    // within the wait.
    m_state->cancelFlag.store(1);
    m_state->pausedFlag.store(0);
    // ownerMutex must not be held here: a worker about to emit would block on it and the wait
    // would run to its limit. If the time runs out the worker carries on with its share of State,
    // and clearing owner silences it.
    wait(m_timings.destroyWaitMs);
    QMutexLocker locker(&m_state->ownerMutex);
    m_state->owner = nullptr;
}

bool IncrementalUpdateRunner::canPause() const
{
    return m_state->running.load() != 0 && m_state->pausablePhase.load() != 0;
}

bool IncrementalUpdateRunner::isPaused() const { return m_state->pausedFlag.load() != 0; }

bool IncrementalUpdateRunner::isRunning() const { return m_state->running.load() != 0; }

QString IncrementalUpdateRunner::downloadIssueReason() const
{
    QMutexLocker locker(&m_state->issueReasonMutex);
    return m_state->issueReason;
}

bool IncrementalUpdateRunner::wait(int timeoutMs)
{
    QThread *worker = m_worker.data();
    if (!worker)
        return true;
    // A negative timeout becomes 0, a mere look at whether the thread has ended; the cast alone
    // would turn -1 into 4294967295 ms. False means it is still running.
    return worker->wait(unsigned(qMax(0, timeoutMs)));
}

void IncrementalUpdateRunner::setApplyHostFactory(const ApplyHostFactory &factory) { m_hostFactory = factory; }

// start() copies the timings and the host factory, so a change during a run reaches the next run
// only. destroyWaitMs is the exception: the destructor reads it from here.
void IncrementalUpdateRunner::setTimings(const IncrementalUpdateTimings &timings) { m_timings = timings; }

void IncrementalUpdateRunner::start(IncrementalUpdateRequest request)
{
    int idle = 0;
    // Test and claim in one atomic step, so of two simultaneous calls only one gets past. The
    // refused call emits its failure on the caller's thread and leaves the active run alone.
    if (!m_state->running.compare_exchange_strong(idle, 1)) {
        const QString message = QStringLiteral("已有增量更新任务正在执行。");
        emit failedWithKind(ErrorKind::Busy, message);
        emit failed(message);
        return;
    }
    // Reset only after the claim; done earlier, a refused start would wipe out a cancel or pause
    // meant for the active run.
    m_state->cancelFlag.store(0);
    m_state->pausedFlag.store(0);
    m_state->pausablePhase.store(0);
    m_state->issueState.store(DownloadIssueState::None);
    {
        QMutexLocker locker(&m_state->issueReasonMutex);
        m_state->issueReason.clear();
    }

    const std::shared_ptr<State> state = m_state;
    const ApplyHostFactory hostFactory = m_hostFactory;
    const IncrementalUpdateTimings timings = m_timings;
    // The lambda captures copies and the shared State, not this, because the thread may outlive
    // the runner. For the same reason the thread has no parent and deletes itself when finished.
    QThread *thread = QThread::create([state, request, hostFactory, timings]() {
        runIncrementalUpdate(state, request, hostFactory, timings);
        releaseThreadCryptoState();
    });
    m_worker = thread;
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // running is cleared before the thread ends, so a new start() may already have stored its own
    // thread by the time this arrives; the comparison keeps the old thread from erasing the new
    // one. With this as context, the connection ends with the runner.
    connect(thread, &QThread::finished, this, [this, thread]() {
        if (m_worker == thread)
            m_worker = nullptr;
    });
    thread->start();
}

void IncrementalUpdateRunner::cancel()
{
    // Only a request: the run ends later through the failure signals. A cancel while idle does not
    // carry over, since start() clears the flag.
    m_state->cancelFlag.store(1);
    m_state->pausedFlag.store(0);
}

void IncrementalUpdateRunner::setPaused(bool paused)
{
    qDebug().noquote() << "[软件更新] 暂停请求：" << paused << "可暂停阶段：" << m_state->pausablePhase.load();
    // Not tied to canPause(): the value is stored in any phase, and start(), cancel() and the end
    // of a run set it back to 0.
    m_state->pausedFlag.store(paused ? 1 : 0);
}

void IncrementalUpdateRunner::resolveDownloadIssue(bool retry)
{
    if (retry) {
        // A retry counts only while the prompt is open. With None or an earlier RetryAnswered the
        // exchange fails and the state stays as it is, so a second or late answer changes nothing.
        DownloadIssueState open = DownloadIssueState::PromptOpen;
        m_state->issueState.compare_exchange_strong(open, DownloadIssueState::RetryAnswered);
        return;
    }
    cancel();
}

void IncrementalUpdateRunner::runIncrementalUpdate(const std::shared_ptr<State> &state,
                                                   IncrementalUpdateRequest request,
                                                   const ApplyHostFactory &hostFactory,
                                                   const IncrementalUpdateTimings &timings)
{
    // The final signal goes out after running is cleared, so a receiver may
    // start the next sync straight from it.
    const auto failWith = [&state](ErrorKind kind, const QString &message) {
        // The order matters: once running is 0 another start() can set up its flags, and clearing
        // pausedFlag or pausablePhase after that would disturb the new run.
        state->pausedFlag.store(0);
        state->pausablePhase.store(0);
        state->running.store(0);
        state->emitToOwner([kind, &message](IncrementalUpdateRunner *runner) {
            emit runner->failedWithKind(kind, message);
            emit runner->failed(message);
        });
    };
    // state is captured by reference here and in progress, which holds because the thread's lambda
    // keeps it alive during this call. The copies placed in callbacks must not be kept beyond it.
    const auto status = [&state](const QString &text) {
        state->emitToOwner([&text](IncrementalUpdateRunner *runner) { emit runner->statusChanged(text); });
    };
    const auto progress = [&state](int percent) {
        state->emitToOwner([percent](IncrementalUpdateRunner *runner) { emit runner->progressChanged(percent); });
    };

    // Trimmed before the test below, so a version of only spaces counts as empty and ends as
    // InvalidRequest.
    request.appName = request.appName.trimmed();
    request.manifestUrl = request.manifestUrl.trimmed();
    request.currentVersion = request.currentVersion.trimmed();
    request.installDirectory = normalizeInstallDirectory(request.installDirectory);
    qDebug().noquote() << "[软件更新] 收到更新请求"
                       << "app=" << request.appName << "currentVersion=" << request.currentVersion
                       << "manifestUrl=" << request.manifestUrl
                       << "installPath=" << QDir::toNativeSeparators(request.installDirectory);

    if (request.manifestUrl.isEmpty() || request.installDirectory.isEmpty() || request.currentVersion.isEmpty()) {
        qCritical().noquote() << "[软件更新] 请求参数不完整，停止更新。";
        failWith(ErrorKind::InvalidRequest, QStringLiteral("增量更新参数不完整。"));
        return;
    }

    rollBackInterruptedApplyOf(request);

    progress(0);
    status(StatusSentences::sentence(StatusSentences::Step::FetchingUpdateManifest));

    UpdateManifest manifest;
    QString error;
    ErrorKind kind = ErrorKind::Internal;
    if (!fetchAndParseManifest(request, &state->cancelFlag, timings.fetch, &manifest, &error, &kind)) {
        failWith(kind, error);
        return;
    }

    DownloadPhaseFlags flags;
    flags.cancelFlag = &state->cancelFlag;
    flags.pausedFlag = &state->pausedFlag;
    flags.pausablePhase = &state->pausablePhase;
    flags.issueState = &state->issueState;
    DownloadPhaseCallbacks callbacks;
    callbacks.status = status;
    callbacks.progress = progress;
    // Stores the text without emitting. It is called before downloadIssue, so a slot on that
    // signal already finds the reason through downloadIssueReason().
    callbacks.downloadIssueReason = [state](const QString &failure) {
        QMutexLocker locker(&state->issueReasonMutex);
        state->issueReason = failure;
    };
    callbacks.downloadIssue = [state](bool storageFailure) {
        state->emitToOwner(
            [storageFailure](IncrementalUpdateRunner *runner) { emit runner->downloadIssue(storageFailure); });
    };
    FullSyncOptions options;
    options.hostFactory = hostFactory;
    options.downloadTimings = timings.download;
    options.applyTimings = timings.apply;

    bool updated = false;
    const bool ok = runFullSync(request, manifest, flags, callbacks, &updated, &error, options, &kind);

    // A cancelled sync also ends here, as a failure of kind Cancelled; finished is emitted only
    // when runFullSync succeeded.
    if (!ok) {
        qCritical().noquote() << QStringLiteral("[软件更新] 文件同步失败：") + error;
        failWith(kind, error);
        return;
    }
    qDebug().noquote() << "[软件更新] 更新任务结束"
                       << "updated=" << updated << "latestVersion=" << manifest.version;
    // Sent while running is still 1, so these two cannot mix with the progress of a run started
    // afterwards.
    progress(100);
    status(StatusSentences::sentence(StatusSentences::Step::Finished));
    state->pausedFlag.store(0);
    state->pausablePhase.store(0);
    state->running.store(0);
    const QString latestVersion = manifest.version;
    // Also emitted when updated is false, so a receiver must read that argument to learn whether
    // the apply phase reported a change.
    state->emitToOwner(
        [&latestVersion, updated](IncrementalUpdateRunner *runner) { emit runner->finished(latestVersion, updated); });
}
