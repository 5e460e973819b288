/*
 * Drives SimplicityUpdateWindow in two ways: with autoStart it lets the backend run against the
 * fixture's local server, and without it the test emits the backend's signals by hand. The Window
 * helper records exit codes and updateFailed signals, so a test can check how a run ended without
 * the process quitting. Modal boxes are answered by a ModalBoxDriver, which has to exist before
 * the signal or event that opens the box. The fixture, the language and the captured critical
 * messages are reset before each test.
 */
#include "app/languageutilities.h"
#include "tests/support/widgettestmain.h"
#include "tests/ui/modalboxdriver.h"
#include "tests/ui/updatewindowfixture.h"
#include "ui/languagewidgets.h"
#include "ui/update/simplicityupdatewindow.h"
#include "ui/wizard/brandlogowidget.h"
#include "update/manifestupdatebackend.h"

#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// Upper limit for steps that wait on a real backend run; the hand-emitted signals need no such
// wait.
const int kRunTimeoutMs = 30000;

QStringList criticalMessages;
QtMessageHandler previousHandler = nullptr;

// Keeps critical messages for failureShowsBoxAndExitsOne and still passes each message on, so the
// test log stays complete.
void captureHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtCriticalMsg)
        criticalMessages << message;
    if (previousHandler)
        previousHandler(type, context, message);
}

// Holds a window together with what it reported. The window member must stay declared before
// failedSpy, which is built from its pointer. The exit handler captures this, so the object has to
// stay where it was constructed.
struct Window
{
    explicit Window(const ManifestUpdateParameters &parameters, bool autoStart = false)
        : window(std::make_unique<SimplicityUpdateWindow>(parameters, nullptr, autoStart))
        , failedSpy(window.get(), &SimplicityUpdateWindow::updateFailed)
    {
        window->setExitHandler([this](int code) { exitCodes << code; });
    }

    QLabel *label(const QString &name) const { return window->findChild<QLabel *>(name); }
    QString status() const { return label(QStringLiteral("simplicityStatus"))->text(); }
    int statusPixelSize() const { return label(QStringLiteral("simplicityStatus"))->font().pixelSize(); }
    QString percent() const { return label(QStringLiteral("simplicityPercent"))->text(); }
    int progress() const { return window->findChild<QProgressBar *>(QStringLiteral("simplicityProgress"))->value(); }
    QPushButton *finish() const { return window->findChild<QPushButton *>(QStringLiteral("simplicityFinishButton")); }
    // The backend is found as a child of the window, which lets a test emit its signals as if a
    // run had produced them.
    ManifestUpdateBackend *backend() const { return window->findChild<ManifestUpdateBackend *>(); }

    std::unique_ptr<SimplicityUpdateWindow> window;
    QSignalSpy failedSpy;
    QList<int> exitCodes;
};

// Whether text, word-wrapped at the given size, fits the status label.
bool fits(const QLabel *label, const QString &text, int pixelSize)
{
    // Uses the same weight, 57, that rollbackTextIsFitted expects of the label; another weight
    // would change the text widths and so the line breaks.
    QFont font = uiFont(pixelSize, 57);
    const QRect area = label->contentsRect();
    // The rectangle is as wide as the label but practically endless in height, so the text wraps
    // as in the label and its full height can be compared with the room there is.
    return QFontMetrics(font).boundingRect(QRect(0, 0, area.width(), 100000), Qt::TextWordWrap, text).height()
        <= area.height();
}

} // namespace

class SimplicityUpdateWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void layout();
    void progressStaysBelowHundredWhileRunning();
    void onlyTheRollbackStatusIsShown();
    void rollbackTextIsFitted_data();
    void rollbackTextIsFitted();
    void successWaitsForBackendThenFinishStartsProduct();
    void secondResultIsIgnored();
    void failureShowsBoxAndExitsOne();
    void refusesCloseWhileRunning();
    void exitChosenAtPromptQuitsQuietly();
    void cleanupFailureShowsNoticeAndExitsOne();
    void cleanupFailureAfterExitChosenStillExitsOne();
    void selfUpdateLaunchedQuits();
    void dragging();

private:
    std::unique_ptr<UpdateWindowFixture> m_fixture;
};

void SimplicityUpdateWindowTest::initTestCase() { previousHandler = qInstallMessageHandler(captureHandler); }

// Later tests switch to German or English, one of them with translations from a temporary folder,
// so translations and language are set again here; the Chinese literals in the tests depend on it.
// A new fixture also drops server responses that an earlier test replaced.
void SimplicityUpdateWindowTest::init()
{
    criticalMessages.clear();
    LanguageUtilities::instance()->loadTranslations();
    LanguageUtilities::instance()->setCurrentLanguage(QStringLiteral("zh_CN"));
    m_fixture = std::make_unique<UpdateWindowFixture>();
    QString error;
    QVERIFY2(m_fixture->start(&error), qPrintable(error));
    // The release has to be published before a window with autoStart runs, or its backend would
    // have no update to fetch.
    m_fixture->publish(m_fixture->release());
}

void SimplicityUpdateWindowTest::layout()
{
    Window w(m_fixture->parameters(true));
    SimplicityUpdateWindow &window = *w.window;
    QCOMPARE(window.objectName(), QStringLiteral("simplicityUpdateWindow"));
    QCOMPARE(window.size(), QSize(460, 240));
    // Equal minimum and maximum sizes are what keep the window from being resized.
    QCOMPARE(window.minimumSize(), window.maximumSize());
    QVERIFY(window.windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(window.testAttribute(Qt::WA_TranslucentBackground));
    QCOMPARE(window.windowTitle(), QStringLiteral("Tandrel Loom 软件更新"));
    QCOMPARE(window.font().pixelSize(), 14);

    const struct
    {
        const char *name;
        QRect geometry;
    } elements[] = {
        {"productBrandWidget", QRect(28, 24, 404, 42)},
        {"simplicityReleaseNote", QRect(28, 74, 404, 20)},
        {"simplicityStatus", QRect(28, 99, 280, 38)},
        {"simplicityPercent", QRect(334, 101, 98, 36)},
        {"simplicityProgress", QRect(28, 145, 404, 11)},
        {"simplicityFinishButton", QRect(320, 178, 112, 38)},
    };
    for (const auto &element : elements) {
        QWidget *widget = window.findChild<QWidget *>(QLatin1String(element.name));
        QVERIFY2(widget, element.name);
        QCOMPARE(widget->geometry(), element.geometry);
    }
    QVERIFY(qobject_cast<BrandLogoWidget *>(window.findChild<QWidget *>(QStringLiteral("productBrandWidget"))));
    QCOMPARE(w.label(QStringLiteral("simplicityReleaseNote"))->text(), QStringLiteral("修复一些已知问题"));
    QCOMPARE(w.status(), QStringLiteral("正在更新软件"));
    QCOMPARE(w.statusPixelSize(), 16);
    QCOMPARE(w.percent(), QStringLiteral("0%"));
    QCOMPARE(w.label(QStringLiteral("simplicityPercent"))->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    QCOMPARE(window.findChild<QProgressBar *>(QStringLiteral("simplicityProgress"))->accessibleName(),
             QStringLiteral("正在更新软件"));
    QCOMPARE(w.finish()->text(), QStringLiteral("完成"));
    // A child of a hidden window is never visible, so the window must be shown first; otherwise
    // the check on the finish button would pass for the wrong reason.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(!w.finish()->isVisible());
}

// The percentage is clamped to 0 to 99 until a result arrives: 100 shows as 99% and -1 as 0%.
// Within that range the newest value wins, even a lower one, as 42 after 99 shows.
void SimplicityUpdateWindowTest::progressStaysBelowHundredWhileRunning()
{
    Window w(m_fixture->parameters(true));
    emit w.backend()->progressChanged(100);
    QCOMPARE(w.percent(), QStringLiteral("99%"));
    QCOMPARE(w.progress(), 99);
    emit w.backend()->progressChanged(42);
    QCOMPARE(w.percent(), QStringLiteral("42%"));
    emit w.backend()->progressChanged(-1);
    QCOMPARE(w.percent(), QStringLiteral("0%"));
}

// Other backend statuses, even one that reports completion, leave the label at its starting text.
// The rollback status replaces it, without the prefix the backend puts in front.
void SimplicityUpdateWindowTest::onlyTheRollbackStatusIsShown()
{
    Window w(m_fixture->parameters(true));
    for (const QString &text : {QStringLiteral("当前状态: 正在下载更新文件"), QStringLiteral("当前状态: 更新完成"),
                                QStringLiteral("当前状态: 正在校验本地文件 1/2"), QStringLiteral("anything")}) {
        emit w.backend()->statusChanged(text);
        QCOMPARE(w.status(), QStringLiteral("正在更新软件"));
    }
    emit w.backend()->statusChanged(QStringLiteral("当前状态: 更新失败，正在回滚"));
    QCOMPARE(w.status(), QStringLiteral("更新失败，正在回滚"));
}

void SimplicityUpdateWindowTest::rollbackTextIsFitted_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("pixelSize"); // 0: somewhere between 12 and 16
    QTest::newRow("short") << QStringLiteral("Rollback") << 16;
    QTest::newRow("medium") << QStringLiteral("Update fehlgeschlagen, Rücknahme läuft")
                            << 0;
    QTest::newRow("too long for any size")
        << QStringLiteral("Aktualisierungsfehlschlag: sämtliche Installationsänderungen werden jetzt vollständig "
                          "rückgängig gemacht, bitte warten Sie, bis die Wiederherstellung abgeschlossen ist")
        << 12;
}

void SimplicityUpdateWindowTest::rollbackTextIsFitted()
{
    QFETCH(QString, text);
    QFETCH(int, pixelSize);
    QTemporaryDir translations;
    QVERIFY(translations.isValid());
    // The text goes into the JSON without escaping, so a data row must not contain quotes or
    // backslashes.
    QVERIFY(writeFile(translations.filePath(QStringLiteral("de.json")),
                      QStringLiteral("{\"Updater_StatusRollingBack\": \"%1\"}").arg(text).toUtf8()));
    LanguageUtilities::instance()->loadTranslationsFrom(translations.path());
    LanguageUtilities::instance()->setCurrentLanguage(QStringLiteral("de"));
    // Makes sure the temporary file was really taken up; otherwise the texts below would be
    // measured in another language.
    QCOMPARE(LanguageUtilities::instance()->currentLanguage(), QStringLiteral("de"));

    Window w(m_fixture->parameters(true));
    // The backend's status is still the Chinese one, while the label shows the German text: the
    // label's words come from the translations, not from the signal.
    emit w.backend()->statusChanged(QStringLiteral("当前状态: 更新失败，正在回滚"));
    QCOMPARE(w.status(), text);
    const int chosen = w.statusPixelSize();
    QCOMPARE(w.label(QStringLiteral("simplicityStatus"))->font().weight(), 57);
    if (pixelSize != 0)
        QCOMPARE(chosen, pixelSize);
    else
        QVERIFY2(chosen > 12 && chosen < 16, qPrintable(QString::number(chosen)));
    // The largest size that fits, and 12 when none does.
    const QLabel *label = w.label(QStringLiteral("simplicityStatus"));
    // With 14 chosen, the text must fit at 14 and must not fit at 15. At 12 the first check is
    // skipped, because a text too long for any size may overflow there; at 16 the second is
    // skipped, because the window goes no larger.
    if (chosen > 12)
        QVERIFY(fits(label, text, chosen));
    if (chosen < 16)
        QVERIFY(!fits(label, text, chosen + 1));
}

void SimplicityUpdateWindowTest::successWaitsForBackendThenFinishStartsProduct()
{
    Window w(m_fixture->parameters(true), true);
    w.window->show();
    QTRY_VERIFY_WITH_TIMEOUT(w.finish()->isVisible(), kRunTimeoutMs);
    // A wait of zero succeeds only if the backend has already stopped, so this proves the button
    // did not appear before the run was over.
    QVERIFY(w.backend()->waitForFinished(0));
    QCOMPARE(w.percent(), QStringLiteral("100%"));
    QCOMPARE(w.progress(), 100);
    QCOMPARE(w.status(), QStringLiteral("更新完成"));
    QCOMPARE(w.failedSpy.count(), 0);
    QCOMPARE(w.exitCodes, QList<int>());
    // The process stays until the user finishes.
    QTest::qWait(200);
    QCOMPARE(w.exitCodes, QList<int>());

    QTest::mouseClick(w.finish(), Qt::LeftButton);
    // Disabling the button on the first click keeps a second click from starting the product
    // again.
    QVERIFY(!w.finish()->isEnabled());
    // The exit code is there as soon as the click returns, but the product is a separate process,
    // so its marker has to be waited for.
    QCOMPARE(w.exitCodes, QList<int>{0});
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(m_fixture->markerPath()).size() > 0, 10000);
    QCOMPARE(m_fixture->productRanIn(), QDir(m_fixture->installDirectory()).absolutePath());
    // Once shown, the window may close.
    QVERIFY(w.window->close());
}

// The first result decides. One block sends a failure and more progress after a success, the other
// a success and another failure after a failure; neither may change the window, the exit codes or
// the number of boxes. Each block has its own window and driver, so nothing carries over.
void SimplicityUpdateWindowTest::secondResultIsIgnored()
{
    {
        Window w(m_fixture->parameters(true));
        w.window->show();
        emit w.backend()->finished(QStringLiteral("2.0.0"), true);
        QVERIFY(w.finish()->isVisible());
        // Expected to stay idle. If a box did open, the driver would record it and the count below
        // would fail.
        ModalBoxDriver driver(QStringLiteral("OK"));
        emit w.backend()->failedWithKind(ErrorKind::Verification, QStringLiteral("late failure"));
        emit w.backend()->progressChanged(30);
        // Gives a box that opens with a delay the time to appear before the driver is asked what
        // it saw.
        QTest::qWait(150);
        QCOMPARE(driver.seen.size(), 0);
        QCOMPARE(w.failedSpy.count(), 0);
        QCOMPARE(w.percent(), QStringLiteral("100%"));
        QCOMPARE(w.exitCodes, QList<int>());
    }
    {
        Window w(m_fixture->parameters(true));
        w.window->show();
        ModalBoxDriver driver(QString(), 1, Qt::Key_Return);
        emit w.backend()->failedWithKind(ErrorKind::Verification, QStringLiteral("first failure"));
        // The code is checked right after the signal: the box was opened, answered and closed
        // before emit returned.
        QCOMPARE(w.exitCodes, QList<int>{1});
        emit w.backend()->finished(QStringLiteral("2.0.0"), true);
        emit w.backend()->failedWithKind(ErrorKind::Verification, QStringLiteral("second failure"));
        QVERIFY(!w.finish()->isVisible());
        QCOMPARE(w.failedSpy.count(), 1);
        QCOMPARE(w.exitCodes, QList<int>{1});
        QCOMPARE(driver.seen.size(), 1);
    }
}

void SimplicityUpdateWindowTest::failureShowsBoxAndExitsOne()
{
    // Without a manifest the run fails at its start, so the box comes from a real backend failure
    // and not from a hand-made signal.
    m_fixture->server().setResponse(QStringLiteral("/manifest.json"), TestResponse::error(404));
    LanguageUtilities::instance()->setCurrentLanguage(QStringLiteral("en"));
    Window w(m_fixture->parameters(true), true);
    w.window->show();
    ModalBoxDriver driver(QString(), 1, Qt::Key_Return);
    bool backendStoppedWhenShown = false;
    // Looks at the backend while the box is still open. Checking only after the answer could not
    // tell whether the backend had stopped before the box appeared or later.
    driver.beforeAnswer = [&](QMessageBox *) { backendStoppedWhenShown = !w.backend()->isRunning(); };
    QTRY_COMPARE_WITH_TIMEOUT(w.exitCodes, QList<int>{1}, kRunTimeoutMs);
    QCOMPARE(driver.seen.size(), 1);
    const ModalBoxDriver::Seen &box = driver.seen.first();
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.title, QStringLiteral("Update failed"));
    QCOMPARE(box.text, QStringLiteral("Software update failed. Details have been written to the log file. Please "
                                      "contact customer support."));
    // Its one button ends the program, and says so in the user's language.
    QCOMPARE(box.buttonTexts, QStringList{QStringLiteral("Exit")});
    QCOMPARE(box.escapeButtonText, QStringLiteral("Exit"));
    QVERIFY(backendStoppedWhenShown);

    QCOMPARE(w.failedSpy.count(), 1);
    // The signal carries the detailed reason, while the box shows only a general text. The log
    // line joins a fixed Chinese prefix with that same reason, even though the user's language is
    // English here.
    const QString reason = w.failedSpy.first().first().toString();
    QVERIFY(!reason.isEmpty());
    QVERIFY2(criticalMessages.contains(QStringLiteral("[简易更新] 更新失败：") + reason),
             qPrintable(criticalMessages.join(QLatin1Char('\n'))));
}

void SimplicityUpdateWindowTest::refusesCloseWhileRunning()
{
    m_fixture->stallBigFile();
    Window w(m_fixture->parameters(true), true);
    w.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
    // Waits until the big file has been requested, so the close attempt falls in the middle of a
    // running download and not before it starts.
    QTRY_VERIFY_WITH_TIMEOUT(m_fixture->server().requestCount(QStringLiteral("/pool/data/big.bin")) > 0, kRunTimeoutMs);
    QVERIFY(!w.window->close());
    QVERIFY(w.window->isVisible());
    // Refusing to close must also leave the run alone: the backend goes on and no exit code is
    // reported.
    QVERIFY(w.backend()->isRunning());
    QCOMPARE(w.exitCodes, QList<int>());
}

// Repeated 503 answers for one file lead to the download prompt. Choosing to leave there is the
// user's decision and not a failure, so the exit code is 0 and updateFailed is not emitted.
void SimplicityUpdateWindowTest::exitChosenAtPromptQuitsQuietly()
{
    m_fixture->server().setResponse(QStringLiteral("/pool/data/big.bin"), TestResponse::error(503));
    Window w(m_fixture->parameters(true), true);
    // Shortened so that the retries are used up, and the prompt appears, well within the run
    // timeout.
    UpdateWindowFixture::shortenRetries(w.backend());
    w.window->show();
    ModalBoxDriver driver(QStringLiteral("退出更新"), 2);
    QTRY_COMPARE_WITH_TIMEOUT(w.exitCodes, QList<int>{0}, kRunTimeoutMs);
    // Only the prompt was shown: no failure box after the user chose to leave.
    QCOMPARE(driver.seen.size(), 1);
    QCOMPARE(driver.seen.first().title, QStringLiteral("下载遇到问题"));
    QCOMPARE(w.failedSpy.count(), 0);
    QVERIFY(w.backend()->waitForFinished(0));
}

// A failed cleanup gets its own notice instead of the general failure box. The user sees a fixed
// text, while updateFailed still carries the backend's raw reason.
void SimplicityUpdateWindowTest::cleanupFailureShowsNoticeAndExitsOne()
{
    Window w(m_fixture->parameters(true));
    w.window->show();
    ModalBoxDriver driver(QStringLiteral("退出更新"));
    emit w.backend()->failedWithKind(ErrorKind::CleanupFailed, QStringLiteral("DOWNLOAD_CLEANUP_FAILED: registry state"));
    QCOMPARE(w.exitCodes, QList<int>{1});
    QCOMPARE(driver.seen.size(), 1);
    QCOMPARE(driver.seen.first().text,
             QStringLiteral("无法完全清理更新暂存文件或恢复更新状态，请重新打开下载器或联系客服。"));
    QCOMPARE(w.failedSpy.count(), 1);
    QCOMPARE(w.failedSpy.first().first().toString(), QStringLiteral("DOWNLOAD_CLEANUP_FAILED: registry state"));
}

// Choosing to leave normally ends with 0, as in exitChosenAtPromptQuitsQuietly. A cleanup failure
// that follows that choice must still be shown and turn the exit code into 1.
void SimplicityUpdateWindowTest::cleanupFailureAfterExitChosenStillExitsOne()
{
    Window w(m_fixture->parameters(true));
    w.window->show();
    {
        // The inner scope ends this driver before the notice opens, so the second driver alone
        // answers and counts it.
        ModalBoxDriver prompt(QStringLiteral("退出更新"));
        emit w.backend()->downloadIssue(true);
        QCOMPARE(prompt.seen.size(), 1);
    }
    // The choice alone does not end the program; the window waits for the backend to report how
    // the run ended.
    QCOMPARE(w.exitCodes, QList<int>());
    ModalBoxDriver notice(QStringLiteral("退出更新"));
    emit w.backend()->failedWithKind(ErrorKind::CleanupFailed, QStringLiteral("DOWNLOAD_CLEANUP_FAILED: staging"));
    QCOMPARE(notice.seen.size(), 1);
    // A single button, because nothing is left to choose once the cleanup has failed.
    QCOMPARE(notice.seen.first().buttonTexts.size(), 1);
    QCOMPARE(w.exitCodes, QList<int>{1});
    QCOMPARE(w.failedSpy.count(), 1);
}

// Once the new downloader has been launched, this one leaves with 0 and without a failure signal.
void SimplicityUpdateWindowTest::selfUpdateLaunchedQuits()
{
    Window w(m_fixture->parameters(true));
    emit w.backend()->selfUpdateLaunched();
    QCOMPARE(w.exitCodes, QList<int>{0});
    QCOMPARE(w.failedSpy.count(), 0);
}

void SimplicityUpdateWindowTest::dragging()
{
    Window w(m_fixture->parameters(true));
    SimplicityUpdateWindow &window = *w.window;
    window.move(200, 150);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QPoint start = window.frameGeometry().topLeft();
    // A point below the progress bar, which ends at y 156, and left of the finish button, which
    // starts at x 320, so it lies on the bare window.
    const QPoint local(200, 200);
    const QPoint global = window.mapToGlobal(local);

    // A right-button drag does nothing; a left-button drag moves the window with the cursor.
    QMouseEvent rightPress(QEvent::MouseButtonPress, local, global, Qt::RightButton, Qt::RightButton,
                           Qt::NoModifier);
    QApplication::sendEvent(&window, &rightPress);
    // Only the global position changes between the events while the local one stays the same, so
    // the window has to follow the cursor's place on the screen.
    QMouseEvent rightMove(QEvent::MouseMove, local, global + QPoint(40, 40), Qt::NoButton, Qt::RightButton,
                          Qt::NoModifier);
    QApplication::sendEvent(&window, &rightMove);
    QCOMPARE(window.frameGeometry().topLeft(), start);

    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &press);
    QMouseEvent move(QEvent::MouseMove, local, global + QPoint(-25, 12), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(&window, &move);
    // The window moves by exactly the cursor's offset from the press, here 25 to the left and 12
    // down.
    QCOMPARE(window.frameGeometry().topLeft(), start + QPoint(-25, 12));
    QMouseEvent release(QEvent::MouseButtonRelease, local, global + QPoint(-25, 12), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(&window, &release);
    // The event still claims that the left button is held. The window must stay where it is all
    // the same, which shows that the release itself ended the drag.
    QMouseEvent idleMove(QEvent::MouseMove, local, global + QPoint(60, 60), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
    QApplication::sendEvent(&window, &idleMove);
    QCOMPARE(window.frameGeometry().topLeft(), start + QPoint(-25, 12));
}

LOOM_WIDGET_TEST_MAIN(SimplicityUpdateWindowTest)
#include "tst_simplicityupdatewindow.moc"
