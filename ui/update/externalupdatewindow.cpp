/*
 * Shows a manifest update in a frameless window and lets the user pause, cancel or leave it. The
 * backend does the work and reports by signals, which set the stage rows, status line, progress
 * and estimate. Pausing and cancelling both ask the backend to cancel, and its failure signal then
 * settles the matter: m_pausing and m_cancelling tell onFailed whether to offer resuming, quit or
 * show an error. A finished update starts the product after a delay. Every exit this class makes
 * itself goes through exitApplication.
 */
#include "ui/update/externalupdatewindow.h"

#include "app/enginemessages.h"
#include "app/languageutilities.h"
#include "app/productprofile.h"
#include "ui/elidedlabel.h"
#include "ui/failurereason.h"
#include "ui/roundedwindowshape.h"
#include "ui/textfitbutton.h"
#include "ui/update/downloadissueprompt.h"
#include "ui/update/productlaunch.h"
#include "ui/update/roundedupdatebackground.h"
#include "ui/update/updatestageindicator.h"
#include "ui/update/updatestatustext.h"
#include "ui/update/updatewindowfont.h"
#include "ui/wizard/brandlogowidget.h"
#include "ui/wizard/helpqrcodehoverfilter.h"
#include "update/manifestupdatebackend.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const int kWindowWidth = 1136;
const int kWindowHeight = 780;

QString translated(const char *key, const QString &defaultText)
{
    return LanguageUtilities::instance()->text(QLatin1String(key), defaultText);
}

QLabel *makeLabel(const QString &text, int pixelSize, int weight, const QString &colour, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setFont(updateWindowFont(pixelSize, weight));
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colour));
    return label;
}

QFrame *makeSeparator(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: #d9dee8; border: none;"));
    return line;
}

struct StageRowTitle
{
    const char *key;
    const char *defaultText;
};

// Row order is phase order: the index here is the number setStage compares with the backend's
// phase, so rows cannot be moved alone.
const StageRowTitle kStageTitles[3] = {
    {"Updater_CheckPackage", "检测更新包"},
    {"Updater_UpdateSoftware", "更新软件中"},
    {"Updater_Complete", "更新完成"},
};

} // namespace

ExternalUpdateWindow::ExternalUpdateWindow(const ManifestUpdateParameters &parameters, QWidget *parent,
                                           bool autoStart)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
    , m_parameters(parameters)
    , m_backend(new ManifestUpdateBackend(this))
    , m_exitHandler([](int exitCode) { QCoreApplication::exit(exitCode); })
{
    setAttribute(Qt::WA_TranslucentBackground);
    RoundedWindowShape::install(this, 16);
    setFixedSize(kWindowWidth, kWindowHeight);
    setWindowIcon(QIcon(ProductProfile::brandingIcon()));
    setWindowTitle(translated("Updater_WindowTitle", QStringLiteral("%1 软件更新"))
                       .arg(ProductProfile::productDisplayName()));
    // Must precede setStage and the connections below, which use the widgets it creates.
    buildLayout();
    setStage(0);

    connect(m_pauseButton, &QPushButton::clicked, this, &ExternalUpdateWindow::onPauseClicked);
    connect(m_cancelButton, &QPushButton::clicked, this, &ExternalUpdateWindow::onCancelClicked);
    connect(m_backend, &ManifestUpdateBackend::phaseChanged, this, &ExternalUpdateWindow::setStage);
    connect(m_backend, &ManifestUpdateBackend::statusChanged, this,
            [this](const QString &text) { m_statusLabel->setFullText(displayStatus(text)); });
    connect(m_backend, &ManifestUpdateBackend::progressChanged, this, &ExternalUpdateWindow::onProgress);
    connect(m_backend, &ManifestUpdateBackend::selfUpdateLaunched, this, [this] { exitApplication(0); });
    connect(m_backend, &ManifestUpdateBackend::downloadIssue, this, &ExternalUpdateWindow::onDownloadIssue);
    connect(m_backend, &ManifestUpdateBackend::finished, this, &ExternalUpdateWindow::onFinished);
    connect(m_backend, &ManifestUpdateBackend::failedWithKind, this, &ExternalUpdateWindow::onFailed);

    // Queued, so the update begins once the event loop runs and the constructor has returned to
    // its caller. With autoStart false, nothing here starts it.
    if (autoStart)
        QTimer::singleShot(0, this, &ExternalUpdateWindow::startUpdate);
}

// Creates the widgets that the slots later write to. The background has a fixed geometry because
// the window itself has no layout; everything but the two title-bar buttons sits in its column.
void ExternalUpdateWindow::buildLayout()
{
    auto *background = new RoundedUpdateBackground(this);
    background->setObjectName(QStringLiteral("externalUpdateBackground"));
    background->setGeometry(0, 0, kWindowWidth, kWindowHeight);

    auto *column = new QVBoxLayout(background);
    column->setContentsMargins(58, 32, 58, 42);
    column->setSpacing(0);

    auto *logo = new BrandLogoWidget(background);
    logo->setFixedSize(250, 68);
    column->addWidget(logo, 0, Qt::AlignLeft);
    column->addSpacing(18);

    QLabel *heading = makeLabel(translated("Updater_Title", QStringLiteral("正在更新软件中")), 39, QFont::Bold,
                                QStringLiteral("#2d2f33"), background);
    heading->setObjectName(QStringLiteral("externalUpdateHeading"));
    column->addWidget(heading);
    column->addSpacing(39);
    column->addWidget(buildCard());

    // Two lines at most, so a long failure reason still leaves the buttons their place.
    m_statusLabel = new ElidedLabel(background, 2);
    m_statusLabel->setFont(updateWindowFont(12, QFont::Normal));
    m_statusLabel->setStyleSheet(QStringLiteral("color: #6b7280; background: transparent;"));
    m_statusLabel->setObjectName(QStringLiteral("externalUpdateStatus"));
    m_statusLabel->setMinimumHeight(28);
    m_statusLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    column->addWidget(m_statusLabel);
    // Takes the spare height, which keeps the button row at the bottom when the status text
    // changes between one and two lines.
    column->addStretch(1);

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(0);
    auto *helpButton = new TextFitButton(translated("Widget_HelpFeedback", QStringLiteral("帮助与反馈")), background);
    helpButton->setObjectName(QStringLiteral("externalUpdateHelpButton"));
    helpButton->setMinimumWidth(230);
    helpButton->setFixedHeight(50);
    helpButton->setFont(updateWindowFont(15, QFont::DemiBold));
    helpButton->setCursor(Qt::PointingHandCursor);
    helpButton->setStyleSheet(QStringLiteral(
        "QPushButton { background: #f5f7fb; color: #20242b; border: none; border-radius: 25px; }"
        "QPushButton:hover { background: #edf0f5; }"));
    // The window is far wider than a wizard sidebar: cap the QR popup at a sidebar's width.
    helpButton->installEventFilter(new HelpQrCodeHoverFilter(helpButton, 232));
    buttons->addWidget(helpButton);
    buttons->addStretch(1);

    const QString buttonStyle = QStringLiteral(
        "QPushButton { background: #f5f7fb; color: %1; border: 1px solid #d9dee8; border-radius: 10px; }"
        "QPushButton:hover { background: #edf0f5; }"
        "QPushButton:pressed { background: #e2e7ef; }"
        "QPushButton:disabled { color: #a9b1bf; background: #f5f7fb; }");
    m_pauseButton = new TextFitButton(translated("Updater_Pause", QStringLiteral("暂停")), background);
    m_pauseButton->setObjectName(QStringLiteral("externalUpdatePauseButton"));
    m_pauseButton->setMinimumWidth(84);
    m_pauseButton->setFixedHeight(52);
    m_pauseButton->setFont(updateWindowFont(15, QFont::DemiBold));
    m_pauseButton->setCursor(Qt::PointingHandCursor);
    m_pauseButton->setStyleSheet(buttonStyle.arg(QStringLiteral("#20242b")));
    buttons->addWidget(m_pauseButton);
    buttons->addSpacing(16);
    m_cancelButton = new TextFitButton(translated("Updater_Cancel", QStringLiteral("取消更新")), background);
    m_cancelButton->setObjectName(QStringLiteral("externalUpdateCancelButton"));
    m_cancelButton->setMinimumWidth(112);
    m_cancelButton->setFixedHeight(52);
    m_cancelButton->setFont(updateWindowFont(15, QFont::DemiBold));
    m_cancelButton->setCursor(Qt::PointingHandCursor);
    m_cancelButton->setStyleSheet(buttonStyle.arg(QStringLiteral("#a3232c")));
    buttons->addWidget(m_cancelButton);
    column->addLayout(buttons);

    // The two title-bar buttons float over the body's top right corner.
    const QString titleButtonStyle = QStringLiteral(
        "QPushButton { background: transparent; color: #11151b; border: none; }"
        "QPushButton:hover { background: %1; color: %2; }"
        "QPushButton:pressed { background: %3; color: %2; }");
    auto *minimizeButton = new QPushButton(QStringLiteral("\u2212"), background);
    minimizeButton->setObjectName(QStringLiteral("externalUpdateMinimizeButton"));
    // Placed by hand, outside the column: this one covers x 1066 to 1091 and the close button 1096
    // to 1121, leaving 5 pixels between them and 15 to the window's edge.
    minimizeButton->setGeometry(kWindowWidth - 70, 8, 25, 24);
    minimizeButton->setFlat(true);
    minimizeButton->setFont(updateWindowFont(15, QFont::Normal));
    minimizeButton->setStyleSheet(
        titleButtonStyle.arg(QStringLiteral("#edf0f5"), QStringLiteral("#11151b"), QStringLiteral("#e2e7ef")));
    auto *closeButton = new QPushButton(QStringLiteral("\u00d7"), background);
    closeButton->setObjectName(QStringLiteral("externalUpdateCloseButton"));
    closeButton->setGeometry(kWindowWidth - 40, 8, 25, 24);
    closeButton->setFlat(true);
    closeButton->setFont(updateWindowFont(15, QFont::Normal));
    closeButton->setStyleSheet(
        titleButtonStyle.arg(QStringLiteral("#e81123"), QStringLiteral("white"), QStringLiteral("#c50f1f")));
    minimizeButton->raise();
    closeButton->raise();
    connect(minimizeButton, &QPushButton::clicked, this, &QWidget::showMinimized);
    // Goes through closeEvent, so the button cancels a running update before the window may go.
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);
}

// Returns a card with no parent; adding it to the column in buildLayout gives it one. Of its 430
// pixels, borders, header and three rows with separators take 2 + 142 + 3 * 77 = 375, and the
// final stretch gets the other 55.
QWidget *ExternalUpdateWindow::buildCard()
{
    auto *card = new QFrame;
    card->setObjectName(QStringLiteral("externalUpdateCard"));
    card->setFixedHeight(430);
    card->setStyleSheet(QStringLiteral(
        "QFrame#externalUpdateCard { background: white; border: 1px solid #8fa0bd; border-radius: 14px; }"));
    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(1, 1, 1, 1);
    cardLayout->setSpacing(0);

    auto *header = new QWidget(card);
    header->setFixedHeight(142);
    auto *headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(28, 23, 28, 20);
    headerLayout->setSpacing(5);
    auto *titleLine = new QHBoxLayout;
    titleLine->setContentsMargins(0, 0, 0, 0);
    QLabel *updating = makeLabel(translated("Updater_UpdatingProduct", QStringLiteral("正在更新 %1"))
                                     .arg(ProductProfile::productDisplayName()),
                                 16, QFont::DemiBold, QStringLiteral("#111827"), header);
    updating->setObjectName(QStringLiteral("externalUpdateProductLine"));
    titleLine->addWidget(updating);
    titleLine->addStretch(1);
    m_percentLabel = makeLabel(QStringLiteral("0%"), 25, QFont::Bold, QStringLiteral("#0d45c0"), header);
    m_percentLabel->setObjectName(QStringLiteral("externalUpdatePercent"));
    titleLine->addWidget(m_percentLabel);
    headerLayout->addLayout(titleLine);
    m_estimateLabel = makeLabel(translated("Updater_EstimateChecking", QStringLiteral("正在估算剩余时间")), 12,
                                QFont::Normal, QStringLiteral("#5070aa"), header);
    m_estimateLabel->setObjectName(QStringLiteral("externalUpdateEstimate"));
    headerLayout->addWidget(m_estimateLabel);
    m_progressBar = new QProgressBar(header);
    m_progressBar->setObjectName(QStringLiteral("externalUpdateProgress"));
    m_progressBar->setRange(0, 100);
    m_progressBar->setValue(0);
    m_progressBar->setTextVisible(false);
    m_progressBar->setFixedHeight(11);
    m_progressBar->setStyleSheet(QStringLiteral(
        "QProgressBar { background: #e7ebf2; border: none; border-radius: 5px; }"
        "QProgressBar::chunk { background: #174bd1; border-radius: 5px; }"));
    headerLayout->addWidget(m_progressBar);
    cardLayout->addWidget(header);

    for (int row = 0; row < 3; ++row) {
        cardLayout->addWidget(makeSeparator(card));
        auto *rowWidget = new QWidget(card);
        rowWidget->setFixedHeight(76);
        auto *rowLayout = new QHBoxLayout(rowWidget);
        rowLayout->setContentsMargins(27, 0, 27, 0);
        rowLayout->setSpacing(16);
        m_stageIndicators[row] = new UpdateStageIndicator(rowWidget);
        m_stageIndicators[row]->setObjectName(QStringLiteral("externalUpdateStageIndicator%1").arg(row));
        rowLayout->addWidget(m_stageIndicators[row]);
        auto *texts = new QVBoxLayout;
        texts->setContentsMargins(0, 0, 0, 0);
        texts->setSpacing(2);
        texts->addStretch(1);
        QLabel *title = makeLabel(translated(kStageTitles[row].key, QString::fromUtf8(kStageTitles[row].defaultText)),
                                  15, 57, QStringLiteral("#20242b"), rowWidget);
        title->setObjectName(QStringLiteral("externalUpdateStageTitle%1").arg(row));
        texts->addWidget(title);
        m_stageStateLabels[row] = makeLabel(QString(), 11, QFont::Normal, QStringLiteral("#7c8799"), rowWidget);
        m_stageStateLabels[row]->setObjectName(QStringLiteral("externalUpdateStageState%1").arg(row));
        texts->addWidget(m_stageStateLabels[row]);
        texts->addStretch(1);
        rowLayout->addLayout(texts, 1);
        cardLayout->addWidget(rowWidget);
    }
    cardLayout->addStretch(1);
    return card;
}

// Begins a run, both the first one and the one after a pause. Resuming is a fresh start of the
// backend with the same parameters, and the stage rows go back to the first.
void ExternalUpdateWindow::startUpdate()
{
    m_finished = false;
    m_cancelling = false;
    m_pauseButton->setEnabled(true);
    m_cancelButton->setEnabled(true);
    // Time spent paused must not count towards the estimate, so the clock starts over.
    m_elapsed.restart();
    setStage(0);
    m_backend->start(m_parameters);
}

// Only requests the stop. The outcome arrives as a failure signal, and onFailed finishes the job.
// With no run in progress it does nothing.
void ExternalUpdateWindow::stopUpdate(bool pause)
{
    if (!m_backend->isRunning())
        return;
    // Exactly one flag is set, and before cancel(), so onFailed finds it even if the signal comes
    // during that call. Closing the window while a pause is pending calls this again with false
    // and turns the pause into a cancel.
    m_pausing = pause;
    m_cancelling = !pause;
    // Both stay off until the result is in: onFailed turns them on again for a pause, and
    // showFailure turns on cancel alone.
    m_pauseButton->setEnabled(false);
    m_cancelButton->setEnabled(false);
    m_statusLabel->setFullText(pause ? translated("Updater_Pausing", QStringLiteral("正在暂停并清理临时文件..."))
                                 : translated("Updater_Cancelling", QStringLiteral("正在取消并清理临时文件...")));
    m_backend->cancel();
}

// One button for pause and resume. m_paused is set not by the click but by onFailed, once the
// backend has reported the stop, so a click resumes only after that.
void ExternalUpdateWindow::onPauseClicked()
{
    if (m_finished)
        return;
    if (m_paused) {
        m_paused = false;
        m_pausing = false;
        m_pauseButton->setText(translated("Updater_Pause", QStringLiteral("暂停")));
        startUpdate();
        return;
    }
    stopUpdate(true);
}

// After a pause or a failure there is no run to stop, so the click leaves at once with 0. This is
// how the button works as Exit once showFailure has renamed it.
void ExternalUpdateWindow::onCancelClicked()
{
    if (m_finished || m_paused || !m_backend->isRunning()) {
        exitApplication(0);
        return;
    }
    stopUpdate(false);
}

void ExternalUpdateWindow::closeEvent(QCloseEvent *event)
{
    // The close is refused while a run is active; the process ends later, when onFailed sees
    // m_cancelling. Accepting it here would take the window away before the cleanup was over.
    if (m_backend->isRunning()) {
        event->ignore();
        stopUpdate(false);
        return;
    }
    event->accept();
}

void ExternalUpdateWindow::onProgress(int percent)
{
    // Clamped once for bar, label and estimate alike: 130 shows as 100 in all three.
    percent = qBound(0, percent, 100);
    m_progressBar->setValue(percent);
    m_percentLabel->setText(QStringLiteral("%1%").arg(percent));
    updateEstimate(percent);
}

void ExternalUpdateWindow::updateEstimate(int percent)
{
    m_estimateLabel->setText(updateEstimateText(percent, m_elapsed.isValid() ? m_elapsed.elapsed() : -1));
}

QString ExternalUpdateWindow::displayStatus(const QString &backendText) const
{
    return displayUpdateStatus(backendText);
}

// Rows before phase are done, the row at phase is running and later ones wait: phase 1 gives done,
// running, waiting.
void ExternalUpdateWindow::setStage(int phase)
{
    const QString waiting = translated("Updater_Waiting", QStringLiteral("等待中"));
    const QString running = translated("Updater_InProgress", QStringLiteral("进行中"));
    const QString done = translated("Updater_Completed", QStringLiteral("已完成"));
    for (int row = 0; row < 3; ++row) {
        if (row < phase)
            setStageState(row, 2, done);
        else if (row == phase)
            setStageState(row, 1, running);
        else
            setStageState(row, 0, waiting);
    }
    // The last row names the end itself, so phase 2 turns it from running to done straight away.
    if (phase > 1)
        setStageState(2, 2, done);
}

// States are 0 waiting, 1 running, 2 done and 3 failed; only 1 gets the blue text. A row outside 0
// to 2 would index past the arrays and is ignored.
void ExternalUpdateWindow::setStageState(int row, int state, const QString &text)
{
    if (row < 0 || row > 2)
        return;
    m_stageIndicators[row]->setProperty("stageState", state);
    m_stageIndicators[row]->update();
    m_stageStateLabels[row]->setText(text);
    m_stageStateLabels[row]->setStyleSheet(
        QStringLiteral("color: %1; background: transparent;")
            .arg(state == 1 ? QStringLiteral("#0d45c0") : QStringLiteral("#7c8799")));
}

void ExternalUpdateWindow::onDownloadIssue(bool storageFailure)
{
    // Blocks in the prompt until the user answers. On exit the issue is not resolved with false:
    // the run is cancelled and ends in onFailed, like a click on cancel.
    if (showDownloadIssuePrompt(this, storageFailure))
        m_backend->resolveDownloadIssue(true);
    else
        stopUpdate(false);
}

// Sets bar and label itself, so they read 100 even if the last progress signal was lower. Both
// buttons go off, as there is nothing left to stop.
void ExternalUpdateWindow::onFinished()
{
    setStage(2);
    m_progressBar->setValue(100);
    m_percentLabel->setText(QStringLiteral("100%"));
    m_pauseButton->setEnabled(false);
    m_cancelButton->setEnabled(false);
    // launchDelayMs is how long the completed state stays on screen before the product is started.
    QTimer::singleShot(m_timings.launchDelayMs, this, &ExternalUpdateWindow::launchProductAndQuit);
}

void ExternalUpdateWindow::launchProductAndQuit()
{
    const bool started = startInstalledProduct(m_parameters, true);
    Q_UNUSED(started) // the process ends either way
    exitApplication(0);
}

// Stops the user asked for arrive here as failures too, so the order of the tests matters. A
// failed cleanup comes first: under the pause or cancel flag it would otherwise pass as a normal
// pause or a quiet exit.
void ExternalUpdateWindow::onFailed(ErrorKind kind, const QString &errorString)
{
    if (kind == ErrorKind::CleanupFailed) {
        m_cancelling = false;
        m_pausing = false;
        showFailure(kind, errorString);
        showCleanupFailedDialog(this);
        exitApplication(1);
        return;
    }
    if (m_pausing) {
        m_pausing = false;
        m_paused = true;
        m_pauseButton->setText(translated("Updater_Resume", QStringLiteral("继续")));
        m_pauseButton->setEnabled(true);
        m_cancelButton->setEnabled(true);
        m_statusLabel->setFullText(translated("Updater_Paused", QStringLiteral("更新已暂停")));
        return;
    }
    if (m_cancelling) {
        // The user wanted this, so it is no error: exit code 0 and no message.
        exitApplication(0);
        return;
    }
    showFailure(kind, errorString);
}

// Leaves the window open in its last state. m_finished makes pause ignore clicks and lets the
// cancel button, now labelled as exit, leave at once.
void ExternalUpdateWindow::showFailure(ErrorKind kind, const QString &errorString)
{
    m_finished = true;
    m_pauseButton->setEnabled(false);
    m_cancelButton->setEnabled(true);
    m_cancelButton->setText(translated("Updater_Exit", QStringLiteral("退出")));
    // The general sentence says the old files were restored, which a failed cleanup cannot
    // promise, so that kind has its own text.
    if (kind == ErrorKind::CleanupFailed)
        m_statusLabel->setFullText(translated(
            "DownloadIssue_Cleanup", QStringLiteral("无法完全清理更新暂存文件或恢复更新状态，请重新打开下载器或联系客服。")));
    else
        m_statusLabel->setFullText(translated("Updater_Failed", QStringLiteral("更新失败，已恢复更新前的软件文件：%1"))
                                       .arg(failureReason(kind, errorString)));
    // The row is taken from the bar, not from the phase: a failure at 64 marks row 0, one at 65
    // marks row 1.
    const int row = m_progressBar->value() >= 65 ? 1 : 0;
    setStageState(row, 3, translated("Updater_FailedShort", QStringLiteral("更新失败")));
}

// The default handler calls QCoreApplication::exit, which returns, so code after a call here still
// runs and callers must return themselves.
void ExternalUpdateWindow::exitApplication(int exitCode)
{
    m_exitHandler(exitCode);
}

// A frameless window has no title bar to drag, so the body does it: m_drag sees press, move and
// release first, and QWidget gets the events it turns down.
void ExternalUpdateWindow::mousePressEvent(QMouseEvent *event)
{
    if (!m_drag.press(this, event))
        QWidget::mousePressEvent(event);
}

void ExternalUpdateWindow::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_drag.move(this, event))
        QWidget::mouseMoveEvent(event);
}

void ExternalUpdateWindow::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_drag.release(event))
        QWidget::mouseReleaseEvent(event);
}
