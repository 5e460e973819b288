#include "ui/wizard/downloadprogresspage.h"

#include "app/failure.h"
#include "app/languageutilities.h"
#include "app/productprofile.h"
#include "app/runlog.h"
#include "net/downloadmanager.h"
#include "platform/installationlock.h"
#include "ui/failurereason.h"
#include "ui/languagewidgets.h"
#include "ui/update/downloadissueprompt.h"
#include "ui/update/updatestatustext.h"
#include "ui/wizard/devicechips.h"
#include "ui/wizard/downloadtaskrow.h"
#include "wizard/installedproduct.h"
#include "wizard/installfolder.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {
const QString kPauseKey = QStringLiteral("Widget_PauseDownload");
const QString kPauseText = QStringLiteral("暂停下载");
const QString kResumeKey = QStringLiteral("Widget_ResumeDownload");
const QString kResumeText = QStringLiteral("继续下载");

bool startDetached(const QString &executable)
{
    return QProcess::startDetached(executable, QStringList(), QFileInfo(executable).absolutePath());
}
} // namespace

DownloadProgressPage::DownloadProgressPage(DownloadManager *manager, QWidget *parent)
    : QWidget(parent)
    , m_manager(manager)
    , m_coreManifestSource(ProductProfile::defaultManifestSource())
    , m_issuePrompt(&showDownloadIssuePrompt)
    , m_launcher(&startDetached)
{
    m_backend = new ManifestUpdateBackend(this);
    buildLayout();

    if (m_manager) {
        connect(m_manager, &DownloadManager::downloadStarted, this, [this](const QString &url, const QString &) {
            if (!knownUrl(url))
                return;
            m_started = true;
            m_job.packStarted(url);
            updateTaskRows();
        });
        connect(m_manager, &DownloadManager::downloadProgress, this,
                [this](const QString &url, qlonglong received, qlonglong total) {
                    if (!knownUrl(url))
                        return;
                    m_started = true;
                    m_job.packProgress(url, received, total);
                    updateOverallProgress();
                    updateTaskRows();
                });
        connect(m_manager, &DownloadManager::downloadFinished, this, [this](const QString &url, const QString &) {
            if (!knownUrl(url))
                return;
            m_job.packFinished(url);
            updateOverallProgress();
            updateTaskRows();
            checkCompletion();
        });
        connect(m_manager, &DownloadManager::extractionStarted, this, [this](const QString &url) {
            if (!knownUrl(url))
                return;
            m_job.packExtracting(url);
            updateOverallProgress();
            updateTaskRows();
        });
        connect(m_manager, &DownloadManager::downloadFailedWithKind, this,
                [this](const QString &url, ErrorKind kind, const QString &error) {
            if (!knownUrl(url))
                return;
            m_job.packFailed(url, kind, error);
            // Shown to the user, so the run's log keeps the reason for support.
            qWarning().noquote() << QStringLiteral("[资源包下载] 下载失败：") << url << error;
            markRunLogProblem();
            updateTaskRows();
            Q_UNUSED(kind)
            showPackFailure();
            updatePauseButton();
        });
        connect(m_manager, &DownloadManager::downloadPaused, this, [this](const QString &url) {
            if (!knownUrl(url))
                return;
            m_paused = true;
            setPauseText(true);
            updateTaskRows();
        });
        connect(m_manager, &DownloadManager::downloadResumed, this, [this](const QString &url) {
            if (!knownUrl(url))
                return;
            m_paused = false;
            setPauseText(false);
            updateTaskRows();
        });
    }

    connect(m_backend, &ManifestUpdateBackend::statusChanged, this,
            [this](const QString &text) {
                if (m_coreCancelPending)
                    return;
                // A failed pack stays on the status line: the core's later
                // sentences ("更新完成") would read as if all went well.
                if (m_job.anyPackFailed()) {
                    showPackFailure();
                    return;
                }
                // Shown in the user's language, as the update windows show it.
                setStatus(QString(), QStringLiteral("●  %1"), displayUpdateStatus(text));
            });
    connect(m_backend, &ManifestUpdateBackend::progressChanged, this, [this](int percent) {
        if (m_coreCancelPending)
            return;
        m_job.coreProgress(percent);
        updateOverallProgress();
        updateTaskRows();
        updatePauseButton();
    });
    connect(m_backend, &ManifestUpdateBackend::finished, this, [this](const QString &, bool) {
        if (m_coreCancelPending) {
            coreCancelEnded();
            return;
        }
        m_job.coreFinished();
        const QString local = m_installFolder + QLatin1Char('/') + ProductProfile::productExecutableName();
        m_installedExecutable = QFileInfo(local).isFile() ? local : findInstalledExecutable();
        updateOverallProgress();
        updateTaskRows();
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
        updateTaskRows();
        if (kind == ErrorKind::CleanupFailed) {
            showCleanupFailedDialog(this);
            setStatus(QStringLiteral("DownloadIssue_Cleanup"),
                      QStringLiteral("无法完全清理更新暂存文件或恢复更新状态，请重新打开下载器或联系客服。"));
        } else {
            setStatus(QStringLiteral("Widget_CoreSyncFailedStatus"), QStringLiteral("●  软件清单同步失败：%1"),
                      failureReason(kind, error));
        }
    });
    connect(m_backend, &ManifestUpdateBackend::downloadIssue, this, [this](bool storageFailure) {
        if (m_coreCancelPending)
            m_backend->resolveDownloadIssue(false);
        else
            handleDownloadIssue(storageFailure);
    });

    resetJob();
}

void DownloadProgressPage::buildLayout()
{
    m_frame = buildWizardPageFrame(this, QStringLiteral("progress"), 3, QStringLiteral("Widget_DownloadTitle"),
                                   QStringLiteral("正在下载并安装"), QStringLiteral("Widget_DownloadSubtitle"),
                                   QStringLiteral("请耐心等待，下载和安装过程可能需要一些时间。"));
    QWidget *panel = m_frame.mainPanel;
    auto *box = new QFrame(panel);
    box->setObjectName(QStringLiteral("downloadProgressFrame"));
    box->setFixedHeight(404);
    box->setStyleSheet(QStringLiteral("QFrame#downloadProgressFrame { background: white; border: 1px solid #777c85;"
                                      " border-radius: 10px; }"));
    auto *boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(1, 1, 1, 1);
    boxLayout->setSpacing(0);
    auto *chips = new QWidget(box);
    chips->setObjectName(QStringLiteral("deviceChipsRow"));
    chips->setFixedHeight(116);
    m_chipRow = new QHBoxLayout(chips);
    m_chipRow->setContentsMargins(20, 8, 20, 8);
    m_chipRow->setSpacing(24);
    boxLayout->addWidget(chips);
    auto *divider = new QFrame(box);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: #a6a9af; border: none;"));
    boxLayout->addWidget(divider);
    QLabel *section = createTranslatedLabel(box, QStringLiteral("Widget_DownloadingSection"),
                                            QStringLiteral("正在下载以下内容..."), 13, 63,
                                            QStringLiteral("color: #111827; background: transparent;"));
    section->setFixedHeight(34);
    section->setContentsMargins(20, 0, 20, 0);
    boxLayout->addSpacing(8);
    boxLayout->addWidget(section);

    auto *progress = new QWidget(box);
    progress->setFixedHeight(55);
    auto *progressLayout = new QHBoxLayout(progress);
    progressLayout->setContentsMargins(20, 4, 20, 8);
    progressLayout->setSpacing(12);
    m_progressBar = new QProgressBar(progress);
    m_progressBar->setRange(0, 100);
    m_progressBar->setTextVisible(false);
    m_progressBar->setFixedHeight(16);
    m_progressBar->setStyleSheet(QStringLiteral(
        "QProgressBar { background: #eef0f3; border: none; border-radius: 5px; }"
        "QProgressBar::chunk { background: #0d45c0; border-radius: 5px; }"));
    progressLayout->addWidget(m_progressBar, 1);
    m_percentLabel = new QLabel(progress);
    m_percentLabel->setMinimumWidth(55);
    m_percentLabel->setAlignment(Qt::AlignCenter);
    m_percentLabel->setFont(uiFont(15, 75));
    m_percentLabel->setStyleSheet(QStringLiteral("color: #0d45c0; background: transparent;"));
    progressLayout->addWidget(m_percentLabel);
    boxLayout->addWidget(progress);

    m_coreRow = new DownloadTaskRow(1, QStringLiteral("Widget_InstallCoreSoftware"), QStringLiteral("安装%1核心软件"),
                                    ProductProfile::productDisplayName(), box);
    m_coreRow->setObjectName(QStringLiteral("coreTaskRow"));
    m_resourceRow = new DownloadTaskRow(3, QStringLiteral("Widget_DownloadResourcePack"),
                                        QStringLiteral("下载资源包"), QVariant(), box);
    m_resourceRow->setObjectName(QStringLiteral("resourceTaskRow"));
    boxLayout->addWidget(m_coreRow);
    boxLayout->addWidget(m_resourceRow);
    boxLayout->addStretch();
    m_frame.body->addSpacing(8);
    m_frame.body->addWidget(box);

    m_previousButton = createBottomButton(panel, QStringLiteral("Widget_Previous"), QStringLiteral("上一步"), false,
                                          110, QStringLiteral("progressBackButton"));
    m_pauseButton = createBottomButton(panel, kPauseKey, kPauseText, true, 130, QStringLiteral("progressPauseButton"));
    m_cancelButton = createBottomButton(panel, QStringLiteral("Widget_CancelInstall"), QStringLiteral("取消安装"),
                                        false, 158, QStringLiteral("progressCancelButton"));
    m_frame.buttons->addWidget(m_previousButton);
    m_frame.buttons->addStretch();
    m_frame.buttons->addWidget(m_pauseButton);
    m_frame.buttons->addSpacing(12);
    m_frame.buttons->addWidget(m_cancelButton);
    connect(m_previousButton, &QPushButton::clicked, this, &DownloadProgressPage::onPreviousClicked);
    connect(m_pauseButton, &QPushButton::clicked, this, &DownloadProgressPage::onPauseClicked);
    connect(m_cancelButton, &QPushButton::clicked, this, &DownloadProgressPage::onSecondButtonClicked);
}

void DownloadProgressPage::setStatus(const QString &key, const QString &text, const QVariant &arg)
{
    setStatusText(m_frame.status, key, text, arg);
}

void DownloadProgressPage::setPauseText(bool paused)
{
    if (paused)
        setButtonText(m_pauseButton, kResumeKey, kResumeText);
    else
        setButtonText(m_pauseButton, kPauseKey, kPauseText);
}

void DownloadProgressPage::resetJob()
{
    if (m_backend->isRunning()) {
        m_backend->cancel();
        m_coreCancelPending = true;
    }
    m_coreStartDeferred = false;
    m_job.clear();
    m_started = m_paused = false;
    m_completionSignalled = false;
    m_installedExecutable.clear();
    m_progressBar->setValue(0);
    m_percentLabel->setText(QStringLiteral("0%"));
    m_coreRow->setState(TaskRowState::Waiting);
    m_resourceRow->setState(TaskRowState::Waiting);
    setPauseText(false);
    m_pauseButton->show();
    updatePauseButton();
    setTranslatedText(m_frame.title, QStringLiteral("Widget_DownloadTitle"), QStringLiteral("正在下载并安装"));
    setBottomButtonPrimary(m_cancelButton, false);
    setButtonText(m_cancelButton, QStringLiteral("Widget_CancelInstall"), QStringLiteral("取消安装"));
    m_cancelButton->setEnabled(true);
    setStepActive(m_frame.stepNumbers[2], true);
    setStepActive(m_frame.stepNumbers[3], false);
    setStatus(QStringLiteral("Widget_KeepNetworkStatus"), QStringLiteral("●  请保持网络连接，不要关闭或退出下载器。"));
}

QString DownloadProgressPage::computeSignature() const
{
    QStringList parts;
    for (const DeviceCatalogEntry &device : m_devices)
        parts.append(device.id);
    for (const ResourcePackEntry &pack : m_packs)
        parts.append(pack.deviceId + QLatin1Char('|') + pack.md5);
    parts.append(m_coreManifestSource);
    parts.append(m_installFolder);
    std::sort(parts.begin(), parts.end(),
              [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    return parts.join(QLatin1Char(';'));
}

QString DownloadProgressPage::jobSignature() const
{
    return m_signature;
}

void DownloadProgressPage::rebuildDeviceChips()
{
    ::rebuildDeviceChips(m_frame.mainPanel, m_chipRow, m_devices);
}

void DownloadProgressPage::configureJob(const QList<DeviceCatalogEntry> &devices,
                                        const QList<ResourcePackEntry> &packs, const QString &installFolder,
                                        bool packConfigurationFailed)
{
    m_devices = devices;
    m_packs = packs;
    m_installFolder = cleanInstallPath(installFolder);
    const QString signature = computeSignature();
    if (m_started) {
        if (signature == m_signature) {
            m_job.setPackConfigurationFailed(packConfigurationFailed);
            rebuildDeviceChips();
            updateTaskRows();
            return;
        }
        if (m_manager)
            m_manager->cancelAll();
    }
    m_signature = signature;
    resetJob();
    m_installedExecutable = findInstalledExecutable();
    m_job.configure(m_packs, !m_installedExecutable.isEmpty());
    m_job.setPackConfigurationFailed(packConfigurationFailed);
    rebuildDeviceChips();
    updateOverallProgress();
    updateTaskRows();
}

void DownloadProgressPage::startJob()
{
    m_started = true;
    m_paused = false;
    setPauseText(false);
    if (m_job.coreState() == CoreState::AlreadyInstalled) {
        setStatus(QStringLiteral("Widget_DownloadingResourcesOnly"),
                  QStringLiteral("●  核心软件已安装，正在下载所选资源包。"));
    } else if (m_coreCancelPending) {
        // The cancelled sync of an earlier job is still ending; a start now
        // would be refused, so this job's sync follows it.
        setStatus(QString(), QStringLiteral("●  正在根据服务器文件清单校验并同步软件。"));
        m_job.coreStarted();
        m_coreStartDeferred = true;
    } else if (m_job.coreState() == CoreState::Done || m_backend->isRunning()) {
        // Coming back to a job whose core sync already finished or still
        // runs: keep it (a second start would only be refused), but undo a pause.
        m_backend->setPaused(false);
    } else {
        setStatus(QString(), QStringLiteral("●  正在根据服务器文件清单校验并同步软件。"));
        startCoreSync();
    }
    if (m_manager) {
        QSet<QString> asked;
        for (const ResourcePackEntry &pack : qAsConst(m_packs)) {
            const QString &url = pack.fileUrl;
            if (asked.contains(url) || m_job.pack(url).state == PackState::Done)
                continue;
            asked.insert(url);
            m_job.packRequested(url);
            if (m_manager->isBusy(url))
                m_manager->resume(url);
            else
                m_manager->download(url, pack.md5, QString(), pack.sha256);
        }
    }
    // The bar must show a job that is complete from the start as complete.
    updateOverallProgress();
    updateTaskRows();
    updatePauseButton();
    checkCompletion();
}

void DownloadProgressPage::startCoreSync()
{
    m_job.coreStarted();
    ManifestUpdateParameters parameters;
    parameters.appName = ProductProfile::productAppName();
    parameters.manifestSourceUrl = m_coreManifestSource;
    parameters.installDirectory = m_installFolder;
    parameters.currentVersion = QStringLiteral("0.0.0");
    parameters.allowSelfUpdate = false;
    parameters.simplicity = false;
    m_backend->start(parameters);
}

void DownloadProgressPage::coreCancelEnded()
{
    m_coreCancelPending = false;
    if (m_coreStartDeferred) {
        m_coreStartDeferred = false;
        startCoreSync();
    }
}

bool DownloadProgressPage::packsFinished() const
{
    return m_job.packsFinished();
}

void DownloadProgressPage::updateOverallProgress()
{
    const int value = m_job.overallPercent();
    m_progressBar->setValue(value);
    m_percentLabel->setText(QStringLiteral("%1%").arg(value));
}

int DownloadProgressPage::progressValue() const
{
    return m_progressBar->value();
}

QString DownloadProgressPage::percentText() const
{
    return m_percentLabel->text();
}

void DownloadProgressPage::updateTaskRows()
{
    const CoreState core = m_job.coreState();
    if (core == CoreState::AlreadyInstalled)
        m_coreRow->setState(TaskRowState::Complete, QStringLiteral("Widget_InstalledSkipDownload"),
                            QStringLiteral("已安装，跳过下载"));
    else if (core == CoreState::Failed)
        m_coreRow->setState(TaskRowState::Failed, QString(),
                            failureReason(m_job.coreFailureKind(), m_job.coreFailure()));
    else if (core == CoreState::Done)
        m_coreRow->setState(TaskRowState::Complete, QStringLiteral("Widget_CoreSyncComplete"),
                            QStringLiteral("校验并同步完成"));
    else if (core == CoreState::Syncing)
        m_coreRow->setState(TaskRowState::Downloading, QString(), QStringLiteral("%1%"), m_job.corePercent());
    else
        m_coreRow->setState(TaskRowState::Waiting);

    if (m_job.packUrls().isEmpty() && m_job.packConfigurationFailed())
        m_resourceRow->setState(TaskRowState::Failed, QStringLiteral("Widget_ResourceConfigNotDownloaded"),
                                QStringLiteral("资源包配置获取失败，未下载设备资源"));
    else if (m_job.packUrls().isEmpty())
        m_resourceRow->setState(TaskRowState::Complete, QStringLiteral("Widget_NoDownloadNeeded"),
                                QStringLiteral("无需下载"));
    else if (m_job.anyPackFailed())
        m_resourceRow->setState(TaskRowState::Failed, QString(), packFailureReason());
    else if (packsFinished())
        m_resourceRow->setState(TaskRowState::Complete, QStringLiteral("Widget_DownloadComplete"),
                                QStringLiteral("下载完成"));
    else if (m_paused && m_job.anyPackStarted())
        m_resourceRow->setState(TaskRowState::Paused);
    else if (m_job.anyPackExtracting())
        m_resourceRow->setState(TaskRowState::Downloading, QStringLiteral("Widget_ExtractingResources"),
                                QStringLiteral("正在解压资源包..."));
    else if (m_job.anyPackStarted())
        m_resourceRow->setState(TaskRowState::Downloading, QStringLiteral("Widget_Downloading"),
                                QStringLiteral("下载中"));
    else
        m_resourceRow->setState(TaskRowState::Waiting);
}

void DownloadProgressPage::updatePauseButton()
{
    // Packs paused on their own (Previous) keep the flag; only a pause that
    // was the backend's alone ends with the backend's.
    if (m_paused && !m_backend->isPaused() && packsFinished()) {
        m_paused = false;
        setPauseText(false);
    }
    // Outstanding packs count only while one can still run: a failed pack waits
    // for the job to be started again, and then nothing is there to pause.
    const bool packsOutstanding = !packsFinished() && !m_job.anyPackFailed();
    m_pauseButton->setEnabled(m_started && (m_paused || m_backend->canPause() || packsOutstanding));
}

void DownloadProgressPage::onPauseClicked()
{
    if (!m_started || !(m_paused || m_backend->canPause() || !packsFinished()))
        return;
    if (m_paused) {
        if (m_manager)
            m_manager->resumeAll();
        m_backend->setPaused(false);
        m_paused = false;
        setPauseText(false);
        setStatus(QStringLiteral("Widget_DownloadResumed"), QStringLiteral("●  下载已继续，请保持网络连接。"));
    } else {
        if (m_manager)
            m_manager->pauseAll();
        m_backend->setPaused(true);
        m_paused = true;
        setPauseText(true);
        setStatus(QStringLiteral("Widget_DownloadPaused"), QStringLiteral("●  下载已暂停，临时文件已保留。"));
    }
    updateTaskRows();
    updatePauseButton();
}

void DownloadProgressPage::onPreviousClicked()
{
    if (m_started && !m_paused) {
        if (m_manager)
            m_manager->pauseAll();
        m_paused = true;
    }
    updateTaskRows();
    emit backRequested();
}

void DownloadProgressPage::onSecondButtonClicked()
{
    if (!m_job.finished()) {
        m_backend->cancel();
        if (m_manager)
            m_manager->cancelAll();
        resetJob();
        emit cancelRequested();
        return;
    }
    if (m_installedExecutable.isEmpty())
        return;
    if (m_launcher && m_launcher(m_installedExecutable)) {
        setStatus(QStringLiteral("Widget_CoreOpened"), QStringLiteral("●  已打开核心软件。"));
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    } else {
        setStatus(QStringLiteral("Widget_CoreOpenFailed"), QStringLiteral("●  无法打开核心软件，请检查安装路径。"));
    }
}

bool DownloadProgressPage::checkCompletion()
{
    const bool finished = packsFinished();
    if (!m_job.finished())
        return finished;
    m_pauseButton->setEnabled(false);
    // Done: the heading says so and "Open Program" becomes the one main button.
    m_pauseButton->hide();
    setTranslatedText(m_frame.title, QStringLiteral("Widget_Step_Complete"), QStringLiteral("安装完成"));
    setBottomButtonPrimary(m_cancelButton, true);
    setButtonText(m_cancelButton, QStringLiteral("Widget_OpenProgram"), QStringLiteral("打开程序"));
    m_cancelButton->setEnabled(!m_installedExecutable.isEmpty());
    setStepActive(m_frame.stepNumbers[2], false);
    setStepActive(m_frame.stepNumbers[3], true);
    if (m_job.coreState() == CoreState::AlreadyInstalled)
        setStatus(QStringLiteral("Widget_OpenInstalledProgram"), QStringLiteral("●  核心软件已安装，点击打开程序即可运行。"));
    else
        setStatus(QStringLiteral("Widget_CoreSyncCompleteOpen"), QStringLiteral("●  软件文件校验与同步完成，可打开程序。"));
    if (!m_completionSignalled) {
        m_completionSignalled = true;
        emit downloadsCompleted();
    }
    return finished;
}

void DownloadProgressPage::handleDownloadIssue(bool storageFailure)
{
    const bool wasPaused = m_paused;
    if (!wasPaused && m_manager)
        m_manager->pauseAll();
    const bool retry = m_issuePrompt ? m_issuePrompt(this, storageFailure) : false;
    if (retry) {
        if (!wasPaused && m_manager)
            m_manager->resumeAll();
        m_backend->resolveDownloadIssue(true);
        return;
    }
    m_backend->resolveDownloadIssue(false);
    if (m_manager)
        m_manager->cancelAll();
    m_pauseButton->setEnabled(false);
    m_cancelButton->setEnabled(false);
    setStatus(QStringLiteral("Updater_Cancelling"), QStringLiteral("正在取消并清理临时文件..."));
    if (m_exitTimer)
        return;
    m_exitTimer = new QTimer(this);
    m_exitTimer->setInterval(m_timings.issueExitPollMs);
    connect(m_exitTimer, &QTimer::timeout, this, [this] {
        if (!m_backend->waitForFinished(0))
            return;
        m_exitTimer->stop();
        m_exitTimer->deleteLater();
        m_exitTimer = nullptr;
        partialDownloadCleanup();
        emit cancelRequested();
    });
    m_exitTimer->start();
}

void DownloadProgressPage::partialDownloadCleanup()
{
    const bool coreIncomplete = m_job.coreState() == CoreState::Syncing && m_backend->isRunning();
    if (!coreIncomplete && !m_paused)
        return;
    qDebug().noquote() << QStringLiteral("[部分下载清理] 退出前清理未完成的下载")
                       << QStringLiteral("coreIncomplete=%1").arg(coreIncomplete ? 1 : 0)
                       << QStringLiteral("paused=%1").arg(m_paused ? 1 : 0);
    m_backend->setPaused(false);
    m_backend->cancel();
    const QStringList temporaryFiles = m_manager ? m_manager->activeTemporaryFiles() : QStringList();
    if (m_manager)
        m_manager->cancelAll();
    if (!m_backend->waitForFinished(m_timings.closeWaitMs))
        qWarning().noquote() << QStringLiteral("[部分下载清理] 等待核心软件同步线程超时，仍尝试清理。");
    if (!m_installFolder.isEmpty()) {
        if (QDir::isAbsolutePath(m_installFolder)) {
            const QString staging = m_installFolder + QStringLiteral("/.update/staging");
            // Another sync of the same folder (a second wizard is refused the lock and
            // lands here with its packs paused) is still using that staging folder.
            InstallationLock lock;
            QString lockError;
            if (QFileInfo(staging).isDir()
                && lock.tryLock(m_installFolder + QStringLiteral("/.update/sync.lock"), &lockError)
                       == InstallationLock::Result::Busy) {
                qWarning().noquote() << QStringLiteral("[部分下载清理] 安装目录正被另一个同步使用，跳过暂存目录清理：")
                                     << QDir::toNativeSeparators(m_installFolder);
            } else if (QFileInfo(staging).isDir()) {
                QDir(staging).removeRecursively();
                qDebug().noquote() << QStringLiteral("[部分下载清理] 核心软件暂存目录清理完成：")
                                   << QDir::toNativeSeparators(staging)
                                   << QStringLiteral("仍存在=%1").arg(QFileInfo::exists(staging) ? 1 : 0);
            }
        } else {
            qWarning().noquote() << QStringLiteral("[部分下载清理] 安装目录不是绝对路径，跳过暂存目录清理：")
                                 << m_installFolder;
        }
    }
    for (const QString &path : temporaryFiles) {
        if (path.isEmpty() || !QFileInfo::exists(path))
            continue;
        if (QFile::remove(path))
            qDebug().noquote() << QStringLiteral("[部分下载清理] 已删除资源包临时文件：") << path;
        else
            qWarning().noquote() << QStringLiteral("[部分下载清理] 资源包临时文件删除失败：")
                                 << QDir::toNativeSeparators(path);
    }
    m_paused = false;
}

QString DownloadProgressPage::packFailureReason() const
{
    for (const QString &url : m_job.packUrls()) {
        const PackStatus status = m_job.pack(url);
        if (status.state == PackState::Failed)
            return failureReason(status.failureKind, status.failure);
    }
    return QString();
}

void DownloadProgressPage::showPackFailure()
{
    setStatus(QStringLiteral("Widget_DownloadFailedStatus"), QStringLiteral("●  下载失败：%1"), packFailureReason());
}
