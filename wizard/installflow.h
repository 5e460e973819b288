#pragma once

#include "app/failure.h"
#include "net/documentsignature.h"
#include "wizard/devicecatalog.h"
#include "wizard/installjobstate.h"
#include "wizard/resourcepackconfig.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class DownloadManager;
class ManifestUpdateBackend;
class QTimer;

// Where the flow reads the core manifest and the pack configuration; the
// build's addresses unless a test points them elsewhere.
struct InstallContentSources
{
    QString coreManifestUrl;
    QString profileDataUrl;
    static InstallContentSources fromProductProfile();
};

// The figures of the install job; tests shorten them.
struct InstallFlowTimings
{
    int issueExitPollMs = 50; // polling the backend after a download-issue exit
    int closeWaitMs = 10000;  // waiting for the core sync when the window closes
};

// What the flow has to tell the user. The front ends put it into words: the
// pages in the user's language, the unattended install as lines.
enum class InstallNotice {
    // Preparing: what will be installed.
    NoDevices,                    // no device selected: the core alone
    NoConfigurationAddress,       // this build names no pack configuration
    ReadingConfiguration,
    ConfigurationFailed,          // could not be fetched (kind, detail)
    ConfigurationSignatureFailed, // refused (kind, detail)
    ConfigurationInvalid,         // not JSON
    ProfileDataMissing,
    NoPackForDevices,             // none of unmatchedDeviceNames() has a pack
    UnmatchedDevices,             // unmatchedDeviceNames() have none
    PacksMatched,                 // matchedDeviceNames() have one
    SizeProbeFailed,              // (kind, detail)
    CoreManifestFailed,           // the core manifest could not be fetched (kind, detail)
    CoreManifestInvalid,          // it could not be used (detail)
    // Installing.
    KeepNetwork,                  // the job was reset
    ResourcesOnly,                // the core is installed: packs only
    CoreSyncing,
    CoreStatus,                   // the core sync's own sentence (detail)
    PackFailed,                   // the first failed pack (kind, detail)
    CoreFailed,                   // (kind, detail)
    CleanupFailed,                // the sync could not clean up after itself
    Paused,
    Resumed,
    Cancelling,                   // leaving after a download issue
    Complete,                     // coreWasInstalled() tells which sentence
};

// Pack downloads of manager are checked and extracted by the resource archive job.
void useResourceArchiveJobs(DownloadManager *manager);

// The install flow without widgets, from the choice of devices and folder to
// the installed product: it reads the core manifest and the pack
// configuration, matches the packs and probes their sizes, then runs the job
// (the core software through the manifest sync, which also registers the
// product and writes its shortcuts, and every pack address through the
// download manager, which checks and extracts it) as one state machine.
// The wizard pages and the unattended install are its front ends: they show
// what it reports and call its slots for the user's actions.
class InstallFlow : public QObject
{
    Q_OBJECT
public:
    explicit InstallFlow(DownloadManager *manager,
                         const InstallContentSources &sources = InstallContentSources::fromProductProfile(),
                         QObject *parent = nullptr);
    ~InstallFlow() override;

    DownloadManager *downloadManager() const { return m_manager; }
    ManifestUpdateBackend *backend() const { return m_backend; }
    void setTimings(const InstallFlowTimings &timings) { m_timings = timings; }
    // What the core sync reads; the sources' manifest unless a test points it elsewhere.
    void setCoreManifestSource(const QString &url) { m_sources.coreManifestUrl = url; }

    // --- Preparing.
    void setDevices(const QList<DeviceCatalogEntry> &devices) { m_devices = devices; }
    QList<DeviceCatalogEntry> devices() const { return m_devices; }
    QList<ResourcePackEntry> packs() const { return m_packs; }
    bool packConfigurationFailed() const { return m_packConfigurationFailed; }
    QStringList unmatchedDeviceNames() const { return m_unmatchedDeviceNames; }
    QStringList matchedDeviceNames() const;
    QStringList pendingSizeUrls() const { return m_pendingSizeUrls; }
    // The pack configuration has been settled (read, refused or not needed).
    bool contentReady() const { return m_contentReady; }

    // Reads the core manifest ahead, unless the product is installed.
    void checkCoreSoftware();
    // Reads the pack configuration for devices(); probeSizes asks each pack
    // address for its size once the packs are known.
    void loadInstallContent(bool probeSizes = true);
    // Stops reading the configuration and probing sizes.
    void cancelPreparation();

    // The install folder, cleaned; an installed product fixes it.
    QString installDirectory() const { return m_installDirectory; }
    void setInstallDirectory(const QString &folder);
    // A folder the user picked: the product's folder rule applies.
    void chooseInstallDirectory(const QString &chosen);
    bool productInstalled() const { return m_productInstalled; }
    void refreshInstalledState();

    // --- Installing.
    // packConfigurationFailed: the packs are missing because their
    // configuration could not be fetched or used.
    void configureJob(const QList<DeviceCatalogEntry> &devices, const QList<ResourcePackEntry> &packs,
                      const QString &installDirectory, bool packConfigurationFailed = false);
    // The job of what has been prepared.
    void configurePreparedJob();
    void startJob();
    void togglePause();
    // The user leaves the page: the packs pause, the core sync goes on.
    void leaveJob();
    void cancelJob();
    // The answer to downloadIssue(): retry, or give up and leave.
    void answerDownloadIssue(bool retry);
    // Before the program ends: cancels what runs and removes what it leaves behind.
    void partialDownloadCleanup();

    const InstallJobState &job() const { return m_job; }
    QList<DeviceCatalogEntry> jobDevices() const { return m_jobDevices; }
    QString jobSignature() const { return m_signature; }
    bool isPaused() const { return m_paused; }
    bool canPause() const;
    bool isComplete() const { return m_complete; }
    bool isLeaving() const { return m_leaving; }
    bool coreWasInstalled() const { return m_job.coreState() == CoreState::AlreadyInstalled; }
    bool coreCancelPending() const { return m_coreCancelPending; }
    QString installedExecutable() const { return m_installedExecutable; }
    // The first failed pack, for the status line.
    PackStatus firstFailedPack() const;

signals:
    void notice(InstallNotice notice, ErrorKind kind, const QString &detail);
    void preparationChanged();
    void installDirectoryChanged(const QString &folder);
    void jobChanged();
    void coreFinished(const QString &version, bool updated);
    // The core sync waits for answerDownloadIssue(); the packs are paused meanwhile.
    void downloadIssue(bool storageFailure);
    // Gave up after a download issue: everything is cancelled and cleaned up.
    void leftAfterIssue();
    // A cancelled core sync of an earlier job has ended.
    void cancelledRunEnded();
    // Once per job.
    void completed();

private:
    void onDataReady(const QString &url, const QByteArray &data);
    void onDataFailed(const QString &url, ErrorKind kind, const QString &errorString);
    void onSizeReady(const QString &url, qlonglong byteCount);
    void onSizeFailed(const QString &url, ErrorKind kind, const QString &errorString);
    void parseCoreManifest(const QByteArray &data);
    void resourceConfigurationArrived();
    void parseResourceConfiguration(const QByteArray &data);
    void settleContent(InstallNotice notice, ErrorKind kind = ErrorKind::None, const QString &detail = QString(),
                       bool failed = true);
    void afterSizeAnswer();
    void jobSizeAnswered(const QString &url, qint64 byteCount);

    void connectJobSignals();
    void resetJob();
    QString computeSignature() const;
    void startCoreSync();
    void coreCancelEnded();
    void onDownloadIssue(bool storageFailure);
    void showPackFailure();
    void checkCompletion();
    void settlePause();
    void changed();
    void say(InstallNotice notice, ErrorKind kind = ErrorKind::None, const QString &detail = QString())
    {
        emit this->notice(notice, kind, detail);
    }

    DownloadManager *m_manager;
    ManifestUpdateBackend *m_backend;
    InstallContentSources m_sources;
    InstallFlowTimings m_timings;

    // Preparing.
    QList<DeviceCatalogEntry> m_devices;
    QList<ResourcePackEntry> m_packs;
    bool m_packConfigurationFailed = false;
    bool m_contentReady = false;
    bool m_probeSizes = true;
    QStringList m_unmatchedDeviceNames;
    QStringList m_pendingSizeUrls;
    SignedDocumentWait m_configuration; // with signed documents it waits for its signature too
    QString m_installDirectory;
    bool m_productInstalled = false;

    // Installing.
    QList<DeviceCatalogEntry> m_jobDevices;
    QList<ResourcePackEntry> m_jobPacks;
    QString m_jobDirectory;
    QString m_signature;
    InstallJobState m_job;
    QString m_installedExecutable;
    bool m_started = false;
    bool m_paused = false;
    bool m_complete = false;
    bool m_leaving = false;
    bool m_issueWasPaused = false;
    // A core sync of an earlier job was cancelled and has not reported its end:
    // what it still sends is ignored, and this job's sync starts after it.
    bool m_coreCancelPending = false;
    bool m_coreStartDeferred = false;
    QTimer *m_exitTimer = nullptr;
};
