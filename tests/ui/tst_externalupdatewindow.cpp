/*
 * Puts the update window through two kinds of test and checks its texts, stage rows, buttons and
 * requested exit codes. Tests of a single picture leave the backend idle and emit its signals by
 * hand; tests of pausing, closing, failing downloads and success start a real run against the
 * fixture's test server. init() gives each test a new fixture with a published release, and the
 * test then wraps the window in a Window, which turns an exit into a list entry. Where a run
 * starts with the window, the server's special answers are set first, so that the run meets them
 * from its first request.
 */
#include "app/languageutilities.h"
#include "app/runlog.h"
#include "tests/support/widgettestmain.h"
#include "tests/ui/modalboxdriver.h"
#include "tests/ui/updatewindowfixture.h"
#include "ui/update/externalupdatewindow.h"
#include "ui/wizard/brandlogowidget.h"
#include "ui/wizard/helpqrcodehoverfilter.h"
#include "ui/update/updatestageindicator.h"
#include "update/manifestupdatebackend.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include <memory>

namespace {

// Upper bound for waits that span a real run. The QTRY macros return as soon as their condition
// holds, so a large value costs time only when a test fails.
const int kRunTimeoutMs = 30000;

// The window with its exit recorded instead of ending the test program.
struct Window
{
    // With autoStart the window begins its run by itself; without it the backend stays idle and a
    // test can feed it signals. The exit handler captures this, so a Window has to stay where it
    // was built and must not be moved.
    explicit Window(const ManifestUpdateParameters &parameters, bool autoStart = false)
        : window(std::make_unique<ExternalUpdateWindow>(parameters, nullptr, autoStart))
    {
        window->setExitHandler([this](int code) {
            exitCodes << code;
            exitAfterMs = sinceConstruction.elapsed();
        });
        sinceConstruction.start();
    }

    // Looks the widget up by object name and type anywhere below the window. A miss gives null and
    // a warning with the name; the helpers below use the result directly, so a widget renamed in
    // the window has to be renamed here too.
    template <typename T>
    T *child(const QString &name) const
    {
        T *found = window->findChild<T *>(name);
        if (!found)
            qWarning() << "no child" << name;
        return found;
    }
    QLabel *label(const QString &name) const { return child<QLabel>(name); }
    QPushButton *button(const QString &name) const { return child<QPushButton>(name); }
    QString status() const { return label(QStringLiteral("externalUpdateStatus"))->text(); }
    QString percent() const { return label(QStringLiteral("externalUpdatePercent"))->text(); }
    QString estimate() const { return label(QStringLiteral("externalUpdateEstimate"))->text(); }
    int progress() const { return child<QProgressBar>(QStringLiteral("externalUpdateProgress"))->value(); }
    QPushButton *pause() const { return button(QStringLiteral("externalUpdatePauseButton")); }
    QPushButton *cancel() const { return button(QStringLiteral("externalUpdateCancelButton")); }
    // Reads the row's state from the indicator's property, as a number: 0 waiting, 1 running, 2
    // done, 3 failed. A property that does not exist would also read as 0, since an invalid
    // QVariant converts to 0, so a check for 0 alone says little.
    int stageState(int row) const
    {
        return child<UpdateStageIndicator>(QStringLiteral("externalUpdateStageIndicator%1").arg(row))
            ->property("stageState")
            .toInt();
    }
    QList<int> stageStates() const { return {stageState(0), stageState(1), stageState(2)}; }
    QString stageText(int row) const { return label(QStringLiteral("externalUpdateStageState%1").arg(row))->text(); }
    QStringList stageTexts() const { return {stageText(0), stageText(1), stageText(2)}; }
    // The window's own backend, found in its object tree. Emitting this object's signals takes the
    // same route into the window as a real run does, without needing the server.
    ManifestUpdateBackend *backend() const { return window->findChild<ManifestUpdateBackend *>(); }

    std::unique_ptr<ExternalUpdateWindow> window;
    // Codes in the order they were asked for. Comparing with the list {0} therefore also proves
    // that the exit came once, and an empty list proves that it was not asked for.
    QList<int> exitCodes;
    qint64 exitAfterMs = -1;
    QElapsedTimer sinceConstruction;
};

// The stage texts as shown in zh_CN, the language init() selects. They hold only while a test
// leaves that language in place.
const QString kWaiting = QStringLiteral("等待中");
const QString kRunning = QStringLiteral("进行中");
const QString kDone = QStringLiteral("已完成");

} // namespace

class ExternalUpdateWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void layoutAndInitialState();
    void stagePicture_data();
    void stagePicture();
    void progressAndEstimate();
    void statusTexts();
    void successShowsCompletionThenStartsProduct();
    void pauseCancelsAndResumeStartsAgain();
    void cancelWhilePausedQuitsWithoutBackend();
    void closeWhileRunningCancels();
    void closeWhileIdleCloses();
    void closeWhilePausedCloses();
    void failureMarksRowByProgress_data();
    void failureMarksRowByProgress();
    void backendFailureIsShown();
    void cleanupFailureShowsDialogAndExitsOne();
    void downloadIssueRetryKeepsLog();
    void downloadIssueExitCancels();
    void dragging();
    void selfUpdateLaunchedQuits();

private:
    std::unique_ptr<UpdateWindowFixture> m_fixture;
};

// QtTest calls this before each test function and each data row. The language is set again each
// time because statusTexts() switches it to English, and the other tests compare Chinese texts. A
// failing QVERIFY2 here keeps the test itself from running without a server.
void ExternalUpdateWindowTest::init()
{
    LanguageUtilities::instance()->loadTranslations();
    LanguageUtilities::instance()->setCurrentLanguage(QStringLiteral("zh_CN"));
    m_fixture = std::make_unique<UpdateWindowFixture>();
    QString error;
    QVERIFY2(m_fixture->start(&error), qPrintable(error));
    m_fixture->publish(m_fixture->release());
}

// Pins the window's geometry in pixels, then its texts before a run. The expected positions are
// written as sums of window size and margin, so a failure shows which margin moved: the card, for
// example, is 1136 - 58 - 58 = 1020 wide.
void ExternalUpdateWindowTest::layoutAndInitialState()
{
    Window w(m_fixture->parameters());
    ExternalUpdateWindow &window = *w.window;
    QCOMPARE(window.size(), QSize(1136, 780));
    // Equal minimum and maximum sizes are how a widget with a fixed size shows itself.
    QCOMPARE(window.minimumSize(), window.maximumSize());
    QVERIFY(window.windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(window.testAttribute(Qt::WA_TranslucentBackground));
    QCOMPARE(window.windowTitle(), QStringLiteral("Tandrel Loom 软件更新"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    auto *logo = qobject_cast<BrandLogoWidget *>(w.child<QWidget>(QStringLiteral("productBrandWidget")));
    QVERIFY(logo);
    QCOMPARE(logo->size(), QSize(250, 68));
    QCOMPARE(logo->geometry().topLeft(), QPoint(58, 32));
    QCOMPARE(w.label(QStringLiteral("externalUpdateHeading"))->text(), QStringLiteral("正在更新软件中"));
    QCOMPARE(w.label(QStringLiteral("externalUpdateProductLine"))->text(), QStringLiteral("正在更新 Tandrel Loom"));
    QWidget *card = w.child<QWidget>(QStringLiteral("externalUpdateCard"));
    QCOMPARE(card->height(), 430);
    QCOMPARE(card->width(), 1136 - 58 - 58);
    QCOMPARE(w.label(QStringLiteral("externalUpdateStatus"))->height(), 28);
    // Both title buttons are 25 wide and start 30 apart, at x 1066 and 1096, which leaves 5 pixels
    // between them and 15 to the right edge of the window.
    QCOMPARE(w.button(QStringLiteral("externalUpdateMinimizeButton"))->geometry(), QRect(1136 - 70, 8, 25, 24));
    QCOMPARE(w.button(QStringLiteral("externalUpdateCloseButton"))->geometry(), QRect(1136 - 40, 8, 25, 24));
    QCOMPARE(w.button(QStringLiteral("externalUpdateHelpButton"))->size(), QSize(230, 50));
    // The help popups of the wizard, the QR popup capped at a sidebar's width.
    auto *helpFilter = w.button(QStringLiteral("externalUpdateHelpButton"))->findChild<HelpQrCodeHoverFilter *>();
    QVERIFY(helpFilter);
    QCOMPARE(helpFilter->widthLimit(), 232);
    QCOMPARE(w.pause()->size(), QSize(84, 52));
    QCOMPARE(w.cancel()->size(), QSize(112, 52));
    // Button row at the bottom margin; pause and cancel 16 px apart at the right margin.
    QCOMPARE(w.cancel()->mapTo(&window, QPoint(w.cancel()->width(), w.cancel()->height())), QPoint(1136 - 58, 780 - 42));
    // Both edges are mapped to window coordinates first, because pos() would be relative to
    // whatever parent each button has: left edge of cancel minus right edge of pause.
    QCOMPARE(w.cancel()->mapTo(&window, QPoint()).x() - w.pause()->mapTo(&window, QPoint(w.pause()->width(), 0)).x(),
             16);
    QCOMPARE(w.pause()->cursor().shape(), Qt::PointingHandCursor);

    QCOMPARE(w.percent(), QStringLiteral("0%"));
    QCOMPARE(w.estimate(), QStringLiteral("正在估算剩余时间"));
    QCOMPARE(w.status(), QString());
    QCOMPARE(w.pause()->text(), QStringLiteral("暂停"));
    QCOMPARE(w.cancel()->text(), QStringLiteral("取消更新"));
    QVERIFY(w.pause()->isEnabled());
    QVERIFY(w.cancel()->isEnabled());
    QCOMPARE(w.label(QStringLiteral("externalUpdateStageTitle0"))->text(), QStringLiteral("检测更新包"));
    QCOMPARE(w.label(QStringLiteral("externalUpdateStageTitle1"))->text(), QStringLiteral("更新软件中"));
    QCOMPARE(w.label(QStringLiteral("externalUpdateStageTitle2"))->text(), QStringLiteral("更新完成"));
    // Not started: nothing was asked of the server.
    QTest::qWait(50);
    // The short wait lets the event loop run, so a start that was queued or put on a timer would
    // have shown up as a request by now.
    QCOMPARE(m_fixture->server().requestCount(QStringLiteral("/manifest.json")), 0);
}

// The rows before the current phase are done, the phase's own row is running and later ones wait.
// The last phase is the exception: phase 2 sets its own row to done as well, not to running.
void ExternalUpdateWindowTest::stagePicture_data()
{
    QTest::addColumn<int>("phase");
    QTest::addColumn<QList<int>>("states");
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("checking") << 0 << QList<int>{1, 0, 0} << QStringList{kRunning, kWaiting, kWaiting};
    QTest::newRow("updating") << 1 << QList<int>{2, 1, 0} << QStringList{kDone, kRunning, kWaiting};
    QTest::newRow("complete") << 2 << QList<int>{2, 2, 2} << QStringList{kDone, kDone, kDone};
}

// The checks follow the emit without a wait, so the window has to update its rows within the
// signal itself.
void ExternalUpdateWindowTest::stagePicture()
{
    QFETCH(int, phase);
    QFETCH(QList<int>, states);
    QFETCH(QStringList, texts);
    Window w(m_fixture->parameters());
    emit w.backend()->phaseChanged(phase);
    QCOMPARE(w.stageStates(), states);
    QCOMPARE(w.stageTexts(), texts);
    for (int row = 0; row < 3; ++row) {
        // The running row alone has the blue; waiting and done share the grey, so the colour does
        // not tell those two apart.
        const QString colour = states.at(row) == 1 ? QStringLiteral("#0d45c0") : QStringLiteral("#7c8799");
        QCOMPARE(w.label(QStringLiteral("externalUpdateStageState%1").arg(row))->styleSheet(),
                 QStringLiteral("color: %1; background: transparent;").arg(colour));
    }
}

// Uses two windows, since the estimate depends on whether a run has a start time: the first is
// never started, the second is. Both get the same 50 %, and only the second can turn it into a
// remaining time.
void ExternalUpdateWindowTest::progressAndEstimate()
{
    Window w(m_fixture->parameters());
    ManifestUpdateBackend *backend = w.backend();
    // Before the first start there is no elapsed time to estimate from.
    emit backend->progressChanged(50);
    QCOMPARE(w.percent(), QStringLiteral("50%"));
    QCOMPARE(w.estimate(), QStringLiteral("正在估算剩余时间"));

    // A started run estimates from the time since its start.
    m_fixture->stallBigFile();
    Window started(m_fixture->parameters(), true);
    QTRY_VERIFY_WITH_TIMEOUT(started.backend()->isRunning(), 5000);
    // At 0 and 1 % the window still says that it is estimating, even though the run has a start
    // time.
    for (const int percent : {0, 1})
    {
        emit started.backend()->progressChanged(percent);
        QCOMPARE(started.estimate(), QStringLiteral("正在估算剩余时间"));
    }
    // Half done leaves about as much time as has already passed. The run began a few seconds ago
    // at most, so a few seconds remain and the text for less than a minute is expected. Emit and
    // checks follow each other without a return to the event loop, so progress queued by the run
    // cannot slip in between.
    emit started.backend()->progressChanged(50);
    QCOMPARE(started.estimate(), QStringLiteral("预计剩余不到 1 分钟"));
    QCOMPARE(started.progress(), 50);
    // Values outside 0 to 100 are clamped, in the text and in the bar: 140 becomes 100. The -3
    // below becomes 0, which also brings back the estimating text, as for a real 0 %.
    emit started.backend()->progressChanged(140);
    QCOMPARE(started.percent(), QStringLiteral("100%"));
    QCOMPARE(started.progress(), 100);
    emit started.backend()->progressChanged(-3);
    QCOMPARE(started.percent(), QStringLiteral("0%"));
    QCOMPARE(started.estimate(), QStringLiteral("正在估算剩余时间"));
}

// The backend reports in Chinese and the window translates on arrival. A counter such as 12/340 is
// carried over into the translated sentence, and a text without a translation is shown unchanged,
// prefix included. The language is switched after the window was built, so it has to be looked up
// for each status.
void ExternalUpdateWindowTest::statusTexts()
{
    Window w(m_fixture->parameters());
    LanguageUtilities::instance()->setCurrentLanguage(QStringLiteral("en"));
    emit w.backend()->statusChanged(QStringLiteral("当前状态: 正在校验本地文件 12/340"));
    QCOMPARE(w.status(), QStringLiteral("Checking local files 12/340"));
    emit w.backend()->statusChanged(QStringLiteral("当前状态: 正在注册 Tandrel Loom 软件信息"));
    QCOMPARE(w.status(), QStringLiteral("Registering Tandrel Loom software information"));
    emit w.backend()->statusChanged(QStringLiteral("当前状态: 另一件事"));
    QCOMPARE(w.status(), QStringLiteral("当前状态: 另一件事"));
}

void ExternalUpdateWindowTest::successShowsCompletionThenStartsProduct()
{
    Window w(m_fixture->parameters(), true);
    w.window->show();
    QElapsedTimer sinceFinished;
    // The clock is started by the signal and not after the wait below. QTRY polls at intervals, so
    // a clock started there would begin late and make the delay before the exit look too short.
    connect(w.backend(), &ManifestUpdateBackend::finished, this, [&] { sinceFinished.start(); });
    QTRY_VERIFY_WITH_TIMEOUT(sinceFinished.isValid(), kRunTimeoutMs);
    QCOMPARE(w.stageStates(), (QList<int>{2, 2, 2}));
    QCOMPARE(w.percent(), QStringLiteral("100%"));
    QCOMPARE(w.progress(), 100);
    QVERIFY(!w.pause()->isEnabled());
    QVERIFY(!w.cancel()->isEnabled());
    // The completed picture is already up while no exit has been asked for: the user gets to see
    // it before the window goes away.
    QCOMPARE(w.exitCodes, QList<int>());

    QTRY_COMPARE_WITH_TIMEOUT(w.exitCodes, QList<int>{0}, 5000);
    // The limit is 50 ms below the nominal delay because timers may fire a little early; a coarse
    // Qt timer is allowed 5 %, about 32 ms of 650.
    QVERIFY2(sinceFinished.elapsed() >= 600, "the product starts 650 ms after the success");
    QCOMPARE(readFile(m_fixture->installDirectory() + QStringLiteral("/data/big.bin")),
             m_fixture->release().value(QStringLiteral("data/big.bin")));
    // Started from its own folder.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(m_fixture->markerPath()).size() > 0, 10000);
    // The product is a process of its own and writes its marker some time after the exit was asked
    // for. Waiting for a marker with content, not just for an existing one, keeps this from
    // reading it too early.
    QCOMPARE(m_fixture->productRanIn(), QDir(m_fixture->installDirectory()).absolutePath());
}

// Pausing is a cancelled run whose end leaves the window open. The test follows it through three
// states: cleaning up with both buttons locked, paused, and running again from the start.
void ExternalUpdateWindowTest::pauseCancelsAndResumeStartsAgain()
{
    m_fixture->stallBigFile();
    Window w(m_fixture->parameters(), true);
    w.window->show();
    // Waits until the big file has been requested and the second row is running, so that the click
    // lands in the middle of a download and not during the check.
    QTRY_VERIFY_WITH_TIMEOUT(m_fixture->server().requestCount(QStringLiteral("/pool/data/big.bin")) > 0, kRunTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(w.stageState(1), 1, kRunTimeoutMs);

    QTest::mouseClick(w.pause(), Qt::LeftButton);
    // Both buttons are locked from the click until the cleanup is over, so a second click cannot
    // ask for another pause or a cancel meanwhile.
    QVERIFY(!w.pause()->isEnabled());
    QVERIFY(!w.cancel()->isEnabled());
    QCOMPARE(w.status(), QStringLiteral("正在暂停并清理临时文件..."));

    QTRY_COMPARE_WITH_TIMEOUT(w.pause()->text(), QStringLiteral("继续"), kRunTimeoutMs);
    QCOMPARE(w.status(), QStringLiteral("更新已暂停"));
    QVERIFY(w.pause()->isEnabled());
    QVERIFY(w.cancel()->isEnabled());
    QCOMPARE(w.cancel()->text(), QStringLiteral("取消更新"));
    QVERIFY(!w.backend()->isRunning());
    // The rows stay as they were when the run was interrupted. Only the resume resets them.
    QCOMPARE(w.stageStates(), (QList<int>{2, 1, 0}));
    // The same end of a run leads to exit code 0 in closeWhileRunningCancels(); after a pause it
    // must not.
    QCOMPARE(w.exitCodes, QList<int>());

    // Resume is a fresh run from the first stage.
    m_fixture->publish(m_fixture->release());
    // Publishing again replaces the stalled answer, so the new run can finish. The count is taken
    // before the click, and a higher one at the end proves that the manifest was fetched anew and
    // no old state was continued.
    const int manifestRequests = m_fixture->server().requestCount(QStringLiteral("/manifest.json"));
    QTest::mouseClick(w.pause(), Qt::LeftButton);
    QCOMPARE(w.pause()->text(), QStringLiteral("暂停"));
    QCOMPARE(w.stageStates(), (QList<int>{1, 0, 0}));
    QCOMPARE(w.estimate(), QStringLiteral("正在估算剩余时间"));
    QVERIFY(w.backend()->isRunning());
    QTRY_COMPARE_WITH_TIMEOUT(w.exitCodes, QList<int>{0}, kRunTimeoutMs);
    QVERIFY(m_fixture->server().requestCount(QStringLiteral("/manifest.json")) > manifestRequests);
    QCOMPARE(w.stageStates(), (QList<int>{2, 2, 2}));
}

// Once paused there is no run left to stop, so cancel has to exit at once: the code is checked
// directly after the click, without a wait.
void ExternalUpdateWindowTest::cancelWhilePausedQuitsWithoutBackend()
{
    m_fixture->stallBigFile();
    Window w(m_fixture->parameters(), true);
    QTRY_COMPARE_WITH_TIMEOUT(w.stageState(1), 1, kRunTimeoutMs);
    QTest::mouseClick(w.pause(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(w.status(), QStringLiteral("更新已暂停"), kRunTimeoutMs);

    const int requests = m_fixture->server().requests().size();
    QTest::mouseClick(w.cancel(), Qt::LeftButton);
    QCOMPARE(w.exitCodes, QList<int>{0});
    QVERIFY(!w.backend()->isRunning());
    // Gives a run started by mistake time to send a request, which the comparison with the earlier
    // count would then reveal.
    QTest::qWait(100);
    QCOMPARE(m_fixture->server().requests().size(), requests);
}

// Closing during a run is turned into a cancel. The window stays visible with its buttons locked
// until the cleanup is done, and only then asks for the exit, with code 0 although the run ended
// as a failure.
void ExternalUpdateWindowTest::closeWhileRunningCancels()
{
    m_fixture->stallBigFile();
    Window w(m_fixture->parameters(), true);
    w.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
    QTRY_COMPARE_WITH_TIMEOUT(w.stageState(1), 1, kRunTimeoutMs);

    QTest::mouseClick(w.button(QStringLiteral("externalUpdateCloseButton")), Qt::LeftButton);
    QVERIFY(w.window->isVisible());
    QCOMPARE(w.status(), QStringLiteral("正在取消并清理临时文件..."));
    QVERIFY(!w.pause()->isEnabled());
    QVERIFY(!w.cancel()->isEnabled());
    // The cancelled run's failure ends the process.
    QTRY_COMPARE_WITH_TIMEOUT(w.exitCodes, QList<int>{0}, kRunTimeoutMs);
    QVERIFY(!w.backend()->isRunning());
    // The half-loaded file must not have reached the install folder.
    QVERIFY(!QFileInfo::exists(m_fixture->installDirectory() + QStringLiteral("/data/big.bin")));
}

// With no run there is nothing to clean up: close() returns true, the window goes away and the
// exit handler is not called.
void ExternalUpdateWindowTest::closeWhileIdleCloses()
{
    Window w(m_fixture->parameters());
    w.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
    QVERIFY(w.window->close());
    QVERIFY(!w.window->isVisible());
    QCOMPARE(w.exitCodes, QList<int>());
}

// A paused window closes like an idle one, although a run came before. It differs from the cancel
// button in the same state, which asks for exit code 0.
void ExternalUpdateWindowTest::closeWhilePausedCloses()
{
    m_fixture->stallBigFile();
    Window w(m_fixture->parameters(), true);
    w.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
    QTRY_COMPARE_WITH_TIMEOUT(w.stageState(1), 1, kRunTimeoutMs);
    QTest::mouseClick(w.pause(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(w.status(), QStringLiteral("更新已暂停"), kRunTimeoutMs);
    QVERIFY(w.window->close());
    QVERIFY(!w.window->isVisible());
    QCOMPARE(w.exitCodes, QList<int>());
}

// The failed row is chosen by progress, with the border at 65 %, and not by phase. Phase 1 first
// gives {2, 1, 0}. A failure at 64 % then marks row 0 and leaves row 1 as it was, {3, 1, 0}; at 65
// % row 0 stays done and row 1 is marked, {2, 3, 0}.
void ExternalUpdateWindowTest::failureMarksRowByProgress_data()
{
    QTest::addColumn<int>("phase");
    QTest::addColumn<int>("progress");
    QTest::addColumn<QList<int>>("states");
    QTest::newRow("64 %") << 1 << 64 << QList<int>{3, 1, 0};
    QTest::newRow("65 %") << 1 << 65 << QList<int>{2, 3, 0};
    QTest::newRow("checking, 0 %") << 0 << 0 << QList<int>{3, 0, 0};
}

void ExternalUpdateWindowTest::failureMarksRowByProgress()
{
    QFETCH(int, phase);
    QFETCH(int, progress);
    QFETCH(QList<int>, states);
    Window w(m_fixture->parameters());
    emit w.backend()->phaseChanged(phase);
    emit w.backend()->progressChanged(progress);
    emit w.backend()->failedWithKind(ErrorKind::Verification, QStringLiteral("文件校验失败"));

    QCOMPARE(w.stageStates(), states);
    // Each data row holds exactly one 3, so indexOf() finds the row that must carry the failure
    // text.
    const int failedRow = states.indexOf(3);
    QCOMPARE(w.stageText(failedRow), QStringLiteral("更新失败"));
    // The reason is the kind's sentence, not the engine's words.
    QCOMPARE(w.status(), QStringLiteral("更新失败，已恢复更新前的软件文件：下载的文件校验失败"));
    QVERIFY(!w.pause()->isEnabled());
    QVERIFY(w.cancel()->isEnabled());
    QCOMPARE(w.cancel()->text(), QStringLiteral("退出"));
    // Pause does nothing once failed; exit leaves with 0.
    QTest::mouseClick(w.pause(), Qt::LeftButton);
    QCOMPARE(w.exitCodes, QList<int>());
    QTest::mouseClick(w.cancel(), Qt::LeftButton);
    QCOMPARE(w.exitCodes, QList<int>{0});
}

void ExternalUpdateWindowTest::backendFailureIsShown()
{
    // Without a manifest the run fails in its first stage, which is why the first row is the
    // failed one below. The changed text of the cancel button serves as the sign that the failure
    // has arrived.
    m_fixture->server().setResponse(QStringLiteral("/manifest.json"), TestResponse::error(404));
    Window w(m_fixture->parameters(), true);
    w.window->show();
    QTRY_COMPARE_WITH_TIMEOUT(w.cancel()->text(), QStringLiteral("退出"), kRunTimeoutMs);
    // Only the fixed beginning is compared; the rest depends on the kind of error the backend
    // reports.
    QVERIFY2(w.status().startsWith(QStringLiteral("更新失败，已恢复更新前的软件文件：")), qPrintable(w.status()));
    QCOMPARE(w.stageStates(), (QList<int>{3, 0, 0}));
    QCOMPARE(w.exitCodes, QList<int>());
    // Closing a failed window is allowed.
    QVERIFY(w.window->close());
    QCOMPARE(w.exitCodes, QList<int>());
}

// The one failure that ends with code 1, after a dialog instead of the exit button. No phase is
// emitted here: 80 % alone, being above the border of 65 %, puts the failure on the second row.
void ExternalUpdateWindowTest::cleanupFailureShowsDialogAndExitsOne()
{
    Window w(m_fixture->parameters());
    w.window->show();
    emit w.backend()->progressChanged(80);
    // The driver has to exist before the signal is emitted. The dialog opens and is answered
    // inside the emit, as the checks directly after it show, so there is no later moment to press
    // its button.
    ModalBoxDriver driver(QStringLiteral("退出更新"));
    QString statusWhileShown;
    // Captures the status while the dialog is up, which proves that the text was set before the
    // dialog opened and not after it was answered.
    driver.beforeAnswer = [&](QMessageBox *) { statusWhileShown = w.status(); };
    emit w.backend()->failedWithKind(ErrorKind::CleanupFailed, QStringLiteral("DOWNLOAD_CLEANUP_FAILED: staging folder left behind"));
    QCOMPARE(driver.seen.size(), 1);
    QCOMPARE(driver.seen.first().buttonTexts, QStringList{QStringLiteral("退出更新")});
    QCOMPARE(statusWhileShown, QStringLiteral("无法完全清理更新暂存文件或恢复更新状态，请重新打开下载器或联系客服。"));
    QCOMPARE(w.exitCodes, QList<int>{1});
    QCOMPARE(w.stageState(1), 3);
}

void ExternalUpdateWindowTest::downloadIssueRetryKeepsLog()
{
    // Three failed attempts raise the prompt; after the retry the file comes.
    const QByteArray big = m_fixture->release().value(QStringLiteral("data/big.bin"));
    m_fixture->server().setResponses(QStringLiteral("/pool/data/big.bin"),
                                     {TestResponse::error(503), TestResponse::error(503), TestResponse::error(503),
                                      TestResponse::ok(big)});
    // Declared outside the block below because a QTemporaryDir deletes its folder when it is
    // destroyed, and the log file is still looked for after the block.
    QTemporaryDir logDir;
    QVERIFY(logDir.isValid());
    QString logPath;
    {
        // The log lives only inside this block, so its destructor has run before the file is
        // looked for. The window is declared after it and is therefore destroyed first, while the
        // log still exists. The path is copied out for the check.
        RunLog log(logDir.path());
        QVERIFY2(log.isActive(), qPrintable(log.errorString()));
        logPath = log.filePath();
        Window w(m_fixture->parameters(), true);
        // Called straight after construction, before a wait gives the event loop a chance to work
        // through the failing attempts at their normal pace.
        UpdateWindowFixture::shortenRetries(w.backend());
        w.window->show();
        ModalBoxDriver driver(QStringLiteral("继续重试"));
        QTRY_COMPARE_WITH_TIMEOUT(w.exitCodes, QList<int>{0}, kRunTimeoutMs);
        // One prompt for three failures: the attempts before the third do not ask the user.
        QCOMPARE(driver.seen.size(), 1);
        QCOMPARE(driver.seen.first().text, QStringLiteral("当前网络连接不稳定，下载可能较慢。请检查网络后继续重试。"));
        QCOMPARE(readFile(m_fixture->installDirectory() + QStringLiteral("/data/big.bin")), big);
    }
    QVERIFY2(QFile::exists(logPath), "a run that showed the prompt keeps its log even after a successful retry");
}

// The counterpart of the retry test: the file keeps failing and the prompt is answered with exit.
// That choice takes the way of a cancel, so the code is 0, the backend stops and no file is left
// in the install folder.
void ExternalUpdateWindowTest::downloadIssueExitCancels()
{
    m_fixture->server().setResponse(QStringLiteral("/pool/data/big.bin"), TestResponse::error(503));
    Window w(m_fixture->parameters(), true);
    UpdateWindowFixture::shortenRetries(w.backend());
    w.window->show();
    ModalBoxDriver driver(QStringLiteral("退出更新"));
    QTRY_COMPARE_WITH_TIMEOUT(driver.seen.size(), 1, kRunTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(w.exitCodes, QList<int>{0}, kRunTimeoutMs);
    QVERIFY(!w.backend()->isRunning());
    QVERIFY(!QFileInfo::exists(m_fixture->installDirectory() + QStringLiteral("/data/big.bin")));
}

// Sends hand-made mouse events so that the held buttons and the global position are exactly known,
// whatever the real cursor does. The window has to follow the difference between the global
// positions of press and move, here (30, 20).
void ExternalUpdateWindowTest::dragging()
{
    Window w(m_fixture->parameters());
    ExternalUpdateWindow &window = *w.window;
    window.move(100, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Read back after showing, because a window manager may place the window elsewhere than at the
    // requested (100, 100).
    const QPoint start = window.frameGeometry().topLeft();
    const QPoint local(400, 20);
    const QPoint global = window.mapToGlobal(local);

    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &press);
    // A move event names no button as its cause; the held one is in the second button argument.
    // That is what sets this drag apart from the idle move at the end.
    QMouseEvent move(QEvent::MouseMove, local + QPoint(30, 20), global + QPoint(30, 20), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &move);
    QCOMPARE(window.frameGeometry().topLeft(), start + QPoint(30, 20));
    QMouseEvent release(QEvent::MouseButtonRelease, local, global + QPoint(30, 20), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(&window, &release);
    // Without the button held nothing moves.
    QMouseEvent idleMove(QEvent::MouseMove, local, global + QPoint(90, 90), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
    QApplication::sendEvent(&window, &idleMove);
    QCOMPARE(window.frameGeometry().topLeft(), start + QPoint(30, 20));
}

// After the signal the exit comes at once with code 0, without the delay that follows a finished
// update.
void ExternalUpdateWindowTest::selfUpdateLaunchedQuits()
{
    Window w(m_fixture->parameters());
    emit w.backend()->selfUpdateLaunched();
    QCOMPARE(w.exitCodes, QList<int>{0});
}

// The moc output has to be included here because the Q_OBJECT class is defined in this source file
// and not in a header.
LOOM_WIDGET_TEST_MAIN(ExternalUpdateWindowTest)
#include "tst_externalupdatewindow.moc"
