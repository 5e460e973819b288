#pragma once

#include "wizard/devicecatalog.h"
#include "wizard/installjobstate.h"
#include "wizard/resourcepackconfig.h"
#include "ui/wizard/wizardpageframe.h"
#include "update/manifestupdatebackend.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>
#include <QWidget>

#include <functional>

class DownloadManager;
class DownloadTaskRow;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

// The figures of the download page; tests shorten them.
struct DownloadPageTimings
{
    int issueExitPollMs = 50;       // polling the backend after a download-issue exit
    int closeWaitMs = 10000;        // waiting for the core sync when the window closes
};

// The wizard's last page: installs the core software through the manifest
// sync and downloads the resource packs through the shared download manager.
class DownloadProgressPage : public QWidget
{
    Q_OBJECT
public:
    DownloadProgressPage(DownloadManager *manager, QWidget *parent = nullptr);

    // packConfigurationFailed: the confirmation page could not fetch or use the
    // pack configuration, so the packs are missing by failure.
    void configureJob(const QList<DeviceCatalogEntry> &devices, const QList<ResourcePackEntry> &packs,
                      const QString &installFolder, bool packConfigurationFailed = false);
    void startJob();
    void partialDownloadCleanup();

    // What the core sync reads; the build's manifest unless a test points it elsewhere.
    void setCoreManifestSource(const QString &url) { m_coreManifestSource = url; }
    void setTimings(const DownloadPageTimings &timings) { m_timings = timings; }
    ManifestUpdateBackend *backend() const { return m_backend; }
    // The prompt asked on a download issue (true = retry); tests replace it.
    using IssuePrompt = std::function<bool(QWidget *parent, bool storageFailure)>;
    void setIssuePrompt(IssuePrompt prompt) { m_issuePrompt = std::move(prompt); }
    // Starts the installed program; tests replace it.
    using ProgramLauncher = std::function<bool(const QString &executable)>;
    void setProgramLauncher(ProgramLauncher launcher) { m_launcher = std::move(launcher); }

    QString jobSignature() const;
    int progressValue() const;
    QString percentText() const;
    bool isPaused() const { return m_paused; }
    bool isStarted() const { return m_started; }
    QString installedExecutable() const { return m_installedExecutable; }
    DownloadTaskRow *coreRow() const { return m_coreRow; }
    DownloadTaskRow *resourceRow() const { return m_resourceRow; }
    QLabel *statusLabel() const { return m_frame.status; }
    QPushButton *previousButton() const { return m_previousButton; }
    QPushButton *pauseButton() const { return m_pauseButton; }
    QPushButton *secondButton() const { return m_cancelButton; }
    QLabel *stepNumber(int step) const { return m_frame.stepNumbers[step - 1]; }

signals:
    void backRequested();
    void cancelRequested();
    void downloadsCompleted();

private:
    void buildLayout();
    void resetJob();
    QString computeSignature() const;
    void rebuildDeviceChips();
    void updateOverallProgress();
    void updateTaskRows();
    void updatePauseButton();
    QString packFailureReason() const; // of the first failed pack, translated
    void showPackFailure();
    bool checkCompletion();
    bool packsFinished() const;
    void handleDownloadIssue(bool storageFailure);
    void startCoreSync();
    void coreCancelEnded();
    void onPauseClicked();
    void onPreviousClicked();
    void onSecondButtonClicked();
    void setStatus(const QString &key, const QString &text, const QVariant &arg = QVariant());
    void setPauseText(bool paused);
    bool knownUrl(const QString &url) const { return m_job.hasPack(url); }

    DownloadManager *m_manager = nullptr;
    ManifestUpdateBackend *m_backend = nullptr;
    DownloadPageTimings m_timings;
    QString m_coreManifestSource;
    IssuePrompt m_issuePrompt;
    ProgramLauncher m_launcher;

    QList<DeviceCatalogEntry> m_devices;
    QList<ResourcePackEntry> m_packs;
    QString m_installFolder;
    QString m_signature;
    InstallJobState m_job; // the core and every pack address
    QString m_installedExecutable;
    bool m_started = false;
    bool m_paused = false;
    bool m_completionSignalled = false;
    // A core sync of an earlier job was cancelled and has not reported its end:
    // what it still sends is ignored, and this job's sync starts after it.
    bool m_coreCancelPending = false;
    bool m_coreStartDeferred = false;
    QTimer *m_exitTimer = nullptr;

    WizardPageFrame m_frame;
    QHBoxLayout *m_chipRow = nullptr;
    QProgressBar *m_progressBar = nullptr;
    QLabel *m_percentLabel = nullptr;
    DownloadTaskRow *m_coreRow = nullptr;
    DownloadTaskRow *m_resourceRow = nullptr;
    QPushButton *m_previousButton = nullptr;
    QPushButton *m_pauseButton = nullptr;
    QPushButton *m_cancelButton = nullptr;
};
