/*
 * Drives the wizard's download page through an InstallFlow, which runs the core sync and the
 * resource packs as one job. A test configures the job, usually starts it, and then either lets a
 * local server answer or emits the manager's and backend's signals itself to fix the exact order
 * of events. Checks read the page's rows, bar, buttons and status line. The page points to the
 * flow and the flow to the manager, so they are built in the order manager, flow, page and
 * released in reverse.
 */
#include "net/downloadmanager.h"
#include "tests/support/testserver.h"
#include "tests/support/widgettestmain.h"
#include "tests/ui/updatewindowfixture.h"
#include "tests/ui/wizard/wizardfixture.h"
#include "tests/wizard/installjobfixtures.h"
#include "ui/wizard/downloadprogresspage.h"
#include "ui/wizard/downloadtaskrow.h"
#include "update/manifestupdatebackend.h"
#include "wizard/installflow.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using namespace installjob;

class DownloadProgressPageTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void nothingToDoCompletesAtOnce();
    void failedConfigurationNamedOnResourceRow();
    void failedPackShowsItsReason();
    void progressCountsOnlyKnownTotals();
    void barStopsAt99UntilEverythingIsDone();
    void previousPausesPacksNotCore();
    void pauseWhileOnlyTheCoreRuns();
    void downloadIssueExitReturns();
    void cancelResetsAndSignals();

private:
    void makePage();
    // Installs the product into installedFolder(), makes the page and gives
    // the product's program (empty when it could not be installed).
    QString makePageOverInstalledProduct();
    QString installedFolder() const { return m_fixture.path(QStringLiteral("Installed/TandrelLoom")); }
    // A pack of size bytes that the server sends slowly, and its address.
    QString serveSlowPack(int size);
    // A job of the core alone, held in its download where it can pause.
    void startPausableCoreJob();

    // Lives as long as the test object, unlike the members below, which cleanup() releases after
    // each test.
    WizardFixture m_fixture;
    std::unique_ptr<UpdateWindowFixture> m_core;
    std::unique_ptr<DownloadManager> m_manager;
    std::unique_ptr<InstallFlow> m_flow;
    std::unique_ptr<DownloadProgressPage> m_page;
    QStringList m_launched;
};

void DownloadProgressPageTest::init()
{
    QVERIFY(m_fixture.start());
    m_core = std::make_unique<UpdateWindowFixture>();
    QString errorText;
    // Every test gets its own server and folder, so a response replaced by one test does not reach
    // the next.
    QVERIFY2(m_core->start(&errorText), qPrintable(errorText));
    m_core->publish(m_core->release());
    m_launched.clear();
}

void DownloadProgressPageTest::cleanup()
{
    // The page was given the flow, and the flow the manager, as plain pointers. Each user goes
    // before what it uses, and the server goes last because a transfer may still be open.
    m_page.reset();
    m_flow.reset();
    m_manager.reset();
    m_core.reset();
}

void DownloadProgressPageTest::makePage()
{
    m_manager = std::make_unique<DownloadManager>();
    m_flow = std::make_unique<InstallFlow>(m_manager.get());
    // The source and the short retry times are set before any job starts, so the core sync asks
    // the local server and a failing download reaches its prompt quickly.
    m_flow->setCoreManifestSource(m_core->server().httpUrl(QStringLiteral("/manifest.json")).toString());
    UpdateWindowFixture::shortenRetries(m_flow->backend());
    m_page = std::make_unique<DownloadProgressPage>(m_flow.get());
    // Records the path instead of starting a program; returning true tells the page that the start
    // succeeded.
    m_page->setProgramLauncher([this](const QString &exe) {
        m_launched.append(exe);
        return true;
    });
}

QString DownloadProgressPageTest::makePageOverInstalledProduct()
{
    const QString exe = m_fixture.installProduct(installedFolder());
    // When the installation failed no page exists, so callers have to check the returned path
    // before they touch m_page or m_flow.
    if (!exe.isEmpty())
        makePage();
    return exe;
}

QString DownloadProgressPageTest::serveSlowPack(int size)
{
    TestResponse slowPack = TestResponse::ok(QByteArray(size, 'q'));
    // At this rate 200000 bytes take about 10 s and 400000 about 20 s, which leaves time to pause
    // a pack while it is still loading.
    slowPack.dripBytesPerSecond = 20000;
    m_core->server().setResponse(QStringLiteral("/packs/slow.bin"), slowPack);
    return m_core->server().httpUrl(QStringLiteral("/packs/slow.bin")).toString();
}

void DownloadProgressPageTest::startPausableCoreJob()
{
    // Replaces the response that init() published, so it has to come before startJob(). The core
    // then waits inside the big file and cannot finish by itself.
    m_core->stallBigFile();
    makePage();
    m_flow->configureJob({}, {}, m_fixture.path(QStringLiteral("Programs/TandrelLoom")));
    m_flow->startJob();
    // On a timeout this macro leaves only this helper, not the test that called it. Callers
    // therefore ask QTest::currentTestFailed() before they go on.
    QTRY_VERIFY_WITH_TIMEOUT(m_flow->backend()->canPause(), kRunTimeoutMs);
}

// A failed pack says why on its row and in the status line, a later core
// sentence does not cover it, and with nothing left running Pause is off.
void DownloadProgressPageTest::failedPackShowsItsReason()
{
    QVERIFY(!makePageOverInstalledProduct().isEmpty());
    const QString folder = installedFolder();
    const QString a = QStringLiteral("http://127.0.0.1:1/a.bin");
    m_flow->configureJob({device(QStringLiteral("a"))}, {pack(QStringLiteral("a"), a, "a", 1000)}, folder);
    m_flow->startJob();
    // The test reports the failure in the manager's place, which fixes both kind and text. The row
    // is expected to show the sentence for the kind, not the one passed here.
    emit m_manager->downloadFailedWithKind(a, ErrorKind::Verification, QStringLiteral("MD5 校验失败：a.bin"));
    QCOMPARE(m_page->resourceRow()->state(), int(TaskRowState::Failed));
    QCOMPARE(m_page->resourceRow()->detailText(), QStringLiteral("下载的文件校验失败"));
    QCOMPARE(m_page->statusLabel()->text(), QStringLiteral("●  下载失败：下载的文件校验失败"));
    emit m_flow->backend()->statusChanged(QStringLiteral("当前状态: 更新完成"));
    QCOMPARE(m_page->statusLabel()->text(), QStringLiteral("●  下载失败：下载的文件校验失败"));
    QVERIFY(!m_page->pauseButton()->isEnabled());
    // The page is never shown, so isVisible() would be false in any case; isHidden() tells whether
    // the button was hidden explicitly. After a failure it stays in place, merely disabled.
    QVERIFY(!m_page->pauseButton()->isHidden());
}

void DownloadProgressPageTest::nothingToDoCompletesAtOnce()
{
    const QString exe = makePageOverInstalledProduct();
    QVERIFY(!exe.isEmpty());
    const QString folder = installedFolder();
    // The signal comes while startJob() is still running, so the spy has to be connected before
    // it. The count is read without waiting.
    QSignalSpy completed(m_page.get(), &DownloadProgressPage::downloadsCompleted);
    m_flow->configureJob({}, {}, folder);
    m_flow->startJob();
    QCOMPARE(completed.count(), 1);
    QCOMPARE(m_page->progressValue(), 100);
    QCOMPARE(m_page->percentText(), QStringLiteral("100%"));
    QCOMPARE(m_page->secondButton()->text(), QStringLiteral("打开程序"));
    QVERIFY(m_page->secondButton()->isEnabled());
    QVERIFY(!m_page->pauseButton()->isEnabled());
    QCOMPARE(m_page->coreRow()->detailText(), QStringLiteral("已安装，跳过下载"));
    QCOMPARE(m_page->resourceRow()->detailText(), QStringLiteral("无需下载"));
    QVERIFY(isStepActive(m_page->stepNumber(4)));
    QVERIFY(!isStepActive(m_page->stepNumber(3)));
    QCOMPARE(m_page->statusLabel()->text(), QStringLiteral("●  核心软件已安装，点击打开程序即可运行。"));
    // The heading and the main button say it is done; there is nothing left to pause.
    QVERIFY(m_page->pauseButton()->isHidden());
    QVERIFY(m_page->secondButton()->styleSheet().contains(QLatin1String("#0d3dbd")));
    bool headingDone = false;
    // The heading is found by its text among all labels, so it may be any label on the page.
    for (QLabel *label : m_page->findChildren<QLabel *>())
        headingDone = headingDone || label->text() == QStringLiteral("安装完成");
    QVERIFY(headingDone);
    // With the job complete, the second button starts the installed program; during a job the same
    // button cancels.
    m_page->secondButton()->click();
    QCOMPARE(m_launched, QStringList{exe});
    QCOMPARE(m_page->statusLabel()->text(), QStringLiteral("●  已打开核心软件。"));
}

// Without packs because their configuration failed, the resource row says
// so instead of "nothing needed"; the core alone still completes the job.
void DownloadProgressPageTest::failedConfigurationNamedOnResourceRow()
{
    QVERIFY(!makePageOverInstalledProduct().isEmpty());
    const QString folder = installedFolder();
    // The last argument says that the pack configuration failed. The row shows this as soon as the
    // job is configured, before it starts.
    m_flow->configureJob({device(QStringLiteral("a"))}, {}, folder, true);
    QCOMPARE(m_page->resourceRow()->state(), int(TaskRowState::Failed));
    QCOMPARE(m_page->resourceRow()->detailText(), QStringLiteral("资源包配置获取失败，未下载设备资源"));
    m_flow->startJob();
    QCOMPARE(m_page->progressValue(), 100);
    QCOMPARE(m_page->secondButton()->text(), QStringLiteral("打开程序"));
    // Completing the job must not overwrite the reason with a success text.
    QCOMPARE(m_page->resourceRow()->detailText(), QStringLiteral("资源包配置获取失败，未下载设备资源"));
    // The same job again, now with a configuration that named no pack.
    m_flow->configureJob({device(QStringLiteral("a"))}, {}, folder, false);
    QCOMPARE(m_page->resourceRow()->state(), int(TaskRowState::Complete));
    QCOMPARE(m_page->resourceRow()->detailText(), QStringLiteral("无需下载"));
}

// A pack without a size counts nothing until a total is reported; with
// none known at all the resource share stays 0 until every pack is done.
void DownloadProgressPageTest::progressCountsOnlyKnownTotals()
{
    QVERIFY(!makePageOverInstalledProduct().isEmpty());
    const QString folder = installedFolder();
    TestResponse held;
    held.holdOpen = true;
    // Both answers are held open, so the progress the bar sees comes from the signals emitted
    // below.
    m_core->server().setResponse(QStringLiteral("/a.bin"), held);
    m_core->server().setResponse(QStringLiteral("/b.bin"), held);
    const QString a = m_core->server().httpUrl(QStringLiteral("/a.bin")).toString();
    const QString b = m_core->server().httpUrl(QStringLiteral("/b.bin")).toString();
    m_flow->configureJob({device(QStringLiteral("a")), device(QStringLiteral("b"))},
                         {pack(QStringLiteral("a"), a, "a"), pack(QStringLiteral("b"), b, "b")}, folder);
    m_flow->startJob();
    QCOMPARE(m_page->progressValue(), 0);
    emit m_manager->downloadProgress(a, 500, -1);
    // A total of -1 means unknown, so the 500 bytes received are not counted either.
    QCOMPARE(m_page->progressValue(), 0);
    emit m_manager->downloadProgress(a, 500, 1000);
    // 500 of 1000. The second pack has no known total yet and is left out, and the installed core
    // takes no share of the bar.
    QCOMPARE(m_page->progressValue(), 50);
    emit m_manager->downloadProgress(b, 3000, 3000);
    // (500 + 3000) / (1000 + 3000) is 87.5 %, which is rounded to 88.
    QCOMPARE(m_page->progressValue(), 88); // 3500 of 4000
    emit m_manager->downloadFinished(a, QString());
    emit m_manager->downloadFinished(b, QString());
    // Completion outweighs the byte count: the last report for the first pack was still 500 of
    // 1000.
    QCOMPARE(m_page->progressValue(), 100);
}

void DownloadProgressPageTest::barStopsAt99UntilEverythingIsDone()
{
    makePage();
    const QString a = QStringLiteral("http://127.0.0.1:1/a.bin");
    // The job is configured but not started, so the emitted signals alone move the page. The
    // target folder holds no product, which makes the core part of the job.
    m_flow->configureJob({device(QStringLiteral("a"))}, {pack(QStringLiteral("a"), a, "a", 100)},
                         m_fixture.path(QStringLiteral("New/TandrelLoom")));
    emit m_manager->downloadProgress(a, 100, 100);
    emit m_flow->backend()->progressChanged(100);
    QCOMPARE(m_page->progressValue(), 99); // all bytes, but the pack is not extracted and the core not done
    emit m_manager->downloadFinished(a, QString());
    // The pack is finished now, but the core has only reported 100 % and not its completion, so
    // the last percent is still held back.
    QCOMPARE(m_page->progressValue(), 99);
    QCOMPARE(m_page->resourceRow()->detailText(), QStringLiteral("下载完成"));
    QCOMPARE(m_page->coreRow()->detailText(), QStringLiteral("100%"));
}

void DownloadProgressPageTest::previousPausesPacksNotCore()
{
    // The stalled file keeps the core busy and the slow pack keeps loading, so both are still
    // running when the button is clicked.
    m_core->stallBigFile();
    const QString url = serveSlowPack(200000);
    makePage();
    QSignalSpy back(m_page.get(), &DownloadProgressPage::backRequested);
    m_flow->configureJob({device(QStringLiteral("a"))}, {pack(QStringLiteral("a"), url, QByteArray(200000, 'q'))},
                         m_fixture.path(QStringLiteral("Programs/TandrelLoom")));
    m_flow->startJob();
    QTRY_VERIFY_WITH_TIMEOUT(m_flow->backend()->canPause(), kRunTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_page->resourceRow()->detailText(), QStringLiteral("下载中"), kRunTimeoutMs);
    m_page->previousButton()->click();
    QCOMPARE(back.count(), 1);
    QVERIFY(m_flow->isPaused());
    // The flow counts as paused although the core sync goes on, so the two isPaused() answers
    // differ here on purpose.
    QVERIFY(!m_flow->backend()->isPaused());
    QTRY_COMPARE(m_page->resourceRow()->state(), int(TaskRowState::Paused));
    QVERIFY(m_flow->backend()->isRunning());
    // Stops the core sync as well and removes its staging folder before returning, which is why
    // both are checked without waiting.
    m_flow->partialDownloadCleanup();
    QVERIFY(!m_flow->backend()->isRunning());
    QVERIFY(!QFileInfo::exists(m_fixture.path(QStringLiteral("Programs/TandrelLoom/.update/staging"))));
}

void DownloadProgressPageTest::pauseWhileOnlyTheCoreRuns()
{
    startPausableCoreJob();
    if (QTest::currentTestFailed())
        return;
    // The runner's thread allows the pause first; the button follows with the next progress report.
    QTRY_VERIFY_WITH_TIMEOUT(m_page->pauseButton()->isEnabled(), kRunTimeoutMs);
    m_page->pauseButton()->click();
    // With no pack in the job, the button pauses the core itself, unlike the previous button in
    // the test above.
    QVERIFY(m_flow->backend()->isPaused());
    QCOMPARE(m_page->pauseButton()->text(), QStringLiteral("继续下载"));
    QCOMPARE(m_page->statusLabel()->text(), QStringLiteral("●  下载已暂停，临时文件已保留。"));
    m_page->pauseButton()->click();
    QVERIFY(!m_flow->backend()->isPaused());
    QCOMPARE(m_page->pauseButton()->text(), QStringLiteral("暂停下载"));
    // Ends the held sync, so it is no longer running when cleanup() releases the flow and the
    // server.
    m_flow->partialDownloadCleanup();
    QVERIFY(!m_flow->backend()->isRunning());
}

// A download issue of the core sync pauses the packs while the user decides;
// leaving cancels everything, cleans up and returns.
void DownloadProgressPageTest::downloadIssueExitReturns()
{
    // The big file is answered with an error on each try, so the retries run out and the core sync
    // has to ask the user.
    m_core->server().setResponse(QStringLiteral("/pool/data/big.bin"), TestResponse::error(503));
    const QString url = serveSlowPack(400000);
    makePage();
    QSignalSpy cancelled(m_page.get(), &DownloadProgressPage::cancelRequested);
    QSignalSpy packPaused(m_manager.get(), &DownloadManager::downloadPaused);
    int prompts = 0;
    // Stands in for the dialog and answers at once; false chooses to leave instead of trying
    // again.
    m_page->setIssuePrompt([&](QWidget *, bool) {
        ++prompts;
        return false;
    });
    const QString folder = m_fixture.path(QStringLiteral("Programs/TandrelLoom"));
    m_flow->configureJob({device(QStringLiteral("a"))}, {pack(QStringLiteral("a"), url, QByteArray(400000, 'q'))},
                         folder);
    m_flow->startJob();
    // Leaving has already stopped the core and removed the partial files when the count reaches 1,
    // so the checks below need no further waiting.
    QTRY_COMPARE_WITH_TIMEOUT(cancelled.count(), 1, kRunTimeoutMs);
    QCOMPARE(prompts, 1);
    QVERIFY(packPaused.count() >= 1);
    QVERIFY(!m_flow->backend()->isRunning());
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/.update/staging")));
    QVERIFY(m_manager->activeTemporaryFiles().isEmpty());
}

void DownloadProgressPageTest::cancelResetsAndSignals()
{
    startPausableCoreJob();
    if (QTest::currentTestFailed())
        return;
    QSignalSpy cancelled(m_page.get(), &DownloadProgressPage::cancelRequested);
    m_page->secondButton()->click();
    QCOMPARE(cancelled.count(), 1);
    QCOMPARE(m_page->progressValue(), 0);
    QCOMPARE(m_page->statusLabel()->text(), QStringLiteral("●  请保持网络连接，不要关闭或退出下载器。"));
    // The click resets the page at once, but the core sync may need a moment to stop, so up to 10
    // s are allowed for it.
    QVERIFY(m_flow->backend()->waitForFinished(10000));
}

LOOM_WIDGET_TEST_MAIN(DownloadProgressPageTest)

#include "tst_downloadprogresspage.moc"
