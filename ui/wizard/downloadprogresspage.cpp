/*
 * Shows an install job while it downloads and installs, and passes the user's pause, back and
 * cancel on to it. The flow object holds the state: jobChanged makes render() redraw chips,
 * progress, task rows and buttons from it, while notices go through showNotice() to the status
 * line. When a download fails, the page asks whether to retry and sends the answer back to the
 * flow. Once the job is done, the cancel button becomes the one that starts the installed program
 * and then quits this application.
 */
#include "ui/wizard/downloadprogresspage.h"

#include "app/languageutilities.h"
#include "app/productprofile.h"
#include "ui/failurereason.h"
#include "ui/languagewidgets.h"
#include "ui/update/downloadissueprompt.h"
#include "ui/update/updatestatustext.h"
#include "ui/wizard/devicechips.h"
#include "ui/wizard/downloadtaskrow.h"

#include <QApplication>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>


namespace {
const QString kPauseKey = QStringLiteral("Widget_PauseDownload");
const QString kPauseText = QStringLiteral("暂停下载");
const QString kResumeKey = QStringLiteral("Widget_ResumeDownload");
const QString kResumeText = QStringLiteral("继续下载");

bool startDetached(const QString &executable)
{
    // The program's own folder becomes its working directory, not the one this process runs in.
    // Detached, it goes on running after this application quits.
    return QProcess::startDetached(executable, QStringList(), QFileInfo(executable).absolutePath());
}
} // namespace

DownloadProgressPage::DownloadProgressPage(InstallFlow *flow, QWidget *parent)
    : QWidget(parent)
    , m_flow(flow)
    , m_issuePrompt(&showDownloadIssuePrompt)
    , m_launcher(&startDetached)
{
    // Comes before render(), which writes to the widgets without checking them; its own button
    // connections in turn need m_flow, set above.
    buildLayout();
    connect(m_flow, &InstallFlow::jobChanged, this, &DownloadProgressPage::render);
    connect(m_flow, &InstallFlow::notice, this, &DownloadProgressPage::showNotice);
    connect(m_flow, &InstallFlow::completed, this, &DownloadProgressPage::downloadsCompleted);
    connect(m_flow, &InstallFlow::leftAfterIssue, this, &DownloadProgressPage::cancelRequested);
    connect(m_flow, &InstallFlow::downloadIssue, this, [this](bool storageFailure) {
        // The flow gets an answer in either case; with no prompt set it is false, meaning no
        // retry.
        const bool retry = m_issuePrompt ? m_issuePrompt(this, storageFailure) : false;
        m_flow->answerDownloadIssue(retry);
    });
    // Fills the page from the job as it stands now, without waiting for a first jobChanged.
    // render() leaves the status line alone, so that gets its first text separately.
    render();
    setStatus(QStringLiteral("Widget_KeepNetworkStatus"), QStringLiteral("●  请保持网络连接，不要关闭或退出下载器。"));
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
    // The 1 pixel margin keeps the children off the frame's border. Of the 404 pixels, margins,
    // chips, divider, gap, heading and progress strip take 2 + 116 + 1 + 8 + 34 + 55 = 216,
    // leaving 188 for the two task rows and the stretch.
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
    // Reserves room for the number, so the bar does not change length as 9% becomes 10%, as long
    // as the text fits in 55 pixels.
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
    // Goes straight to the flow; the button's text is not changed here but by render(), which
    // reads isPaused(). The cancel button goes through the page instead, because its meaning
    // depends on whether the job has finished.
    connect(m_pauseButton, &QPushButton::clicked, m_flow, &InstallFlow::togglePause);
    connect(m_cancelButton, &QPushButton::clicked, this, &DownloadProgressPage::onSecondButtonClicked);
}

void DownloadProgressPage::setStatus(const QString &key, const QString &text, const QVariant &arg)
{
    setStatusText(m_frame.status, key, text, arg);
}

void DownloadProgressPage::render()
{
    const QList<DeviceCatalogEntry> devices = m_flow->jobDevices();
    // render() runs on each job change, so the chips are rebuilt just when the device ids or their
    // order differ. The isEmpty() test covers the first call with no devices: two empty lists
    // compare equal, yet the row still needs its note.
    if (deviceIds(devices) != deviceIds(m_shownDevices) || m_chipRow->isEmpty()) {
        m_shownDevices = devices;
        ::rebuildDeviceChips(m_frame.mainPanel, m_chipRow, m_shownDevices);
    }
    const int value = m_flow->job().overallPercent();
    m_progressBar->setValue(value);
    m_percentLabel->setText(QStringLiteral("%1%").arg(value));
    renderTaskRows();

    if (m_flow->isPaused())
        setButtonText(m_pauseButton, kResumeKey, kResumeText);
    else
        setButtonText(m_pauseButton, kPauseKey, kPauseText);
    // Leaving blocks pausing even when the flow could pause, and further down it blocks a second
    // cancel in the same way.
    m_pauseButton->setEnabled(m_flow->canPause() && !m_flow->isLeaving());
    const bool complete = m_flow->isComplete();
    m_pauseButton->setVisible(!complete);
    if (complete) {
        // Done: the heading says so and "Open Program" becomes the one main button.
        setTranslatedText(m_frame.title, QStringLiteral("Widget_Step_Complete"), QStringLiteral("安装完成"));
        setButtonText(m_cancelButton, QStringLiteral("Widget_OpenProgram"), QStringLiteral("打开程序"));
        m_cancelButton->setEnabled(!m_flow->installedExecutable().isEmpty());
    } else {
        setTranslatedText(m_frame.title, QStringLiteral("Widget_DownloadTitle"), QStringLiteral("正在下载并安装"));
        setButtonText(m_cancelButton, QStringLiteral("Widget_CancelInstall"), QStringLiteral("取消安装"));
        m_cancelButton->setEnabled(!m_flow->isLeaving());
    }
    // Restyling is not free; only a change of state restyles.
    if (m_styledComplete != int(complete)) {
        m_styledComplete = int(complete);
        setBottomButtonPrimary(m_cancelButton, complete);
    }
    // Index 2 is the third step, the one this page was built for, and index 3 the completed step.
    // One of the two is active at a time, and stepNumbers must hold at least four entries.
    setStepActive(m_frame.stepNumbers[2], !complete);
    setStepActive(m_frame.stepNumbers[3], complete);
}

void DownloadProgressPage::renderTaskRows()
{
    const InstallJobState &job = m_flow->job();
    // A state not named here shows as waiting. Texts made up at run time, such as a failure reason
    // or a percentage, come with an empty key, since there is no fixed phrase to look up.
    const CoreState core = job.coreState();
    if (core == CoreState::AlreadyInstalled)
        m_coreRow->setState(TaskRowState::Complete, QStringLiteral("Widget_InstalledSkipDownload"),
                            QStringLiteral("已安装，跳过下载"));
    else if (core == CoreState::Failed)
        m_coreRow->setState(TaskRowState::Failed, QString(), failureReason(job.coreFailureKind(), job.coreFailure()));
    else if (core == CoreState::Done)
        m_coreRow->setState(TaskRowState::Complete, QStringLiteral("Widget_CoreSyncComplete"),
                            QStringLiteral("校验并同步完成"));
    else if (core == CoreState::Syncing)
        m_coreRow->setState(TaskRowState::Downloading, QString(), QStringLiteral("%1%"), job.corePercent());
    else
        m_coreRow->setState(TaskRowState::Waiting);

    // The order of these tests matters. An empty pack list means no download is needed unless
    // fetching the configuration failed, so that is asked first. A failure is reported before
    // completion, and the pause comes before extracting and downloading, because a started pack
    // still counts as started while paused.
    if (job.packUrls().isEmpty() && job.packConfigurationFailed())
        m_resourceRow->setState(TaskRowState::Failed, QStringLiteral("Widget_ResourceConfigNotDownloaded"),
                                QStringLiteral("资源包配置获取失败，未下载设备资源"));
    else if (job.packUrls().isEmpty())
        m_resourceRow->setState(TaskRowState::Complete, QStringLiteral("Widget_NoDownloadNeeded"),
                                QStringLiteral("无需下载"));
    else if (job.anyPackFailed()) {
        const PackStatus failed = m_flow->firstFailedPack();
        m_resourceRow->setState(TaskRowState::Failed, QString(), failureReason(failed.failureKind, failed.failure));
    } else if (job.packsFinished())
        m_resourceRow->setState(TaskRowState::Complete, QStringLiteral("Widget_DownloadComplete"),
                                QStringLiteral("下载完成"));
    else if (m_flow->isPaused() && job.anyPackStarted())
        m_resourceRow->setState(TaskRowState::Paused);
    else if (job.anyPackExtracting())
        m_resourceRow->setState(TaskRowState::Downloading, QStringLiteral("Widget_ExtractingResources"),
                                QStringLiteral("正在解压资源包..."));
    else if (job.anyPackStarted())
        m_resourceRow->setState(TaskRowState::Downloading, QStringLiteral("Widget_Downloading"),
                                QStringLiteral("下载中"));
    else
        m_resourceRow->setState(TaskRowState::Waiting);
}

void DownloadProgressPage::showNotice(InstallNotice notice, ErrorKind kind, const QString &detail)
{
    // Handled notices replace the status line and leave the rest of the page to render(). detail
    // is status text for CoreStatus and, together with kind, the failure for PackFailed and
    // CoreFailed; the other cases ignore both.
    switch (notice) {
    case InstallNotice::KeepNetwork:
        setStatus(QStringLiteral("Widget_KeepNetworkStatus"), QStringLiteral("●  请保持网络连接，不要关闭或退出下载器。"));
        break;
    case InstallNotice::ResourcesOnly:
        setStatus(QStringLiteral("Widget_DownloadingResourcesOnly"),
                  QStringLiteral("●  核心软件已安装，正在下载所选资源包。"));
        break;
    case InstallNotice::CoreSyncing:
        setStatus(QString(), QStringLiteral("●  正在根据服务器文件清单校验并同步软件。"));
        break;
    case InstallNotice::CoreStatus:
        // Shown in the user's language, as the update windows show it.
        setStatus(QString(), QStringLiteral("●  %1"), displayUpdateStatus(detail));
        break;
    case InstallNotice::PackFailed:
        setStatus(QStringLiteral("Widget_DownloadFailedStatus"), QStringLiteral("●  下载失败：%1"),
                  failureReason(kind, detail));
        break;
    case InstallNotice::CoreFailed:
        setStatus(QStringLiteral("Widget_CoreSyncFailedStatus"), QStringLiteral("●  软件清单同步失败：%1"),
                  failureReason(kind, detail));
        break;
    case InstallNotice::CleanupFailed:
        // The one notice that also opens a dialog. The status line is set after the call, so the
        // message remains on the page.
        showCleanupFailedDialog(this);
        setStatus(QStringLiteral("DownloadIssue_Cleanup"),
                  QStringLiteral("无法完全清理更新暂存文件或恢复更新状态，请重新打开下载器或联系客服。"));
        break;
    case InstallNotice::Paused:
        setStatus(QStringLiteral("Widget_DownloadPaused"), QStringLiteral("●  下载已暂停，临时文件已保留。"));
        break;
    case InstallNotice::Resumed:
        setStatus(QStringLiteral("Widget_DownloadResumed"), QStringLiteral("●  下载已继续，请保持网络连接。"));
        break;
    case InstallNotice::Cancelling:
        setStatus(QStringLiteral("Updater_Cancelling"), QStringLiteral("正在取消并清理临时文件..."));
        break;
    case InstallNotice::Complete:
        // Core software that was already installed is announced as such, not as checked and synced
        // by this job.
        if (m_flow->coreWasInstalled())
            setStatus(QStringLiteral("Widget_OpenInstalledProgram"),
                      QStringLiteral("●  核心软件已安装，点击打开程序即可运行。"));
        else
            setStatus(QStringLiteral("Widget_CoreSyncCompleteOpen"),
                      QStringLiteral("●  软件文件校验与同步完成，可打开程序。"));
        break;
    default:
        // What the confirmation page shows.
        break;
    }
}

int DownloadProgressPage::progressValue() const
{
    // Read back from the widget, so it is the value of the last render(), which the job may since
    // have passed.
    return m_progressBar->value();
}

QString DownloadProgressPage::percentText() const
{
    return m_percentLabel->text();
}

void DownloadProgressPage::onPreviousClicked()
{
    // The flow leaves the job before listeners hear of it, so a page switch made in response finds
    // the flow already told.
    m_flow->leaveJob();
    emit backRequested();
}

void DownloadProgressPage::onSecondButtonClicked()
{
    // One button with two meanings: until the job is finished a click cancels it, and afterwards
    // it opens the program.
    if (!m_flow->job().finished()) {
        m_flow->cancelJob();
        emit cancelRequested();
        return;
    }
    const QString executable = m_flow->installedExecutable();
    if (executable.isEmpty())
        return;
    if (m_launcher && m_launcher(executable)) {
        setStatus(QStringLiteral("Widget_CoreOpened"), QStringLiteral("●  已打开核心软件。"));
        // Queued for the next pass of the event loop, so this click handler returns before the
        // application quits. If the start fails, the page stays open and the button can be pressed
        // again.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    } else {
        setStatus(QStringLiteral("Widget_CoreOpenFailed"), QStringLiteral("●  无法打开核心软件，请检查安装路径。"));
    }
}
