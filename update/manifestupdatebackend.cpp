/*
 * Runs a manifest update in two stages and reports both through one set of signals. A worker
 * thread first resolves the manifest address and, if allowed, runs the downloader's self-update;
 * its finished signal brings control back to the backend's own thread, which then starts the
 * incremental runner. The stages share a cancel flag and a result object, both held by shared
 * pointers because the worker may outlive the backend. Phase 0 is sent when resolving starts, 1
 * when the runner reports downloading, installing or saving, and 2 just before success is
 * announced.
 */
#include "update/manifestupdatebackend.h"

#include "app/enginemessages.h"
#include "app/installdirectory.h"
#include "app/productprofile.h"
#include "app/statussentences.h"
#include "net/documentsignature.h"
#include "update/hostapplyhost.h"
#include "update/manifestsource.h"

#include <QCoreApplication>
#include <QDebug>
#include <QScopeGuard>
#include <QThread>

namespace {

// The runner's sentences that mean the software itself is being changed.
bool entersUpdatingPhase(const QString &text)
{
    using StatusSentences::Step;
    // The phase is read from the displayed text, so the runner must send exactly these sentences;
    // one with anything added would not match.
    return text == StatusSentences::sentence(Step::Downloading) || text == StatusSentences::sentence(Step::Installing)
        || text == StatusSentences::sentence(Step::Saving);
}

} // namespace

// The worker's result. The worker fills it in and resolverFinished() reads it only after the
// thread has ended, so it needs no lock.
struct ManifestUpdateBackend::Resolution
{
    QString manifestUrl;
    QString errorText;
    // Stands when a step fails without setting a kind of its own.
    ErrorKind errorKind = ErrorKind::Internal;
    bool resolvedOk = false;
    bool selfUpdateLaunched = false;
};

ManifestUpdateBackend::ManifestUpdateBackend(QObject *parent)
    : QObject(parent), m_runner(new IncrementalUpdateRunner(this)), m_cancelled(std::make_shared<std::atomic<int>>(0))
{
    qRegisterMetaType<ManifestUpdateParameters>();
    registerErrorKindMetaType();
    m_runner->setApplyHostFactory(createHostApplyHost);

    connect(m_runner, &IncrementalUpdateRunner::statusChanged, this, [this](const QString &text) {
        // Sent ahead of the text, so listeners know the phase before they show the sentence. It
        // can repeat within one update, once for each matching sentence.
        if (entersUpdatingPhase(text))
            emit phaseChanged(1);
        emit statusChanged(text);
    });
    connect(m_runner, &IncrementalUpdateRunner::progressChanged, this, &ManifestUpdateBackend::progressChanged);
    // Routed through fail() so that runner errors raise both failure signals, like the errors
    // found here.
    connect(m_runner, &IncrementalUpdateRunner::failedWithKind, this, &ManifestUpdateBackend::fail);
    connect(m_runner, &IncrementalUpdateRunner::downloadIssue, this, &ManifestUpdateBackend::downloadIssue);
    connect(m_runner, &IncrementalUpdateRunner::finished, this,
            [this](const QString &latestVersion, bool updated) {
                emit phaseChanged(2);
                emit finished(latestVersion, updated);
            });
}

ManifestUpdateBackend::~ManifestUpdateBackend()
{
    // Both stages are told to stop before the wait below, which would otherwise sit out work
    // nobody has cancelled.
    m_cancelled->store(1, std::memory_order_release);
    m_runner->cancel();
    if (m_resolverThread && !m_resolverThread->wait(qMax(0, m_timings.destroyWaitMs))) {
        // Destroying a running thread object would abort the process; let it
        // end on its own and delete itself then.
        qWarning().noquote() << "[软件更新] 清单解析线程未在限定时间内结束，转为后台结束。";
        // The backend is about to go, so the thread's end must no longer lead to
        // resolverFinished(); clearing the parent keeps the thread object from being deleted along
        // with it.
        disconnect(m_resolverThread, nullptr, this, nullptr);
        m_resolverThread->setParent(nullptr);
        connect(m_resolverThread, &QThread::finished, m_resolverThread, &QObject::deleteLater);
        // The thread may have ended between the timed-out wait and the connect, in which case its
        // signal was missed. A second deleteLater() on the same object does no harm.
        if (m_resolverThread->isFinished())
            m_resolverThread->deleteLater();
    }
}

// The thread pointer stays set until resolverFinished() runs, so the backend still counts as
// running while that call waits in the event loop.
bool ManifestUpdateBackend::isRunning() const { return m_resolverThread != nullptr || m_runner->isRunning(); }

bool ManifestUpdateBackend::isPaused() const { return m_runner->isPaused(); }

bool ManifestUpdateBackend::canPause() const { return m_runner->canPause(); }

bool ManifestUpdateBackend::waitForFinished(int msecs)
{
    const int limit = qMax(0, msecs);
    // Each stage gets the full limit in turn, so a call with 1000 may take about 2000 ms. A true
    // result while resolving does not mean the update is over, since the runner starts only when
    // the event loop delivers resolverFinished().
    const bool resolverDone = !m_resolverThread || m_resolverThread->wait(unsigned(limit));
    const bool runnerDone = m_runner->wait(limit);
    return resolverDone && runnerDone;
}

void ManifestUpdateBackend::setApplyHostFactory(const ApplyHostFactory &factory)
{
    m_runner->setApplyHostFactory(factory);
}

void ManifestUpdateBackend::setTimings(const ManifestUpdateBackendTimings &timings)
{
    // start() copies the fetch limits for its worker, so a change made during resolving applies
    // from the next start.
    m_timings = timings;
    m_runner->setTimings(timings.runner);
}

void ManifestUpdateBackend::setSelfUpdateIdentity(const QString &runningExecutablePath, const QString &runningVersion)
{
    m_selfUpdate.runningExecutablePath = runningExecutablePath;
    m_selfUpdate.runningVersion = runningVersion;
}

void ManifestUpdateBackend::start(ManifestUpdateParameters parameters)
{
    if (isRunning()) {
        fail(ErrorKind::Busy, QStringLiteral("已有清单更新任务正在执行。"));
        return;
    }

    parameters.appName = parameters.appName.trimmed();
    parameters.manifestSourceUrl = parameters.manifestSourceUrl.trimmed();
    parameters.currentVersion = parameters.currentVersion.trimmed();
    parameters.installBasePath = normalizeInstallDirectory(parameters.installBasePath);
    parameters.installDirectory = normalizeInstallDirectory(parameters.installDirectory);
    // A blank version falls back to the application's own, and to "0.0.0" if that is blank too.
    if (parameters.currentVersion.isEmpty())
        parameters.currentVersion = QCoreApplication::applicationVersion().trimmed();
    if (parameters.currentVersion.isEmpty())
        parameters.currentVersion = QStringLiteral("0.0.0");

    // "." stands for the current directory and counts as no directory given. Either of the two
    // paths is enough; resolveInstallDirectory() then settles the one used from there on.
    const auto usable = [](const QString &path) { return !path.isEmpty() && path != QLatin1String("."); };
    if (!ProductProfile::isProductAppName(parameters.appName) || parameters.manifestSourceUrl.isEmpty()
        || !(usable(parameters.installDirectory) || usable(parameters.installBasePath))) {
        fail(ErrorKind::InvalidRequest, QStringLiteral("清单更新参数不完整。"));
        return;
    }
    parameters.installDirectory = resolveInstallDirectory(parameters);

    emit phaseChanged(0);
    // Cleared only after the busy check, so no earlier worker can still be reading the flag and
    // miss its cancel.
    m_cancelled->store(0, std::memory_order_release);
    emit progressChanged(0);
    emit statusChanged(StatusSentences::sentence(StatusSentences::Step::FetchingInstallManifest));

    const auto resolution = std::make_shared<Resolution>();
    // The worker gets copies of the flag's pointer, the limits and the options, so it does not
    // read these members while they may change or be destroyed.
    const std::shared_ptr<std::atomic<int>> cancelled = m_cancelled;
    const NetworkFetchTimings fetchTimings = m_timings.fetch;
    DownloaderSelfUpdateOptions selfUpdate = m_selfUpdate;
    selfUpdate.fetch = m_timings.fetch;
    QThread *thread = QThread::create([this, parameters, resolution, cancelled, fetchTimings, selfUpdate]() {
        // Runs on the worker thread itself, whichever way the function returns.
        const auto release = qScopeGuard([] { releaseThreadCryptoState(); });
        resolution->resolvedOk = resolveManifestUrl(parameters, cancelled.get(), &resolution->manifestUrl,
                                                    &resolution->errorText, fetchTimings, &resolution->errorKind);
        if (!resolution->resolvedOk || !parameters.allowSelfUpdate)
            return;
        // A cancelled backend may already be going away; it is told nothing more.
        if (cancelled->load(std::memory_order_acquire) == 0)
            emit statusChanged(StatusSentences::sentence(StatusSentences::Step::CheckingDownloader));
        // Overwrites the first result: a failed self-update fails the whole run even though the
        // manifest was found.
        resolution->resolvedOk =
            runDownloaderSelfUpdate(parameters, resolution->manifestUrl, cancelled.get(),
                                    &resolution->selfUpdateLaunched, &resolution->errorText, selfUpdate,
                                    &resolution->errorKind);
    });
    thread->setObjectName(QStringLiteral("ManifestResolverThread"));
    thread->setParent(this);
    m_resolverThread = thread;
    // Naming this object as context makes the lambda run on the backend's thread, not on the
    // worker.
    connect(thread, &QThread::finished, this,
            [this, thread, resolution, parameters]() { resolverFinished(thread, resolution, parameters); });
    thread->start(QThread::InheritPriority);
}

void ManifestUpdateBackend::resolverFinished(QThread *thread, const std::shared_ptr<Resolution> &resolution,
                                             const ManifestUpdateParameters &parameters)
{
    // Cleared before any signal goes out, so a slot that calls start() in answer to a failure does
    // not find the resolver still counted as running.
    if (m_resolverThread == thread)
        m_resolverThread = nullptr;
    thread->deleteLater();

    // The order matters: a launched self-update is reported even if a cancel came in afterwards,
    // and a cancel that arrived once resolving had succeeded is caught here before the runner
    // starts.
    if (!resolution->resolvedOk) {
        fail(resolution->errorKind, resolution->errorText);
    } else if (resolution->selfUpdateLaunched) {
        emit selfUpdateLaunched();
    } else if (m_cancelled->load(std::memory_order_acquire) != 0) {
        fail(ErrorKind::Cancelled, EngineMessages::updateCancelled());
    } else {
        IncrementalUpdateRequest request;
        request.appName = parameters.appName;
        request.manifestUrl = resolution->manifestUrl;
        request.installDirectory = parameters.installDirectory;
        request.currentVersion = parameters.currentVersion;
        m_runner->start(request);
    }
}

void ManifestUpdateBackend::startFromArguments(QStringList arguments, QString appName,
                                               QString defaultManifestSourceUrl, QString defaultCurrentVersion)
{
    ManifestUpdateParameters parameters;
    QString errorText;
    if (!parseUpdateArguments(arguments, appName, defaultManifestSourceUrl, defaultCurrentVersion, &parameters,
                              &errorText)) {
        fail(ErrorKind::InvalidRequest, errorText);
        return;
    }
    start(parameters);
}

void ManifestUpdateBackend::cancel()
{
    // The caller need not know which stage is active: the flag stops the resolver, the call below
    // the runner.
    m_cancelled->store(1, std::memory_order_release);
    m_runner->cancel();
}

void ManifestUpdateBackend::setPaused(bool paused) { m_runner->setPaused(paused); }

void ManifestUpdateBackend::resolveDownloadIssue(bool retry) { m_runner->resolveDownloadIssue(retry); }

void ManifestUpdateBackend::fail(ErrorKind kind, const QString &errorString)
{
    // Every failure raises both signals, the one with the kind first.
    emit failedWithKind(kind, errorString);
    emit failed(errorString);
}
