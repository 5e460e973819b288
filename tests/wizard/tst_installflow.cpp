/*
 * Runs InstallFlow against a local test server, from configureJob and startJob through the core
 * sync and pack downloads to completion, failure, cancelling or cleanup. UpdateWindowFixture
 * serves the manifest and release files, and WizardFixture supplies scratch folders and product
 * registration. init starts both, but each case calls makeFlow itself, so it can prepare server
 * and disk beforehand. Results arrive through the event loop, which is why cases wait with the
 * QTRY macros before comparing.
 */
#include "app/runlog.h"
#include "net/downloadmanager.h"
#include "platform/installationlock.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"
#include "tests/support/testserver.h"
#include "tests/ui/updatewindowfixture.h"
#include "tests/ui/wizard/wizardfixture.h"
#include "tests/wizard/installjobfixtures.h"
#include "update/manifestupdatebackend.h"
#include "wizard/installflow.h"

#include <QDir>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace installjob;

// The install job without a window: the real core sync against a test
// server, the pack downloads, cancelling, leaving and cleaning up.
class InstallFlowTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void coreSyncAndSharedPackDownloadedOnce();
    void unchangedJobKeepsItsProgress();
    void closingIdleDeletesNothing();
    void relativeFolderNeverCleaned();
    void anotherSyncsStagingSurvivesClose();
    void downloadIssueRetryResumesEverything();
    void changedJobWaitsForTheCancelledCore_data();
    void changedJobWaitsForTheCancelledCore();
    void cancelKeepsNoRunLog();
    void failureKeepsTheRunLog_data();
    void failureKeepsTheRunLog();

private:
    void makeFlow();

    WizardFixture m_fixture;
    std::unique_ptr<UpdateWindowFixture> m_core;
    std::unique_ptr<DownloadManager> m_manager;
    // Declared after m_manager because it works with a raw pointer to it: members are destroyed in
    // reverse order, so the flow goes first even without cleanup.
    std::unique_ptr<InstallFlow> m_flow;
};

void InstallFlowTest::init()
{
    QVERIFY(m_fixture.start());
    m_core = std::make_unique<UpdateWindowFixture>();
    QString errorText;
    QVERIFY2(m_core->start(&errorText), qPrintable(errorText));
    // Puts the manifest and release files on the server; makeFlow points the flow at that
    // manifest.
    m_core->publish(m_core->release());
}

void InstallFlowTest::cleanup()
{
    // The flow goes before the manager it points to, and the server goes last because both may
    // still have requests open on it.
    m_flow.reset();
    m_manager.reset();
    m_core.reset();
}

// Call once per case: a second call would replace the manager while the old flow still points to
// it.
void InstallFlowTest::makeFlow()
{
    m_manager = std::make_unique<DownloadManager>();
    m_flow = std::make_unique<InstallFlow>(m_manager.get());
    // Has to be set before startJob so that the sync reads the test server's manifest.
    m_flow->setCoreManifestSource(m_core->server().httpUrl(QStringLiteral("/manifest.json")).toString());
    // Keeps cases with failing requests within the run timeout.
    UpdateWindowFixture::shortenRetries(m_flow->backend());
}

// The real core sync installs the release; two devices sharing one pack
// address download it once; the program is the installed executable.
void InstallFlowTest::coreSyncAndSharedPackDownloadedOnce()
{
    const QByteArray content(4096, 'p');
    m_core->server().setResponse(QStringLiteral("/packs/shared.bin"), TestResponse::ok(content));
    const QString url = m_core->server().httpUrl(QStringLiteral("/packs/shared.bin")).toString();
    makeFlow();
    // The spy must be connected before startJob, or an early signal would be missed.
    QSignalSpy completed(m_flow.get(), &InstallFlow::completed);
    const QString folder = m_fixture.path(QStringLiteral("Programs/TandrelLoom"));
    // Two separate devices and packs that have only the address in common, so one request must
    // serve both.
    m_flow->configureJob({device(QStringLiteral("a")), device(QStringLiteral("b"))},
                         {pack(QStringLiteral("a"), url, content, 4096), pack(QStringLiteral("b"), url, content, 4096)},
                         folder);
    m_flow->startJob();
    QTRY_COMPARE_WITH_TIMEOUT(completed.count(), 1, kRunTimeoutMs);
    QCOMPARE(m_core->server().requestCount(QStringLiteral("/packs/shared.bin")), 1);
    QCOMPARE(readFile(folder + QStringLiteral("/data/big.bin")), m_core->release().value(QStringLiteral("data/big.bin")));
    QCOMPARE(m_flow->job().overallPercent(), 100);
    QCOMPARE(m_flow->job().coreState(), CoreState::Done);
    QCOMPARE(m_flow->installedExecutable(), folder + QStringLiteral("/Tandrel Loom.exe"));
    QVERIFY(m_flow->isComplete());
    // The core was put there by this job, not found already installed, and the flow keeps the two
    // apart.
    QVERIFY(!m_flow->coreWasInstalled());
}

// Coming forward again with the same devices, packs and folder keeps the job.
void InstallFlowTest::unchangedJobKeepsItsProgress()
{
    // With the product already in the target folder, the pack alone decides the percentage checked
    // below.
    QVERIFY(!m_fixture.installProduct(m_fixture.path(QStringLiteral("Installed/TandrelLoom"))).isEmpty());
    makeFlow();
    // Nothing is expected to answer at this address; the progress is supplied by hand.
    const QString a = QStringLiteral("http://127.0.0.1:1/a.bin");
    const QList<DeviceCatalogEntry> devices{device(QStringLiteral("a"))};
    const QList<ResourcePackEntry> packs{pack(QStringLiteral("a"), a, "a", 1000)};
    const QString folder = m_fixture.path(QStringLiteral("Installed/TandrelLoom"));
    m_flow->configureJob(devices, packs, folder);
    m_flow->startJob();
    // Qt signals are public, so the test can emit one in the manager's place: 400 of 1000 bytes
    // makes 40 percent.
    emit m_manager->downloadProgress(a, 400, 1000);
    const QString signature = m_flow->jobSignature();
    m_flow->configureJob(devices, packs, folder);
    QCOMPARE(m_flow->jobSignature(), signature);
    QCOMPARE(m_flow->job().overallPercent(), 40);
    // Only the folder differs, and that is enough for a new signature and progress back at 0.
    m_flow->configureJob(devices, packs, m_fixture.path(QStringLiteral("Elsewhere/TandrelLoom")));
    QVERIFY(m_flow->jobSignature() != signature);
    QCOMPARE(m_flow->job().overallPercent(), 0);
}

void InstallFlowTest::closingIdleDeletesNothing()
{
    const QString folder = m_fixture.path(QStringLiteral("Programs/TandrelLoom"));
    // Looks like what an interrupted sync leaves behind. The job below is configured but not
    // started, so the folder is not its to delete.
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/.update/staging/7")));
    makeFlow();
    m_flow->configureJob({}, {}, folder);
    m_flow->partialDownloadCleanup();
    QVERIFY(QFileInfo(folder + QStringLiteral("/.update/staging/7")).isDir());
}

void InstallFlowTest::relativeFolderNeverCleaned()
{
    // The working directory belongs to the whole process, so it is remembered here and put back at
    // the end for later cases.
    const QString previous = QDir::currentPath();
    // Makes the relative folder resolve inside the fixture, where a staging folder really exists
    // to be deleted by mistake.
    QVERIFY(QDir::setCurrent(m_fixture.path(QString())));
    QVERIFY(QDir().mkpath(QStringLiteral("rel/TandrelLoom/.update/staging/7")));
    QVERIFY(!m_fixture.installProduct(m_fixture.path(QStringLiteral("Installed/TandrelLoom"))).isEmpty());
    makeFlow();
    TestResponse held;
    // The server keeps the request open, so the pack is still unfinished when the job is left.
    held.holdOpen = true;
    m_core->server().setResponse(QStringLiteral("/packs/held.bin"), held);
    const QString url = m_core->server().httpUrl(QStringLiteral("/packs/held.bin")).toString();
    m_flow->configureJob({device(QStringLiteral("a"))}, {pack(QStringLiteral("a"), url, "x")},
                         QStringLiteral("rel/TandrelLoom"));
    m_flow->startJob();
    m_flow->leaveJob(); // paused: the cleanup has work to do
    // Must come before the call that logs. Qt Test also fails the case if the message does not
    // appear, which proves that the cleanup got as far as checking the path.
    QTest::ignoreMessage(QtWarningMsg,
                         "[部分下载清理] 安装目录不是绝对路径，跳过暂存目录清理： rel/TandrelLoom");
    m_flow->partialDownloadCleanup();
    QVERIFY(QFileInfo(QStringLiteral("rel/TandrelLoom/.update/staging/7")).isDir());
    QVERIFY(QDir::setCurrent(previous));
}

// A second wizard on the same folder is refused the sync; closing it while
// its packs are paused must leave the running sync's staging alone.
void InstallFlowTest::anotherSyncsStagingSurvivesClose()
{
    const QString folder = m_fixture.path(QStringLiteral("Programs/TandrelLoom"));
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/.update/staging/7")));
    QVERIFY(writeFile(folder + QStringLiteral("/.update/staging/7/app.bin"), "staged by the other sync"));
    InstallationLock otherSync;
    QString errorText;
    // The test plays the other wizard by holding the lock file that a sync in this folder needs.
    QCOMPARE(otherSync.tryLock(folder + QStringLiteral("/.update/sync.lock"), &errorText),
             InstallationLock::Result::Acquired);
    TestResponse held;
    held.holdOpen = true;
    m_core->server().setResponse(QStringLiteral("/packs/held.bin"), held);
    const QString url = m_core->server().httpUrl(QStringLiteral("/packs/held.bin")).toString();
    makeFlow();
    m_flow->configureJob({device(QStringLiteral("a"))}, {pack(QStringLiteral("a"), url, "x")}, folder);
    m_flow->startJob();
    // The refused lock fails the core while the held pack is still open, leaving a job that can be
    // paused.
    QTRY_COMPARE_WITH_TIMEOUT(m_flow->job().coreState(), CoreState::Failed, kRunTimeoutMs);
    // The flow's own sync has ended, so the lock is the only sign that somebody still uses the
    // staging folder.
    QVERIFY(!m_flow->backend()->isRunning());
    m_flow->leaveJob();
    QVERIFY(m_flow->isPaused());
    // Anchored at the start only, because the message goes on after this text.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^\\[部分下载清理\\] 安装目录正被另一个同步使用")));
    m_flow->partialDownloadCleanup();
    QCOMPARE(readFile(folder + QStringLiteral("/.update/staging/7/app.bin")), QByteArray("staged by the other sync"));
    // Once the other sync has ended, a leftover staging folder is cleaned up as usual.
    otherSync.unlock();
    // The cleanup acts on a paused job, so the job is left once more before the second attempt.
    m_flow->leaveJob();
    m_flow->partialDownloadCleanup();
    // The staging folder itself goes, not just the numbered folder inside it.
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/.update/staging")));
}

void InstallFlowTest::downloadIssueRetryResumesEverything()
{
    const QByteArray big = m_core->release().value(QStringLiteral("data/big.bin"));
    // Responses are handed out in order. The automatic attempts must run out on the 503 answers
    // for downloadIssue to be raised, and a later retry reaches the real file.
    m_core->server().setResponses(QStringLiteral("/pool/data/big.bin"),
                                  {TestResponse::error(503), TestResponse::error(503), TestResponse::error(503),
                                   TestResponse::ok(big)});
    const QByteArray content(300000, 'r');
    TestResponse slowPack = TestResponse::ok(content);
    // 300000 bytes at 150000 per second take about two seconds, so the pack is still downloading
    // when the core gives up and there is something to pause and resume.
    slowPack.dripBytesPerSecond = 150000;
    m_core->server().setResponse(QStringLiteral("/packs/retry.bin"), slowPack);
    const QString url = m_core->server().httpUrl(QStringLiteral("/packs/retry.bin")).toString();
    makeFlow();
    QSignalSpy completed(m_flow.get(), &InstallFlow::completed);
    QSignalSpy resumed(m_manager.get(), &DownloadManager::downloadResumed);
    // Starts as false, so the check at the end also fails if the issue is not raised.
    bool pausedWhileAsked = false;
    connect(m_flow.get(), &InstallFlow::downloadIssue, this, [&](bool storageFailure) {
        // Read before answering, because the answer resumes the downloads and ends the pause.
        pausedWhileAsked = !storageFailure && m_flow->isPaused();
        // The answer is given inside the signal handler, so the flow has to accept it before its
        // own emit has returned.
        m_flow->answerDownloadIssue(true);
    });
    const QString folder = m_fixture.path(QStringLiteral("Programs/TandrelLoom"));
    m_flow->configureJob({device(QStringLiteral("a"))}, {pack(QStringLiteral("a"), url, content)}, folder);
    m_flow->startJob();
    QTRY_COMPARE_WITH_TIMEOUT(completed.count(), 1, kRunTimeoutMs);
    QVERIFY(pausedWhileAsked);
    // At least one and not exactly one, since the issue can be raised and answered more than once.
    QVERIFY(resumed.count() >= 1);
    QCOMPARE(readFile(folder + QStringLiteral("/data/big.bin")), big);
    QCOMPARE(m_flow->job().overallPercent(), 100);
}

// Back while the core sync runs, then forward with another folder (or Cancel
// and Next at once): the new job's core must be installed, and nothing the
// cancelled run still reports may count for it.
void InstallFlowTest::changedJobWaitsForTheCancelledCore_data()
{
    QTest::addColumn<bool>("cancelFirst");
    QTest::newRow("changed folder") << false;
    QTest::newRow("cancel, then next") << true;
}

void InstallFlowTest::changedJobWaitsForTheCancelledCore()
{
    QFETCH(bool, cancelFirst);
    // Holds back the big file so that the first core sync is still running when the job changes.
    m_core->stallBigFile();
    makeFlow();
    QSignalSpy completed(m_flow.get(), &InstallFlow::completed);
    const QString first = m_fixture.path(QStringLiteral("Programs/First/TandrelLoom"));
    const QString second = m_fixture.path(QStringLiteral("Programs/Second/TandrelLoom"));
    m_flow->configureJob({}, {}, first);
    m_flow->startJob();
    // Waits until the sync is far enough along to be paused, so that the change hits a run in
    // progress.
    QTRY_VERIFY_WITH_TIMEOUT(m_flow->backend()->canPause(), kRunTimeoutMs);
    m_core->publish(m_core->release()); // the next run is not held
    // One row cancels and configures the same folder again. The other only changes the folder, so
    // configureJob itself has to retire the running sync.
    if (cancelFirst) {
        m_flow->cancelJob();
        m_flow->configureJob({}, {}, first);
    } else {
        m_flow->configureJob({}, {}, second);
    }
    // Started without waiting for the cancelled run to end, so the new core has to be queued
    // behind it and not be lost.
    m_flow->startJob();
    QTRY_COMPARE_WITH_TIMEOUT(completed.count(), 1, kRunTimeoutMs);
    const QString target = cancelFirst ? first : second;
    QVERIFY(QFileInfo::exists(target + QStringLiteral("/Tandrel Loom.exe")));
    QCOMPARE(m_flow->job().coreState(), CoreState::Done);
    QCOMPARE(m_flow->job().overallPercent(), 100);
    // The first run was cut off before its program was in place. In the cancel row the first
    // folder is the target itself, so the check does not apply there.
    if (!cancelFirst)
        QVERIFY(!QFileInfo::exists(first + QStringLiteral("/Tandrel Loom.exe")));
}

// A cancel the user asked for is no failure: the log goes as after a clean run.
void InstallFlowTest::cancelKeepsNoRunLog()
{
    m_core->stallBigFile();
    const QString logDir = m_fixture.path(QStringLiteral("logs"));
    QVERIFY(QDir().mkpath(logDir));
    // Kept outside the block because the file is looked up after the RunLog is gone.
    QString logPath;
    {
        RunLog log(logDir);
        QVERIFY2(log.isActive(), qPrintable(log.errorString()));
        logPath = log.filePath();
        makeFlow();
        m_flow->configureJob({}, {}, m_fixture.path(QStringLiteral("Programs/TandrelLoom")));
        m_flow->startJob();
        QTRY_VERIFY_WITH_TIMEOUT(m_flow->backend()->canPause(), kRunTimeoutMs);
        m_flow->cancelJob();
        // Blocks until the sync has ended. Its last report may still be queued, and the wait below
        // runs the event loop to deliver it.
        QVERIFY(m_flow->backend()->waitForFinished(10000));
        QTest::qWait(200); // the cancelled run's last report arrives
        // Waiting and not Failed: the late report of a cancelled run must not be counted as a
        // failure.
        QCOMPARE(m_flow->job().coreState(), CoreState::Waiting);
        // Flow and manager are torn down while the log is still open, so what they do on the way
        // out is covered too.
        m_flow.reset();
        m_manager.reset();
    }
    QVERIFY2(!QFileInfo::exists(logPath), "a deliberate cancel kept the run log");
}

// A failed pack or core sync is shown to the user; the run's log keeps the
// reason for support instead of being deleted as after a clean run.
void InstallFlowTest::failureKeepsTheRunLog_data()
{
    QTest::addColumn<bool>("packFails");
    QTest::newRow("pack") << true;
    QTest::newRow("core") << false;
}

void InstallFlowTest::failureKeepsTheRunLog()
{
    QFETCH(bool, packFails);
    const QString folder = m_fixture.path(QStringLiteral("Programs/TandrelLoom"));
    // The pack row installs the product first, so that the missing pack is the failure under test.
    // The core row breaks the manifest instead.
    if (packFails)
        QVERIFY(!m_fixture.installProduct(folder).isEmpty());
    else
        m_core->server().setResponse(QStringLiteral("/manifest.json"), TestResponse::error(404));
    m_core->server().setResponse(QStringLiteral("/packs/gone.zip"), TestResponse::error(404));
    const QString url = m_core->server().httpUrl(QStringLiteral("/packs/gone.zip")).toString();
    const QString logDir = m_fixture.path(QStringLiteral("logs"));
    QVERIFY(QDir().mkpath(logDir));
    QString logPath;
    {
        RunLog log(logDir);
        QVERIFY2(log.isActive(), qPrintable(log.errorString()));
        logPath = log.filePath();
        makeFlow();
        const QList<ResourcePackEntry> packs{pack(QStringLiteral("a"), url, "x")};
        // The core row gets no packs, so its failure can only come from the sync.
        m_flow->configureJob({device(QStringLiteral("a"))}, packFails ? packs : QList<ResourcePackEntry>(), folder);
        m_flow->startJob();
        // Waits only for the failure its row is about; the log must not close before it has been
        // reported.
        QTRY_VERIFY_WITH_TIMEOUT(packFails ? m_flow->job().anyPackFailed()
                                           : m_flow->job().coreState() == CoreState::Failed,
                                 kRunTimeoutMs);
        m_flow.reset();
        m_manager.reset();
    }
    QVERIFY2(QFileInfo::exists(logPath), "the log of a failed install was deleted");
    // With the reason (the addresses in it are blanked).
    const QByteArray logged = readFile(logPath);
    // Either the status number or its standard phrase counts as the reason. On a mismatch the last
    // 600 bytes of the log are printed to show what was written instead.
    QVERIFY2(logged.contains("404") || logged.contains("Not Found"), logged.right(600).constData());
}

LOOM_TEST_MAIN(InstallFlowTest)
#include "tst_installflow.moc"
