/*
 * Runs an installation from choosing the content to the finished job. Preparation fetches the
 * resource configuration, matches packs to the devices and may probe their sizes. configureJob
 * copies that into a job, and startJob runs the core software sync and the pack downloads side by
 * side. Signals from the download manager and the sync backend update m_job, and checkCompletion
 * ends the job once both sides are done. Cancelling the sync takes time, so m_coreCancelPending
 * marks a run whose remaining signals no longer belong to the current job.
 */
#include "wizard/installflow.h"

#include "app/installdirectory.h"
#include "app/productprofile.h"
#include "app/runlog.h"
#include "device/resourcearchivejob.h"
#include "net/downloadmanager.h"
#include "platform/installationlock.h"
#include "update/manifestsource.h"
#include "update/manifestupdatebackend.h"
#include "wizard/installedproduct.h"
#include "wizard/installfolder.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTimer>

#include <algorithm>

InstallContentSources InstallContentSources::fromProductProfile()
{
    return {ProductProfile::defaultManifestSource(), ProductProfile::profileDataUrl()};
}

void useResourceArchiveJobs(DownloadManager *manager)
{
    // The factory captures nothing: each call makes a fresh job under the owner the manager passes
    // in.
    manager->setArchiveJobFactory([](const QString &archive, const QString &destination, QObject *owner) {
        return new ResourceArchiveJob(archive, destination, owner);
    });
}

InstallFlow::InstallFlow(DownloadManager *manager, const InstallContentSources &sources, QObject *parent)
    : QObject(parent)
    , m_manager(manager)
    , m_backend(new ManifestUpdateBackend(this))
    , m_sources(sources)
{
    // The manager comes from outside and can carry other requests, so the handlers compare the
    // address before they act on an answer.
    connect(m_manager, &DownloadManager::sizeReady, this, &InstallFlow::onSizeReady);
    connect(m_manager, &DownloadManager::sizeFailedWithKind, this, &InstallFlow::onSizeFailed);
    connect(m_manager, &DownloadManager::dataReady, this, &InstallFlow::onDataReady);
    connect(m_manager, &DownloadManager::dataFailedWithKind, this, &InstallFlow::onDataFailed);
    connectJobSignals();
    // Needs m_backend, which it asks whether a sync is running.
    resetJob();
}

InstallFlow::~InstallFlow() = default;

// --- Preparing.

QStringList InstallFlow::matchedDeviceNames() const
{
    // Walks the devices rather than the packs, so the names keep the order of the devices; a name
    // shared by two devices appears once.
    QSet<QString> ids;
    for (const ResourcePackEntry &pack : m_packs)
        ids.insert(pack.deviceId);
    QStringList names;
    for (const DeviceCatalogEntry &device : m_devices) {
        if (ids.contains(device.id) && !names.contains(device.name))
            names.append(device.name);
    }
    return names;
}

// An earlier request is dropped first, so calling again leaves one at most. With the product
// installed, the manifest isn't fetched at all.
void InstallFlow::checkCoreSoftware()
{
    m_manager->cancelDataRequest(m_sources.coreManifestUrl);
    if (!findInstalledExecutable().isEmpty())
        return;
    if (!m_sources.coreManifestUrl.isEmpty())
        m_manager->fetchData(m_sources.coreManifestUrl);
}

// Drops the configuration requests and the open size probes, so that late answers don't land in
// the next preparation. The signature address is read before the reset sets up the configuration
// again.
void InstallFlow::cancelPreparation()
{
    if (!m_sources.profileDataUrl.isEmpty()) {
        m_manager->cancelDataRequest(m_sources.profileDataUrl);
        if (!m_configuration.signatureUrl().isEmpty())
            m_manager->cancelDataRequest(m_configuration.signatureUrl());
    }
    m_configuration.reset(m_sources.profileDataUrl);
    for (const QString &url : qAsConst(m_pendingSizeUrls))
        m_manager->cancelSizeRequest(url);
    m_pendingSizeUrls.clear();
}

// Starts from nothing: old requests, packs and flags go before the first new request. The result
// arrives later through onDataReady or onDataFailed, except for the two cases below that settle at
// once.
void InstallFlow::loadInstallContent(bool probeSizes)
{
    cancelPreparation();
    m_probeSizes = probeSizes;
    m_packs.clear();
    m_packConfigurationFailed = false;
    m_contentReady = false;
    m_unmatchedDeviceNames.clear();
    m_pendingSizeUrls.clear();
    emit preparationChanged();

    if (m_devices.isEmpty()) {
        settleContent(InstallNotice::NoDevices, ErrorKind::None, QString(), false);
        return;
    }
    if (m_sources.profileDataUrl.isEmpty()) {
        // No configuration address in this build: only the core software can be installed.
        settleContent(InstallNotice::NoConfigurationAddress);
        return;
    }
    say(InstallNotice::ReadingConfiguration);
    // Document and signature are requested independently and may arrive in either order. Both
    // downloads carry a size limit.
    m_manager->fetchData(m_sources.profileDataUrl, kMaxResourceConfigurationBytes);
    if (!m_configuration.signatureUrl().isEmpty())
        m_manager->fetchData(m_configuration.signatureUrl(), kMaxSignatureBytes);
}

// Final step of a preparation, whether it succeeded or not. The flags are set before the signals
// go out, so a listener that configures a job right away reads the final state.
void InstallFlow::settleContent(InstallNotice notice, ErrorKind kind, const QString &detail, bool failed)
{
    m_packConfigurationFailed = failed;
    m_contentReady = true;
    say(notice, kind, detail);
    emit preparationChanged();
    // The moment the install can go ahead, for whoever reads the log.
    qInfo().noquote() << QStringLiteral("[安装内容] 安装内容已确定") << "packs=" << m_packs.size()
                      << "configurationFailed=" << failed;
}

void InstallFlow::onDataReady(const QString &url, const QByteArray &data)
{
    // The configuration is offered the data first, since it knows both of its addresses. Data it
    // doesn't claim and that isn't the core manifest is ignored.
    if (m_configuration.arrived(url, data))
        resourceConfigurationArrived();
    else if (url == m_sources.coreManifestUrl)
        parseCoreManifest(data);
}

void InstallFlow::resourceConfigurationArrived()
{
    // Runs after each part, and goes on only when the configuration has all it waits for.
    if (!m_configuration.complete())
        return;
    QByteArray document;
    QString error;
    ErrorKind kind = ErrorKind::None;
    if (!m_configuration.take(&document, &error, &kind)) {
        qWarning().noquote() << "[设备资源检测] 资源包配置签名校验失败：" << error;
        // As with an unreachable configuration: the core software can still be installed.
        settleContent(InstallNotice::ConfigurationSignatureFailed, kind, error);
        return;
    }
    parseResourceConfiguration(document);
}

void InstallFlow::onDataFailed(const QString &url, ErrorKind kind, const QString &errorString)
{
    // A failure can also complete the configuration, in which case take() below decides the
    // outcome. A failed core manifest only changes the notice and doesn't hold up the packs.
    if (m_configuration.failed(url, errorString))
        resourceConfigurationArrived();
    else if (url == m_sources.coreManifestUrl)
        say(InstallNotice::CoreManifestFailed, kind, errorString);
    else if (url == m_sources.profileDataUrl)
        settleContent(InstallNotice::ConfigurationFailed, kind, errorString);
}

// Only checks the manifest and reports a bad one early; nothing of it is kept, and startCoreSync
// passes the address on to the backend.
void InstallFlow::parseCoreManifest(const QByteArray &data)
{
    QString errorText;
    if (!checkManifestDocument(data, ProductProfile::productAppName(), &errorText)) {
        qWarning().noquote() << QStringLiteral("[安装内容] 软件文件清单解析失败：") << errorText;
        say(InstallNotice::CoreManifestInvalid, ErrorKind::ServerContent, errorText);
    }
}

void InstallFlow::parseResourceConfiguration(const QByteArray &data)
{
    const ResourcePackMatch match = matchResourcePacks(m_devices, data);
    if (match.outcome == ResourcePackMatch::InvalidDocument) {
        settleContent(InstallNotice::ConfigurationInvalid);
        return;
    }
    if (match.outcome == ResourcePackMatch::NoProfileData) {
        settleContent(InstallNotice::ProfileDataMissing);
        return;
    }
    m_packs = match.packs;
    m_unmatchedDeviceNames = match.unmatchedDeviceNames;
    // A valid configuration without a pack for these devices is a normal outcome, so it is settled
    // as not failed.
    if (m_packs.isEmpty()) {
        settleContent(InstallNotice::NoPackForDevices, ErrorKind::None, QString(), false);
        return;
    }
    // Two devices may share one pack file, which is probed once. The list is filled before
    // settleContent, so a job configured from its signals already shows these packs as being
    // probed.
    if (m_probeSizes) {
        for (const ResourcePackEntry &pack : qAsConst(m_packs)) {
            if (!m_pendingSizeUrls.contains(pack.fileUrl))
                m_pendingSizeUrls.append(pack.fileUrl);
        }
    }
    settleContent(m_unmatchedDeviceNames.isEmpty() ? InstallNotice::PacksMatched : InstallNotice::UnmatchedDevices,
                  ErrorKind::None, QString(), false);
    // Probes may answer synchronously on failure; ask after the state is complete.
    const QStringList urls = m_pendingSizeUrls;
    // Loops over a copy, because an answer arriving inside requestSize removes its address from
    // m_pendingSizeUrls.
    for (const QString &url : urls)
        m_manager->requestSize(url);
}

// An address that is no longer pending belongs to a dropped preparation and is ignored. One answer
// fills in the size for all packs that share the file.
void InstallFlow::onSizeReady(const QString &url, qlonglong byteCount)
{
    if (!m_pendingSizeUrls.contains(url))
        return;
    for (ResourcePackEntry &pack : m_packs) {
        if (pack.fileUrl == url)
            pack.sizeBytes = byteCount;
    }
    m_pendingSizeUrls.removeAll(url);
    jobSizeAnswered(url, byteCount);
    afterSizeAnswer();
}

void InstallFlow::onSizeFailed(const QString &url, ErrorKind kind, const QString &errorString)
{
    if (!m_pendingSizeUrls.contains(url))
        return;
    m_pendingSizeUrls.removeAll(url);
    // -1 stands in for the byte count, which ends the probing state in the job without a size.
    jobSizeAnswered(url, -1);
    afterSizeAnswer();
    // Said last: afterSizeAnswer may announce the matched packs, which would replace this message.
    say(InstallNotice::SizeProbeFailed, kind, errorString);
}

// A job configured before its probes answered learns the sizes late.
void InstallFlow::jobSizeAnswered(const QString &url, qint64 byteCount)
{
    if (!m_job.hasPack(url))
        return;
    m_job.packSize(url, byteCount);
    emit jobChanged();
}

void InstallFlow::afterSizeAnswer()
{
    emit preparationChanged();
    // While devices are without a pack, their notice stays on the status line instead of being
    // replaced.
    if (m_pendingSizeUrls.isEmpty() && m_unmatchedDeviceNames.isEmpty())
        say(InstallNotice::PacksMatched);
}

// An empty folder is taken over but not saved, so the stored choice survives. The member is
// updated before the signal, which goes out only on a real change.
void InstallFlow::setInstallDirectory(const QString &folder)
{
    const QString cleaned = normalizeInstallDirectory(folder);
    const QString old = m_installDirectory;
    m_installDirectory = cleaned;
    if (!cleaned.isEmpty())
        saveInstallDirectory(cleaned);
    if (cleaned != old)
        emit installDirectoryChanged(cleaned);
}

// Once the product is installed the folder follows the installed program, and a choice by the user
// has no effect.
void InstallFlow::chooseInstallDirectory(const QString &chosen)
{
    if (!chosen.isEmpty() && !m_productInstalled)
        setInstallDirectory(productInstallDirectory(chosen));
}

// An installed product overrides the chosen folder with its own. If none is found, the folder
// stays as it was.
void InstallFlow::refreshInstalledState()
{
    const QString installed = findInstalledExecutable();
    m_productInstalled = !installed.isEmpty();
    if (m_productInstalled)
        setInstallDirectory(QFileInfo(installed).absolutePath());
    emit preparationChanged();
}

// --- Installing.

void InstallFlow::connectJobSignals()
{
    // The manager reports on all its downloads, so each of its handlers first asks whether the
    // address is a pack of this job.
    connect(m_manager, &DownloadManager::downloadStarted, this, [this](const QString &url, const QString &) {
        if (!m_job.hasPack(url))
            return;
        // A running download marks the job as started too, which makes configureJob compare
        // signatures before it replaces the job.
        m_started = true;
        m_job.packStarted(url);
        changed();
    });
    connect(m_manager, &DownloadManager::downloadProgress, this,
            [this](const QString &url, qlonglong received, qlonglong total) {
                if (!m_job.hasPack(url))
                    return;
                m_started = true;
                m_job.packProgress(url, received, total);
                changed();
            });
    connect(m_manager, &DownloadManager::downloadFinished, this, [this](const QString &url, const QString &) {
        if (!m_job.hasPack(url))
            return;
        m_job.packFinished(url);
        changed();
        // Packs and core software can finish in either order, so both finish handlers check for
        // completion.
        checkCompletion();
    });
    connect(m_manager, &DownloadManager::extractionStarted, this, [this](const QString &url) {
        if (!m_job.hasPack(url))
            return;
        m_job.packExtracting(url);
        changed();
    });
    connect(m_manager, &DownloadManager::downloadFailedWithKind, this,
            [this](const QString &url, ErrorKind kind, const QString &error) {
                if (!m_job.hasPack(url))
                    return;
                m_job.packFailed(url, kind, error);
                // Shown to the user, so the run's log keeps the reason for support.
                qWarning().noquote() << QStringLiteral("[资源包下载] 下载失败：") << url << error;
                markRunLogProblem();
                // Has to follow packFailed, because it looks up the failure in m_job.
                showPackFailure();
                changed();
            });
    connect(m_manager, &DownloadManager::downloadPaused, this, [this](const QString &url) {
        if (!m_job.hasPack(url))
            return;
        // One paused pack sets the flag for the whole job.
        m_paused = true;
        changed();
    });
    connect(m_manager, &DownloadManager::downloadResumed, this, [this](const QString &url) {
        if (!m_job.hasPack(url))
            return;
        m_paused = false;
        changed();
    });

    // The backend is reused from job to job. While a cancelled run is ending, its signals still
    // describe the old job and must not touch m_job.
    connect(m_backend, &ManifestUpdateBackend::statusChanged, this, [this](const QString &text) {
        if (m_coreCancelPending)
            return;
        // A failed pack stays on the status line: the core's later sentences
        // ("更新完成") would read as if all went well.
        if (m_job.anyPackFailed())
            showPackFailure();
        else
            say(InstallNotice::CoreStatus, ErrorKind::None, text);
    });
    connect(m_backend, &ManifestUpdateBackend::progressChanged, this, [this](int percent) {
        if (m_coreCancelPending)
            return;
        m_job.coreProgress(percent);
        changed();
    });
    connect(m_backend, &ManifestUpdateBackend::finished, this, [this](const QString &version, bool updated) {
        // Even a run that finished in spite of the cancel counts as ended, not as success of the
        // current job.
        if (m_coreCancelPending) {
            coreCancelEnded();
            return;
        }
        m_job.coreFinished();
        const QString local = m_jobDirectory + QLatin1Char('/') + ProductProfile::productExecutableName();
        // The folder just synced comes first; the registered command is the fallback when the
        // program isn't there.
        m_installedExecutable = QFileInfo(local).isFile() ? local : findInstalledExecutable();
        emit coreFinished(version, updated);
        changed();
        checkCompletion();
    });
    connect(m_backend, &ManifestUpdateBackend::failedWithKind, this, [this](ErrorKind kind, const QString &error) {
        if (m_coreCancelPending) {
            coreCancelEnded();
            return;
        }
        m_job.coreFailed(kind, error);
        qWarning().noquote() << QStringLiteral("[核心软件同步] 同步失败：") << error;
        // A cancel the user asked for is no problem worth a kept log.
        if (kind != ErrorKind::Cancelled)
            markRunLogProblem();
        changed();
        say(kind == ErrorKind::CleanupFailed ? InstallNotice::CleanupFailed : InstallNotice::CoreFailed, kind, error);
    });
    connect(m_backend, &ManifestUpdateBackend::downloadIssue, this, &InstallFlow::onDownloadIssue);
}

// Clears an outdated pause before listeners read the state, so they don't show a pause that has
// ended.
void InstallFlow::changed()
{
    settlePause();
    emit jobChanged();
}

void InstallFlow::resetJob()
{
    // cancel() only asks the run to stop. The flag stays up until the run reports finished or
    // failed, and coreCancelEnded takes it down.
    if (m_backend->isRunning()) {
        m_backend->cancel();
        m_coreCancelPending = true;
    }
    // A start that was waiting for the old run belongs to the job being dropped and must not
    // happen for the next one.
    m_coreStartDeferred = false;
    m_job.clear();
    m_started = m_paused = false;
    m_complete = false;
    m_leaving = false;
    m_installedExecutable.clear();
    emit jobChanged();
    say(InstallNotice::KeepNetwork);
}

// Tells whether two jobs are the same work. The checksum is part of it, so a pack whose content
// changed makes a new job. Sorting makes the order irrelevant: devices b, a give the same text as
// a, b.
QString InstallFlow::computeSignature() const
{
    QStringList parts;
    for (const DeviceCatalogEntry &device : m_jobDevices)
        parts.append(device.id);
    for (const ResourcePackEntry &pack : m_jobPacks)
        parts.append(pack.deviceId + QLatin1Char('|') + pack.md5);
    parts.append(m_sources.coreManifestUrl);
    parts.append(m_jobDirectory);
    std::sort(parts.begin(), parts.end(),
              [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    return parts.join(QLatin1Char(';'));
}

void InstallFlow::configurePreparedJob()
{
    configureJob(m_devices, m_packs, m_installDirectory, m_packConfigurationFailed);
}

// Coming back to a started job with the same signature keeps its downloads and states; only the
// configuration flag is refreshed. Any other call builds the job anew, and a started one has its
// downloads cancelled first.
void InstallFlow::configureJob(const QList<DeviceCatalogEntry> &devices, const QList<ResourcePackEntry> &packs,
                               const QString &installDirectory, bool packConfigurationFailed)
{
    m_jobDevices = devices;
    m_jobPacks = packs;
    m_jobDirectory = normalizeInstallDirectory(installDirectory);
    const QString signature = computeSignature();
    if (m_started) {
        if (signature == m_signature) {
            m_job.setPackConfigurationFailed(packConfigurationFailed);
            emit jobChanged();
            return;
        }
        m_manager->cancelAll();
    }
    m_signature = signature;
    resetJob();
    // Searched after resetJob, which clears the path. The result tells the job whether the core
    // software needs a sync.
    m_installedExecutable = findInstalledExecutable();
    m_job.configure(m_jobPacks, !m_installedExecutable.isEmpty());
    m_job.setPackConfigurationFailed(packConfigurationFailed);
    // Probes still open from the preparation are marked after configure() has put the packs in;
    // jobSizeAnswered delivers their sizes later.
    for (const QString &url : qAsConst(m_pendingSizeUrls))
        m_job.packProbing(url);
    changed();
}

void InstallFlow::startJob()
{
    // Also serves as retry and as return to a job: finished packs are skipped, held ones are
    // resumed and failed ones are requested again.
    m_started = true;
    m_paused = false;
    m_leaving = false;
    if (m_job.coreState() == CoreState::AlreadyInstalled) {
        say(InstallNotice::ResourcesOnly);
    } else if (m_coreCancelPending) {
        // The cancelled sync of an earlier job is still ending; a start now
        // would be refused, so this job's sync follows it.
        say(InstallNotice::CoreSyncing);
        // The job already shows the sync as started although the backend gets it later, from
        // coreCancelEnded.
        m_job.coreStarted();
        m_coreStartDeferred = true;
    } else if (m_job.coreState() == CoreState::Done || m_backend->isRunning()) {
        // Coming back to a job whose core sync already finished or still
        // runs: keep it (a second start would only be refused), but undo a pause.
        m_backend->setPaused(false);
    } else {
        say(InstallNotice::CoreSyncing);
        startCoreSync();
    }
    QSet<QString> asked;
    for (const ResourcePackEntry &pack : qAsConst(m_jobPacks)) {
        const QString &url = pack.fileUrl;
        // Packs that share a file make one download.
        if (asked.contains(url) || m_job.pack(url).state == PackState::Done)
            continue;
        asked.insert(url);
        m_job.packRequested(url);
        // The manager may still hold this file from before, for example paused by leaveJob; that
        // download is continued instead of being started twice.
        if (m_manager->isBusy(url))
            m_manager->resume(url);
        else
            m_manager->download(url, pack.md5, QString(), pack.sha256);
    }
    // A job that is complete from the start must show as complete.
    changed();
    // With the program installed and no pack left to fetch, no later signal would trigger this
    // check.
    checkCompletion();
}

void InstallFlow::startCoreSync()
{
    m_job.coreStarted();
    ManifestUpdateParameters parameters;
    parameters.appName = ProductProfile::productAppName();
    parameters.manifestSourceUrl = m_sources.coreManifestUrl;
    // Set directly instead of through a base folder; resolveInstallDirectory gives this field
    // precedence.
    parameters.installDirectory = m_jobDirectory;
    // The same value the command-line parser uses when no version is known.
    parameters.currentVersion = QStringLiteral("0.0.0");
    parameters.allowSelfUpdate = false;
    parameters.simplicity = false;
    m_backend->start(parameters);
}

void InstallFlow::coreCancelEnded()
{
    // Cleared before the deferred start, otherwise the handlers would discard the signals of the
    // new run.
    m_coreCancelPending = false;
    emit cancelledRunEnded();
    if (m_coreStartDeferred) {
        m_coreStartDeferred = false;
        startCoreSync();
    }
}

// A paused job counts as well, since the same control resumes it.
bool InstallFlow::canPause() const
{
    // Outstanding packs count only while one can still run: a failed pack waits
    // for the job to be started again, and then nothing is there to pause.
    const bool packsOutstanding = !m_job.packsFinished() && !m_job.anyPackFailed();
    return m_started && !m_complete && (m_paused || m_backend->canPause() || packsOutstanding);
}

// Example: the packs are done and the backend's pause has ended. Nothing is held any more, so the
// flag is dropped. With a pack still unfinished it stays.
void InstallFlow::settlePause()
{
    // Packs paused on their own (Previous) keep the flag; only a pause that
    // was the backend's alone ends with the backend's.
    if (m_paused && !m_backend->isPaused() && m_job.packsFinished())
        m_paused = false;
}

void InstallFlow::togglePause()
{
    // Without a pause to end or work to hold there is nothing to toggle.
    if (!m_started || !(m_paused || m_backend->canPause() || !m_job.packsFinished()))
        return;
    if (m_paused) {
        m_manager->resumeAll();
        m_backend->setPaused(false);
        m_paused = false;
        say(InstallNotice::Resumed);
    } else {
        // Downloads and core sync are held together under one flag, so resuming has to release
        // both, as the branch above does.
        m_manager->pauseAll();
        m_backend->setPaused(true);
        m_paused = true;
        say(InstallNotice::Paused);
    }
    changed();
}

// Holds the pack downloads but lets the core sync run on. startJob picks both up again, and the
// flag makes partialDownloadCleanup act if the program closes meanwhile.
void InstallFlow::leaveJob()
{
    if (m_started && !m_paused) {
        m_manager->pauseAll();
        m_paused = true;
    }
    emit jobChanged();
}

void InstallFlow::cancelJob()
{
    m_backend->cancel();
    m_manager->cancelAll();
    // Comes last, so that a sync still winding down is noticed and marked as pending.
    resetJob();
}

// Can run several times for one job, from startJob and from both finish handlers. The notice may
// repeat, but completed() goes out once until resetJob clears m_complete.
void InstallFlow::checkCompletion()
{
    if (!m_job.finished())
        return;
    const bool first = !m_complete;
    m_complete = true;
    emit jobChanged();
    say(InstallNotice::Complete);
    if (first) {
        qInfo().noquote() << QStringLiteral("[安装内容] 安装任务完成") << "program="
                          << (m_installedExecutable.isEmpty() ? "none" : "found");
        emit completed();
    }
}

void InstallFlow::onDownloadIssue(bool storageFailure)
{
    // The question comes from a run already cancelled; answering no at once lets it end without
    // asking the user.
    if (m_coreCancelPending) {
        m_backend->resolveDownloadIssue(false);
        return;
    }
    // Read before pauseAll, whose paused signals set m_paused themselves. It separates a pause by
    // the user from the one made here.
    m_issueWasPaused = m_paused;
    if (!m_issueWasPaused)
        m_manager->pauseAll();
    emit downloadIssue(storageFailure);
}

void InstallFlow::answerDownloadIssue(bool retry)
{
    if (retry) {
        // Downloads the user had paused before the issue stay paused after a retry.
        if (!m_issueWasPaused)
            m_manager->resumeAll();
        m_backend->resolveDownloadIssue(true);
        return;
    }
    // Giving up: the backend is told no, the downloads are dropped, and the timer waits for the
    // sync to end before anything is cleaned up.
    m_backend->resolveDownloadIssue(false);
    m_manager->cancelAll();
    m_leaving = true;
    emit jobChanged();
    say(InstallNotice::Cancelling);
    // A wait already in progress goes on; a second timer would announce the leaving twice.
    if (m_exitTimer)
        return;
    m_exitTimer = new QTimer(this);
    m_exitTimer->setInterval(m_timings.issueExitPollMs);
    connect(m_exitTimer, &QTimer::timeout, this, [this] {
        // A wait of 0 only asks whether the run has ended, so the window stays responsive between
        // polls.
        if (!m_backend->waitForFinished(0))
            return;
        m_exitTimer->stop();
        // deleteLater, because this code runs inside the timer's own signal. Clearing the pointer
        // allows a later wait to begin.
        m_exitTimer->deleteLater();
        m_exitTimer = nullptr;
        partialDownloadCleanup();
        emit leftAfterIssue();
    });
    m_exitTimer->start();
}

// Acts only when something is half done: a core sync still running or a paused job. Otherwise it
// returns without touching files or downloads.
void InstallFlow::partialDownloadCleanup()
{
    const bool coreIncomplete = m_job.coreState() == CoreState::Syncing && m_backend->isRunning();
    if (!coreIncomplete && !m_paused)
        return;
    qDebug().noquote() << QStringLiteral("[部分下载清理] 退出前清理未完成的下载")
                       << QStringLiteral("coreIncomplete=%1").arg(coreIncomplete ? 1 : 0)
                       << QStringLiteral("paused=%1").arg(m_paused ? 1 : 0);
    // The pause is lifted first, so the sync isn't still being held when it is asked to stop.
    m_backend->setPaused(false);
    m_backend->cancel();
    // Collected before cancelAll, after which these downloads are no longer active and their paths
    // would be lost.
    const QStringList temporaryFiles = m_manager->activeTemporaryFiles();
    m_manager->cancelAll();
    // The wait is bounded so that closing can't hang; after a timeout the cleanup goes on
    // regardless.
    if (!m_backend->waitForFinished(m_timings.closeWaitMs))
        qWarning().noquote() << QStringLiteral("[部分下载清理] 等待核心软件同步线程超时，仍尝试清理。");
    if (!m_jobDirectory.isEmpty()) {
        // A relative path would depend on the current folder, which is too uncertain for a
        // recursive delete.
        if (QDir::isAbsolutePath(m_jobDirectory)) {
            const QString staging = m_jobDirectory + QStringLiteral("/.update/staging");
            // Another sync of the same folder (a second wizard is refused the lock and
            // lands here with its packs paused) is still using that staging folder.
            InstallationLock lock;
            QString lockError;
            // Only Busy spares the folder; with any other result it is removed. The folder is
            // tested first, so without staging no lock is tried. The lock object lives until the
            // removal is over.
            if (QFileInfo(staging).isDir()
                && lock.tryLock(m_jobDirectory + QStringLiteral("/.update/sync.lock"), &lockError)
                       == InstallationLock::Result::Busy) {
                qWarning().noquote() << QStringLiteral("[部分下载清理] 安装目录正被另一个同步使用，跳过暂存目录清理：")
                                     << QDir::toNativeSeparators(m_jobDirectory);
            } else if (QFileInfo(staging).isDir()) {
                QDir(staging).removeRecursively();
                qDebug().noquote() << QStringLiteral("[部分下载清理] 核心软件暂存目录清理完成：")
                                   << QDir::toNativeSeparators(staging)
                                   << QStringLiteral("仍存在=%1").arg(QFileInfo::exists(staging) ? 1 : 0);
            }
        } else {
            qWarning().noquote() << QStringLiteral("[部分下载清理] 安装目录不是绝对路径，跳过暂存目录清理：")
                                 << m_jobDirectory;
        }
    }
    for (const QString &path : temporaryFiles) {
        // cancelAll may have deleted some of these files already, which is no failure.
        if (path.isEmpty() || !QFileInfo::exists(path))
            continue;
        if (QFile::remove(path))
            qDebug().noquote() << QStringLiteral("[部分下载清理] 已删除资源包临时文件：") << path;
        else
            qWarning().noquote() << QStringLiteral("[部分下载清理] 资源包临时文件删除失败：")
                                 << QDir::toNativeSeparators(path);
    }
    // With the flag down, a second call returns early unless the core sync is still running.
    m_paused = false;
}

// The first in the order of packUrls, so with several failures the message doesn't jump to the
// latest one. Without any, a default status is returned.
PackStatus InstallFlow::firstFailedPack() const
{
    for (const QString &url : m_job.packUrls()) {
        const PackStatus status = m_job.pack(url);
        if (status.state == PackState::Failed)
            return status;
    }
    return PackStatus();
}

// Meant for when a failure is on record: both callers have just stored one or asked anyPackFailed.
void InstallFlow::showPackFailure()
{
    const PackStatus failed = firstFailedPack();
    say(InstallNotice::PackFailed, failed.failureKind, failed.failure);
}
