/*
 * Runs an update through a backend the window owns and shows it as a status line, a percentage and
 * a bar. Backend signals feed the display until a success or failure arrives; onResult stores that
 * outcome, and showResultWhenStopped polls until the backend has stopped before acting on it. A
 * success then offers the finish button, which starts the product and exits, while a failure
 * normally shows a dialog and exits with code 1. m_resultPending and m_resultShown separate these
 * phases: progress is ignored from the first on, and closing is refused until the second.
 */
#include "ui/update/simplicityupdatewindow.h"

#include "app/enginemessages.h"
#include "app/languageutilities.h"
#include "app/statussentences.h"
#include "ui/languagewidgets.h"
#include "ui/roundedwindowshape.h"
#include "ui/textfitbutton.h"
#include "app/productprofile.h"
#include "ui/update/downloadissueprompt.h"
#include "ui/update/productlaunch.h"
#include "ui/update/windowmessagebox.h"
#include "ui/wizard/brandlogowidget.h"
#include "update/manifestupdatebackend.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

namespace {

QString rollbackStatus() { return StatusSentences::sentence(StatusSentences::Step::RollingBack); }

QString translated(const char *key, const QString &defaultText)
{
    return LanguageUtilities::instance()->text(QLatin1String(key), defaultText);
}

} // namespace

SimplicityUpdateWindow::SimplicityUpdateWindow(const ManifestUpdateParameters &parameters, QWidget *parent,
                                               bool autoStart)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
    , m_parameters(parameters)
    , m_backend(new ManifestUpdateBackend(this))
    , m_resultTimer(new QTimer(this))
    , m_exitHandler([](int exitCode) { QCoreApplication::exit(exitCode); })
{
    setObjectName(QStringLiteral("simplicityUpdateWindow"));
    // Leaves whatever paintEvent does not fill see-through, which is what makes the rounded
    // corners visible.
    setAttribute(Qt::WA_TranslucentBackground);
    RoundedWindowShape::install(this, 16);
    setFixedSize(460, 240);
    setWindowIcon(QIcon(ProductProfile::brandingIcon()));
    setWindowTitle(translated("Updater_WindowTitle", QStringLiteral("%1 软件更新"))
                       .arg(ProductProfile::productDisplayName()));
    setFont(uiFont(14, QFont::Normal));

    auto *logo = new BrandLogoWidget(this);
    logo->setGeometry(28, 24, 404, 42);
    logo->setFixedSize(404, 42);

    auto *releaseNote = new QLabel(translated("Simplicity_ReleaseNote", QStringLiteral("修复一些已知问题")), this);
    releaseNote->setObjectName(QStringLiteral("simplicityReleaseNote"));
    releaseNote->setGeometry(28, 74, 404, 20);
    releaseNote->setFont(uiFont(12, QFont::Normal));
    releaseNote->setStyleSheet(QStringLiteral("color: #6b7280; background: transparent;"));

    m_statusLabel = new QLabel(this);
    m_statusLabel->setObjectName(QStringLiteral("simplicityStatus"));
    // The size must be set before setFittedStatus runs below, because the fitting measures against
    // this label's rectangle.
    m_statusLabel->setGeometry(28, 99, 280, 38);
    m_statusLabel->setWordWrap(true);
    m_statusLabel->setStyleSheet(QStringLiteral("color: #20242b; background: transparent;"));
    setFittedStatus(translated("Simplicity_Updating", QStringLiteral("正在更新软件")));

    m_percentLabel = new QLabel(QStringLiteral("0%"), this);
    m_percentLabel->setObjectName(QStringLiteral("simplicityPercent"));
    m_percentLabel->setGeometry(334, 101, 98, 36);
    m_percentLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_percentLabel->setFont(uiFont(25, QFont::Bold));
    m_percentLabel->setStyleSheet(QStringLiteral("color: #0d45c0; background: transparent;"));

    m_progressBar = new QProgressBar(this);
    m_progressBar->setObjectName(QStringLiteral("simplicityProgress"));
    m_progressBar->setGeometry(28, 145, 404, 11);
    m_progressBar->setRange(0, 100);
    m_progressBar->setValue(0);
    m_progressBar->setTextVisible(false);
    m_progressBar->setAccessibleName(translated("Simplicity_Updating", QStringLiteral("正在更新软件")));
    m_progressBar->setStyleSheet(QStringLiteral(
        "QProgressBar { background: #e7ebf2; border: none; border-radius: 5px; }"
        "QProgressBar::chunk { background: #174bd1; border-radius: 5px; }"));

    m_finishButton = new TextFitButton(translated("Simplicity_Finish", QStringLiteral("完成")), this);
    m_finishButton->setObjectName(QStringLiteral("simplicityFinishButton"));
    m_finishButton->setFont(uiFont(14, 57));
    m_finishButton->setMinimumWidth(112);
    // A longer translation grows the button to the left; its right edge stays.
    const int finishWidth = m_finishButton->sizeHint().width();
    // 432 is the right end of the content column (28 + 404), so a button 150 wide starts at x 282.
    m_finishButton->setGeometry(432 - finishWidth, 178, finishWidth, 38);
    m_finishButton->setCursor(Qt::PointingHandCursor);
    m_finishButton->setStyleSheet(QStringLiteral(
        "QPushButton { background: #174bd1; color: white; border: none; border-radius: 9px; }"
        "QPushButton:hover { background: #0d3fbc; }"
        "QPushButton:pressed { background: #09349e; }"));
    m_finishButton->hide();

    m_resultTimer->setInterval(SimplicityUpdateWindowTimings().resultPollMs);
    connect(m_resultTimer, &QTimer::timeout, this, &SimplicityUpdateWindow::showResultWhenStopped);
    connect(m_finishButton, &QPushButton::clicked, this, &SimplicityUpdateWindow::onFinishClicked);
    connect(m_backend, &ManifestUpdateBackend::statusChanged, this, &SimplicityUpdateWindow::onStatus);
    connect(m_backend, &ManifestUpdateBackend::progressChanged, this, &SimplicityUpdateWindow::onProgress);
    // Success and failure both go through onResult, so neither is shown before the backend has
    // stopped.
    connect(m_backend, &ManifestUpdateBackend::finished, this,
            [this] { onResult(true, ErrorKind::None, QString()); });
    connect(m_backend, &ManifestUpdateBackend::failedWithKind, this,
            [this](ErrorKind kind, const QString &errorString) { onResult(false, kind, errorString); });
    connect(m_backend, &ManifestUpdateBackend::downloadIssue, this, &SimplicityUpdateWindow::onDownloadIssue);
    // A launched self-update ends the process at once with code 0, bypassing the result handling
    // and its wait.
    connect(m_backend, &ManifestUpdateBackend::selfUpdateLaunched, this, [this] { exitApplication(0); });

    // The zero timer delays the start until the event loop runs, so the creator can still connect
    // signals or change the timings after construction.
    if (autoStart)
        QTimer::singleShot(0, this, [this] { m_backend->start(m_parameters); });
}

void SimplicityUpdateWindow::setTimings(const SimplicityUpdateWindowTimings &timings)
{
    m_resultTimer->setInterval(timings.resultPollMs);
}

// Only the rollback sentence changes the status line; other backend texts are dropped. The match
// is on the whole string, so the backend must emit exactly what rollbackStatus returns.
void SimplicityUpdateWindow::onStatus(const QString &text)
{
    if (m_resultShown || text != rollbackStatus())
        return;
    setFittedStatus(translated("Updater_StatusRollingBack", QStringLiteral("更新失败，正在回滚")));
}

void SimplicityUpdateWindow::onProgress(int percent)
{
    if (m_resultPending || m_resultShown)
        return;
    // 100 is reserved for a confirmed success in showResultWhenStopped, so a reported 100 shows as
    // 99% and a negative value as 0%.
    percent = qBound(0, percent, 99);
    m_progressBar->setValue(percent);
    m_percentLabel->setText(QStringLiteral("%1%").arg(percent));
}

// Shrinks the font a pixel at a time until the wrapped text fits the label's height. From 16 px
// the last size tried is 12, which is kept even if the text is still too tall.
void SimplicityUpdateWindow::setFittedStatus(const QString &text)
{
    QFont font = uiFont(16, 57);
    const QRect area = m_statusLabel->contentsRect();
    // The 100000 px height keeps the measuring rectangle from limiting the text, so only the
    // label's width decides where it wraps.
    const auto heightOf = [&](const QFont &candidate) {
        return QFontMetrics(candidate)
            .boundingRect(QRect(0, 0, area.width(), 100000), Qt::TextWordWrap, text)
            .height();
    };
    while (font.pixelSize() >= 13 && heightOf(font) > area.height())
        font.setPixelSize(font.pixelSize() - 1);
    m_statusLabel->setFont(font);
    m_statusLabel->setText(text);
}

void SimplicityUpdateWindow::onResult(bool succeeded, ErrorKind kind, const QString &text)
{
    // The first outcome wins; a later signal cannot overwrite the stored result or start a second
    // round.
    if (m_resultPending || m_resultShown)
        return;
    m_resultPending = true;
    m_succeeded = succeeded;
    m_resultKind = kind;
    m_resultText = text;
    m_resultTimer->start();
    // An immediate check spares an already stopped backend the wait for the first timer tick.
    showResultWhenStopped();
}

void SimplicityUpdateWindow::showResultWhenStopped()
{
    // With a timeout of 0 this only asks whether the backend has finished and does not block the
    // interface; if it has not, the next tick asks again.
    if (!m_resultPending || !m_backend->waitForFinished(0))
        return;
    // The timer and flags are settled before any dialog opens, because a modal dialog runs its own
    // event loop, in which another tick could otherwise enter this method again.
    m_resultTimer->stop();
    m_resultPending = false;
    m_resultShown = true;

    // Checked before m_exitChosen, so a failed cleanup is reported and exits with 1 even when the
    // user had chosen to leave.
    if (m_resultKind == ErrorKind::CleanupFailed) {
        emit updateFailed(m_resultText);
        showCleanupFailedDialog(this);
        exitApplication(1);
        return;
    }
    // Leaving from the download prompt is the user's decision, so whatever result follows ends
    // quietly with code 0, without updateFailed or a failure box.
    if (m_exitChosen) {
        exitApplication(0);
        return;
    }
    if (m_succeeded) {
        m_progressBar->setValue(100);
        m_percentLabel->setText(QStringLiteral("100%"));
        setFittedStatus(translated("Updater_Complete", QStringLiteral("更新完成")));
        m_finishButton->show();
        return;
    }

    qCritical().noquote() << QStringLiteral("[简易更新] 更新失败：") + m_resultText;
    // Emitted before the box opens, so listeners hear of the failure without waiting for the user
    // to dismiss it.
    emit updateFailed(m_resultText);
    WindowMessageBox box(QMessageBox::Warning, translated("Updater_FailedShort", QStringLiteral("更新失败")),
                         translated("Simplicity_FailureNotice", QStringLiteral("软件更新失败，详细原因已写入日志文件，联系客服")),
                         this);
    // Closing the box ends the program: its one button says so, in the user's language.
    QPushButton *exitButton = box.addTextButton(translated("Updater_Exit", QStringLiteral("退出")), QMessageBox::AcceptRole);
    box.setDefaultButton(exitButton);
    // Escape and the box's close control count as this button, so every way out of the box leads
    // to the exit below.
    box.setEscapeButton(exitButton);
    box.exec();
    exitApplication(1);
}

void SimplicityUpdateWindow::onDownloadIssue(bool storageFailure)
{
    if (showDownloadIssuePrompt(this, storageFailure)) {
        m_backend->resolveDownloadIssue(true);
        return;
    }
    // Set before the backend is answered, so a result delivered during that call already finds the
    // choice recorded.
    m_exitChosen = true;
    m_backend->resolveDownloadIssue(false);
}

void SimplicityUpdateWindow::onFinishClicked()
{
    if (!m_resultShown || !m_succeeded)
        return;
    // Disabled before the launch so that a second click cannot start the product twice.
    m_finishButton->setEnabled(false);
    // The start is attempted even when the file is missing; the process ends either way.
    const bool started = startInstalledProduct(m_parameters, false);
    Q_UNUSED(started)
    exitApplication(0);
}

// Refuses to close while the update runs or its result is pending, so the window and the backend
// it owns are not closed halfway through an update.
void SimplicityUpdateWindow::closeEvent(QCloseEvent *event)
{
    if (m_resultShown && m_backend->waitForFinished(0))
        event->accept();
    else
        event->ignore();
}

// Draws the window's visible body; the radius of 16 matches the one given to RoundedWindowShape in
// the constructor.
void SimplicityUpdateWindow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(rect(), 16, 16);
}

// The default handler, QCoreApplication::exit, only asks the event loop to end and then returns,
// so code after a call still runs; that is why the branches in showResultWhenStopped return
// straight after it.
void SimplicityUpdateWindow::exitApplication(int exitCode)
{
    m_exitHandler(exitCode);
}

// A frameless window has no title bar to move it by, so m_drag sees the mouse events first; those
// it does not take go on to QWidget.
void SimplicityUpdateWindow::mousePressEvent(QMouseEvent *event)
{
    if (!m_drag.press(this, event))
        QWidget::mousePressEvent(event);
}

void SimplicityUpdateWindow::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_drag.move(this, event))
        QWidget::mouseMoveEvent(event);
}

void SimplicityUpdateWindow::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_drag.release(event))
        QWidget::mouseReleaseEvent(event);
}
