/*
 * Runs the download phase against a local HTTP server and checks what it stages, logs, asks and
 * puts back when it stops. publish fills pool, manifest and plan together; PhaseHarness runs the
 * phase on a thread of its own, steered through atomics, with results copied out under a mutex.
 * The usual order is publish, answers set for single paths, a registry snapshot, start, finish.
 * Server and log capture live for the whole run, so init clears both and takes a new URL prefix.
 * Two tests drive the counting of failures directly, without a transfer.
 */
#include "sync/downloadphase.h"
#include "sync/installedstate.h"
#include "sync/syncplan.h"
#include "sync/updatemanifest.h"
#include "tests/support/filesizelimit.h"
#include "tests/support/logcapture.h"
#include "tests/support/synctimings.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testfiles.h"
#include "tests/support/testlinks.h"
#include "tests/support/testmain.h"
#include "tests/support/testserver.h"
#include "tests/support/testtools.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <thread>

namespace {

const QString kAppName = QStringLiteral("TandrelLoom");

// A thread that, if a failed check leaves the test early, is stopped through
// stopFlag and joined instead of taking the process down.
class ScopedThread
{
public:
    // The body starts running inside the initializer list, so m_thread has to stay the last
    // member, after the flag. The flag is held by reference and must outlive this object, as must
    // whatever the body captures.
    ScopedThread(std::atomic<int> &stopFlag, std::function<void()> body)
        : m_stopFlag(stopFlag), m_thread(std::move(body))
    {
    }
    ~ScopedThread()
    {
        // After a normal join the thread is no longer joinable and the flag stays untouched. That
        // matters because several of these threads share one cancel flag, and raising it would end
        // the waits of the others.
        if (m_thread.joinable()) {
            m_stopFlag = 1;
            m_thread.join();
        }
    }
    void join() { m_thread.join(); }

private:
    std::atomic<int> &m_stopFlag;
    std::thread m_thread;
};

// The runner's side of a download phase: its flags, what the callbacks received,
// and the phase itself on a thread of its own (as on the runner's worker thread).
class PhaseHarness
{
public:
    // The phase gets pointers to these four, so the harness must outlive its thread. The test
    // writes cancel and paused, the phase writes pausable, and both sides change issue.
    std::atomic<int> cancel{0};
    std::atomic<int> paused{0};
    std::atomic<int> pausable{0};
    DownloadIssueFlag issue{DownloadIssueState::None};
    // A plain bool read on the phase's side, so it has to be set before start().
    bool autoRetry = false; // answer every prompt with retry at once

    // For tests that a failed check left early. The join is done in the destructor's body because
    // the members the thread uses are destroyed right after it.
    ~PhaseHarness()
    {
        if (m_thread.joinable()) {
            cancel = 1;
            m_thread.join();
        }
    }

    void start(const QString &installDirectory, const UpdateManifest &manifest, const SyncPlan &plan,
               const RegistryStateSnapshot &snapshot, const DownloadPhaseTimings &timings)
    {
        // Started before the thread exists and not touched again, so both threads may read it
        // without the lock.
        m_clock.start();
        // Copies manifest, plan, snapshot and timings into the thread, so the caller's objects may
        // change or go away. Harness members are reached through this and are shared.
        m_thread = std::thread([=]() {
            DownloadPhaseFlags flags;
            flags.cancelFlag = &cancel;
            flags.pausedFlag = &paused;
            flags.pausablePhase = &pausable;
            flags.issueState = &issue;
            DownloadPhaseCallbacks callbacks;
            // The lists grow while the test thread polls them, so the callbacks that fill them
            // take the lock.
            callbacks.status = [this](const QString &text) {
                QMutexLocker locker(&m_mutex);
                m_statuses << text;
            };
            callbacks.progress = [this](int percent) {
                QMutexLocker locker(&m_mutex);
                m_progress << percent;
            };
            // The prompt is recorded before it is answered, so the list is complete with autoRetry
            // too. Answering from inside the callback works because the issue flag already reads
            // PromptOpen by then; otherwise retry() would change nothing.
            callbacks.downloadIssue = [this](bool storageFailure) {
                {
                    QMutexLocker locker(&m_mutex);
                    m_prompts << storageFailure;
                }
                if (autoRetry)
                    retry();
            };
            QString error;
            ErrorKind kind = ErrorKind::None;
            StagedFileDigests digests;
            const bool ok = runDownloadPhase(installDirectory, kAppName, manifest, plan, snapshot, flags, callbacks,
                                             &error, timings, &kind, &digests);
            // Results are gathered in locals and handed over under one lock together with m_done.
            // A test that sees done() true can thus read all the others as final.
            QMutexLocker locker(&m_mutex);
            m_result = ok;
            m_error = error;
            m_kind = kind;
            m_digests = digests;
            m_endedAtMs = m_clock.elapsed();
            m_done = true;
        });
    }

    // Waits for the phase to end and joins it. On a timeout it cancels first and then still waits
    // for the thread, so the test goes on with no phase running, and gets false. To be called once
    // after start().
    bool finish(int timeoutMs = 60000)
    {
        const bool ended = waitFor([this]() { return done(); }, timeoutMs);
        if (!ended)
            cancel = 1;
        m_thread.join();
        return ended;
    }

    // IncrementalUpdateRunner::resolveDownloadIssue(true) and (false).
    void retry()
    {
        // Changes the flag only from PromptOpen. A retry sent when no prompt is open is dropped,
        // and an answer already given is not overwritten.
        DownloadIssueState expected = DownloadIssueState::PromptOpen;
        issue.compare_exchange_strong(expected, DownloadIssueState::RetryAnswered);
    }
    void exitUpdate()
    {
        // cancel goes first: a phase held by the pause then finds the cancel as soon as it is let
        // go, instead of claiming another file in between.
        cancel = 1;
        paused = 0;
    }

    bool done() { QMutexLocker l(&m_mutex); return m_done; }
    bool result() { QMutexLocker l(&m_mutex); return m_result; }
    QString error() { QMutexLocker l(&m_mutex); return m_error; }
    ErrorKind kind() { QMutexLocker l(&m_mutex); return m_kind; }
    StagedFileDigests digests() { QMutexLocker l(&m_mutex); return m_digests; }
    qint64 endedAtMs() { QMutexLocker l(&m_mutex); return m_endedAtMs; }
    // Same clock as endedAtMs(), so the two can be subtracted to tell how long the phase took to
    // react.
    qint64 nowMs() const { return m_clock.elapsed(); }
    QList<bool> prompts() { QMutexLocker l(&m_mutex); return m_prompts; }
    QList<int> progress() { QMutexLocker l(&m_mutex); return m_progress; }
    QStringList statuses() { QMutexLocker l(&m_mutex); return m_statuses; }

private:
    std::thread m_thread;
    QElapsedTimer m_clock;
    QMutex m_mutex;
    bool m_done = false;
    bool m_result = false;
    QString m_error;
    ErrorKind m_kind = ErrorKind::None;
    StagedFileDigests m_digests;
    qint64 m_endedAtMs = -1;
    QList<bool> m_prompts;
    QList<int> m_progress;
    QStringList m_statuses;
};

} // namespace

// init and cleanup surround each data row, so install folder, pool, manifest and plan start empty
// each time. Tests fill manifest and plan through publish and may then change single answers on
// the server.
class DownloadPhaseTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void workerCount_data();
    void workerCount();
    void issueRoundsCountNetworkFailures();
    void issueRoundsStorageAndWaiting();
    void downloadsEveryFile_data();
    void downloadsEveryFile();
    void progressFollowsTheBytesOfOneLargeFile();
    void digestMismatchIsRetriedLikeNetworkFailure();
    void threeNetworkFailuresRaiseOnePromptAndRetryStartsNewRound();
    void storageFailurePromptsOnFirstAttempt();
    void exitAnswerCancelsAndRestores();
    void pauseHoldsTransfersAndClaims_data();
    void pauseHoldsTransfersAndClaims();
    void holdDoesNotUseUpBackoff();
    void cancelDuringBackoffEndsQuickly();
    void undeletableStagingFolder_data();
    void undeletableStagingFolder();
    void stagingBehindLinkIsNeverDeleted();
    void temporaryNamesNeverMeetStagedOnes_data();
    void temporaryNamesNeverMeetStagedOnes();
    void failedRestoreBeforeDownloadIsReported_data();
    void failedRestoreBeforeDownloadIsReported();
    void faultyServerRunIsCompleteAndReproducible();
    void pauseStormUnderFaultsLosesAndDoublesNothing();

private:
    TestFunctionHome m_home;
    // Every message of the process, so the tests can look at the phase's log lines.
    std::unique_ptr<LogCapture> m_log;
    // Publishes files (relative path -> content) under m_prefix and plans all of them;
    // served from files in m_pool, or from memory where files may not be written.
    void publish(TestServer &server, const QMap<QString, QByteArray> &files, bool fromMemory = false);
    RegistryStateSnapshot commitPriorState();
    QString stagingFolder() const { return stagingFolderPath(m_install->path(), m_manifest.releaseId); }

    TestServer m_server;
    QScopedPointer<QTemporaryDir> m_install;
    QScopedPointer<QTemporaryDir> m_pool;
    UpdateManifest m_manifest;
    SyncPlan m_plan;
    QString m_prefix; // file pool path on the server, fresh for every test
    int m_poolNumber = 0;
};

void DownloadPhaseTest::initTestCase()
{
    // Set up before the server, so that its start is captured as well; taken down in
    // cleanupTestCase.
    m_log = std::make_unique<LogCapture>();
    QString error;
    QVERIFY2(m_server.start(&error), qPrintable(error));
}

void DownloadPhaseTest::cleanupTestCase()
{
    m_log.reset();
}

void DownloadPhaseTest::init()
{
    QVERIFY(m_home.start());
    m_install.reset(new QTemporaryDir);
    m_pool.reset(new QTemporaryDir);
    QVERIFY(m_install->isValid() && m_pool->isValid());
    // Several tests plant a link at .update/staging or lock .update itself, so the folder has to
    // exist before the phase runs.
    QVERIFY(QDir().mkpath(m_install->path() + QStringLiteral("/.update")));
    m_server.clearFaults();
    m_server.clearRecords();
    // Answers are set per path on a server shared by all tests. A new prefix keeps one set for
    // "a.bin" earlier from being served here.
    m_prefix = QStringLiteral("/pool%1/").arg(++m_poolNumber);
    m_manifest = UpdateManifest();
    m_manifest.version = QStringLiteral("2.0.0");
    m_manifest.manifestVersion = 1;
    // The release being installed is 42, while commitPriorState records 41, so a restored registry
    // can be told from one that moved on.
    m_manifest.releaseId = 42;
    m_manifest.preserve = QStringList{QStringLiteral(".update/**")};
    m_plan = SyncPlan();
    // Tests count log lines exactly, so lines of the row before must go.
    m_log->clear();
}

void DownloadPhaseTest::cleanup()
{
    m_install.reset();
    m_pool.reset();
    m_home.stop();
}

void DownloadPhaseTest::publish(TestServer &server, const QMap<QString, QByteArray> &files, bool fromMemory)
{
    // Registered in both modes. Files kept in memory are answered by the response set for their
    // own path, and the pool folder then stays empty.
    server.serveDirectory(m_prefix, m_pool->path());
    m_manifest.downloadBaseUrl = server.httpUrl(m_prefix).toString();
    m_manifest.files.clear();
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        if (fromMemory)
            server.setResponse(m_prefix + it.key(), TestResponse::ok(it.value()));
        else
            QVERIFY(writeFile(m_pool->path() + QLatin1Char('/') + it.key(), it.value()));
        ManifestFileEntry entry;
        entry.path = it.key();
        entry.size = it.value().size();
        entry.sha256 = sha256(it.value());
        m_manifest.files << entry;
    }
    m_plan.downloads = m_manifest.files;
    // The map hands out its keys in case-sensitive order, with "B.bin" before "a.bin"; the plan is
    // put in case-insensitive order, with "a.bin" first. The manifest keeps the map's order.
    std::sort(m_plan.downloads.begin(), m_plan.downloads.end(),
              [](const ManifestFileEntry &a, const ManifestFileEntry &b) { return a.path.toLower() < b.path.toLower(); });
}

// A completed earlier release in the registry, as the snapshot a sync takes first.
RegistryStateSnapshot DownloadPhaseTest::commitPriorState()
{
    // Starts from the current manifest, so it is called after publish; only version and release id
    // are set back.
    UpdateManifest previous = m_manifest;
    previous.version = QStringLiteral("1.0.0");
    previous.releaseId = 41;
    QString error;
    const bool ok = commitRegistryState(kAppName, m_install->path(), previous, QByteArray("{\"prior\":1}"), &error);
    if (!ok)
        qFatal("cannot set up the registry: %s", qPrintable(error));
    // Read back instead of assembled by hand, so the snapshot holds what the registry really
    // returns and can be compared field by field later.
    const RegistryStateSnapshot snapshot = readRegistryState(kAppName);
    // Tests of the restore expect to find "Complete" again. If the set-up had not produced it,
    // they would be comparing against nothing, so the process stops here.
    if (snapshot.updateState != QLatin1String("Complete"))
        qFatal("registry set-up did not take");
    return snapshot;
}

void DownloadPhaseTest::workerCount_data()
{
    // The rows agree with the smaller of the file count and the thread count held between 2 and 8.
    // So 20 files give 8 workers on 16 threads and 2 on a single one, while one file gets one
    // worker in spite of the lower bound.
    QTest::addColumn<int>("files");
    QTest::addColumn<int>("idealThreads");
    QTest::addColumn<int>("expected");
    QTest::newRow("one file") << 1 << 4 << 1;
    QTest::newRow("20 files, 4 threads") << 20 << 4 << 4;
    QTest::newRow("20 files, 16 threads") << 20 << 16 << 8;
    QTest::newRow("20 files, 1 thread") << 20 << 1 << 2;
    QTest::newRow("3 files, 16 threads") << 3 << 16 << 3;
    QTest::newRow("no files") << 0 << 4 << 0;
}

void DownloadPhaseTest::workerCount()
{
    QFETCH(int, files);
    QFETCH(int, idealThreads);
    QFETCH(int, expected);
    QCOMPARE(downloadWorkerCount(files, idealThreads), expected);
}

void DownloadPhaseTest::issueRoundsCountNetworkFailures()
{
    std::atomic<int> cancel{0};
    DownloadIssueFlag issue{DownloadIssueState::None};
    // A second stop signal beside cancel. The last part of the test sets it to end a wait while
    // cancel is still 0.
    std::atomic<int> failed{0};
    DownloadPhaseFlags flags;
    flags.cancelFlag = &cancel;
    flags.issueState = &issue;
    // One number tells both count and kind: a network prompt adds 1, a storage prompt 100, so the
    // checks for exactly 1 also rule out a storage prompt.
    std::atomic<int> prompts{0};
    DownloadIssueRounds rounds(flags, &failed, [&](bool storage) { prompts += storage ? 100 : 1; }, 5);

    // Below the threshold: back off and retry, no prompt.
    QVERIFY(rounds.enterIssueRound(false, QStringLiteral("a"), 1));
    QVERIFY(rounds.enterIssueRound(false, QStringLiteral("b"), 1));
    // Both calls returned true, which means that the caller may try again, and both were counted,
    // one short of the threshold of 3.
    QCOMPARE(rounds.networkFailureCount(), 2);
    QCOMPARE(prompts.load(), 0);

    // The third raises the prompt and waits for the answer; a fourth, meanwhile, waits without counting.
    std::atomic<int> thirdResult{-1};
    std::atomic<int> fourthResult{-1};
    ScopedThread third(cancel, [&]() { thirdResult = rounds.enterIssueRound(false, QStringLiteral("c"), 1) ? 1 : 0; });
    // The fourth failure may start only once the prompt is open. Started earlier, it could be
    // counted third and raise the prompt itself.
    QVERIFY(waitFor([&]() { return issue.load() == DownloadIssueState::PromptOpen; }, 5000));
    ScopedThread fourth(cancel, [&]() { fourthResult = rounds.enterIssueRound(false, QStringLiteral("d"), 2) ? 1 : 0; });
    QVERIFY(waitFor([&]() { return !m_log->containing(QStringLiteral("[下载异常][等待当前弹窗]")).isEmpty(); }, 5000));
    // Leaves time for a call to return too early; the two results are looked at after it.
    QThread::msleep(50);
    QCOMPARE(thirdResult.load(), -1);
    QCOMPARE(fourthResult.load(), -1);
    QCOMPARE(prompts.load(), 1);
    QCOMPARE(rounds.networkFailureCount(), 3);
    QVERIFY(m_log->first(QStringLiteral("[下载异常][触发提示]")).contains(
        QStringLiteral("round= 1 type= network count= 3 threshold= 3 path= c attempt= 1")));
    QVERIFY(m_log->first(QStringLiteral("[下载异常][等待当前弹窗]")).contains(
        QStringLiteral("round= 1 path= d attempt= 2 type= network")));

    // The test gives the user's answer. One answer has to release both the call that raised the
    // prompt and the one that merely waited.
    DownloadIssueState expected = DownloadIssueState::PromptOpen;
    QVERIFY(issue.compare_exchange_strong(expected, DownloadIssueState::RetryAnswered)); // retry
    third.join();
    fourth.join();
    QCOMPARE(thirdResult.load(), 1);
    QCOMPARE(fourthResult.load(), 1);
    QCOMPARE(prompts.load(), 1);

    // The next failure starts round 2 with the count back at 0.
    QVERIFY(rounds.enterIssueRound(false, QStringLiteral("e"), 2));
    QCOMPARE(rounds.failureRound(), 2);
    // 1 and not 0, because the failure that opens the round is counted in it after the reset. The
    // answered flag is used up at the same time and reads None again.
    QCOMPARE(rounds.networkFailureCount(), 1);
    QVERIFY(issue.load() == DownloadIssueState::None);
    QVERIFY(m_log->first(QStringLiteral("[下载异常][开始新一轮累计]")).contains(
        QStringLiteral("previousRound= 1 previousFailures= 3")));

    // A stop while waiting for an answer ends the wait with false.
    QVERIFY(rounds.enterIssueRound(false, QStringLiteral("f"), 1));
    // e and f are failures 1 and 2 of this round, so g is the third and opens a prompt that nobody
    // answers.
    std::atomic<int> stoppedResult{-1};
    ScopedThread waiting(cancel, [&]() { stoppedResult = rounds.enterIssueRound(false, QStringLiteral("g"), 1) ? 1 : 0; });
    QVERIFY(waitFor([&]() { return issue.load() == DownloadIssueState::PromptOpen; }, 5000));
    // Stops the wait the way a failure elsewhere in the phase would; the prompt is still open when
    // the call gives up.
    failed = 1;
    waiting.join();
    QCOMPARE(stoppedResult.load(), 0);
}

void DownloadPhaseTest::issueRoundsStorageAndWaiting()
{
    std::atomic<int> cancel{0};
    DownloadIssueFlag issue{DownloadIssueState::None};
    DownloadPhaseFlags flags;
    flags.cancelFlag = &cancel;
    flags.issueState = &issue;
    QMutex mutex;
    QList<bool> prompts;
    // Built without a failed flag, so cancel is the one stop signal here. The callback runs on the
    // calling threads, hence the lock around the list.
    DownloadIssueRounds rounds(flags, nullptr, [&](bool storage) {
        QMutexLocker locker(&mutex);
        prompts << storage;
    }, 5);
    const auto promptList = [&]() {
        QMutexLocker locker(&mutex);
        return prompts;
    };
    // Tells whether a prompt was really open. An answer that met none makes the surrounding check
    // fail instead of passing unnoticed.
    const auto answerRetry = [&]() {
        DownloadIssueState expected = DownloadIssueState::PromptOpen;
        return issue.compare_exchange_strong(expected, DownloadIssueState::RetryAnswered);
    };

    // A storage failure asks at once, on its first attempt, without counting.
    std::atomic<int> result{-1};
    ScopedThread first(cancel, [&]() { result = rounds.enterIssueRound(true, QStringLiteral("big.bin"), 1) ? 1 : 0; });
    // Waits for the callback and not for the flag. The answer further down succeeds only if the
    // flag was already PromptOpen when the callback ran.
    QVERIFY(waitFor([&]() { return promptList().size() == 1; }, 5000));
    QCOMPARE(promptList(), QList<bool>{true});
    QCOMPARE(rounds.networkFailureCount(), 0);
    QVERIFY(m_log->first(QStringLiteral("[下载异常][触发提示]")).contains(
        QStringLiteral("round= 1 type= storage count= 0 threshold= 3 path= big.bin attempt= 1")));
    QVERIFY(answerRetry());
    first.join();
    QCOMPARE(result.load(), 1);

    // A storage failure that only waited on another's prompt asks on its own after the answer.
    for (int i = 0; i < 2; ++i)
        QVERIFY(rounds.enterIssueRound(false, QStringLiteral("n%1").arg(i), 1));
    // n0 opens round 2 and n1 follows, so n2 is the third network failure and raises the second
    // prompt. The storage failure is started after that prompt is seen, which makes it the one
    // that waits.
    std::atomic<int> networkResult{-1};
    std::atomic<int> storageResult{-1};
    ScopedThread network(cancel, [&]() { networkResult = rounds.enterIssueRound(false, QStringLiteral("n2"), 1) ? 1 : 0; });
    QVERIFY(waitFor([&]() { return promptList().size() == 2; }, 5000));
    ScopedThread storage(cancel, [&]() { storageResult = rounds.enterIssueRound(true, QStringLiteral("s"), 1) ? 1 : 0; });
    // The log was cleared for this test and nothing waited in round 1, so a single such line shows
    // that the storage failure has reached its wait.
    QVERIFY(waitFor([&]() { return m_log->containing(QStringLiteral("[下载异常][等待当前弹窗]")).size() == 1; }, 5000));
    QVERIFY(answerRetry());
    QVERIFY(waitFor([&]() { return promptList().size() == 3; }, 5000));
    QCOMPARE(promptList(), (QList<bool>{true, false, true}));
    // The first answer let the network failure go but not this one: its own prompt opened round 3
    // and still needs an answer.
    QCOMPARE(storageResult.load(), -1);
    QCOMPARE(rounds.failureRound(), 3);
    QVERIFY(answerRetry());
    network.join();
    storage.join();
    QCOMPARE(networkResult.load(), 1);
    QCOMPARE(storageResult.load(), 1);

    // Exit while waiting: cancel ends the wait with false.
    ScopedThread exiting(cancel, [&]() { result = rounds.enterIssueRound(true, QStringLiteral("x"), 1) ? 1 : 0; });
    QVERIFY(waitFor([&]() { return promptList().size() == 4; }, 5000));
    // result still holds 1 from the first part, so the 0 checked below can only come from this
    // call.
    cancel = 1;
    exiting.join();
    QCOMPARE(result.load(), 0);
}

void DownloadPhaseTest::downloadsEveryFile_data()
{
    QTest::addColumn<int>("fileCount");
    QTest::newRow("nothing planned") << 0;
    QTest::newRow("one file") << 1;
    QTest::newRow("20 files") << 20;
}

void DownloadPhaseTest::downloadsEveryFile()
{
    QFETCH(int, fileCount);
    QMap<QString, QByteArray> files;
    for (int i = 0; i < fileCount; ++i)
        files.insert(QStringLiteral("dir%1/file %2.bin").arg(i % 3).arg(i), patternBytes(1000 + i * 97, i));
    publish(m_server, files);
    // Each answer is delayed, so the requests of one wave arrive together.
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        TestResponse response = TestResponse::ok(it.value());
        response.headerDelayMs = 300;
        m_server.setResponse(m_prefix + it.key(), response);
    }
    // Leftovers of an earlier sync in the staging folder go first.
    QVERIFY(writeFile(stagingFolder() + QStringLiteral("/stale.bin"), "old"));
    // Taken after the leftover is in place and before the phase starts, as a sync takes it: it
    // records "Complete", which the phase replaces by its own mark.
    const RegistryStateSnapshot snapshot = commitPriorState();

    PhaseHarness harness;
    harness.start(m_install->path(), m_manifest, m_plan, snapshot, fastDownloadPhaseTimings());
    QVERIFY(harness.finish());
    QVERIFY2(harness.result(), qPrintable(harness.error()));

    // A successful phase leaves the mark standing. The files are only staged at this point, so the
    // installation does not count as complete yet.
    QCOMPARE(readRegistryState(kAppName).updateState, QStringLiteral("Updating"));
    // Comparing the whole list also shows that stale.bin is gone, and in the row with nothing
    // planned that the staging folder holds no file.
    QCOMPARE(filesBelow(stagingFolder()), QStringList(files.keys()));
    for (auto it = files.constBegin(); it != files.constEnd(); ++it)
        QCOMPARE(readFile(stagingFolder() + QLatin1Char('/') + it.key()), it.value());
    // What each file was written with, for the check after it is installed.
    const StagedFileDigests digests = harness.digests();
    QCOMPARE(digests.size(), files.size());
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        const WrittenFileDigest written = digests.value(it.key());
        QCOMPARE(written.sha256, sha256(it.value()));
        // The identity has to be that of the file now lying in staging; a digest tied to some
        // other file would say nothing about what gets installed.
        QVERIFY2(written.identity == fileIdentity(stagingFolder() + QLatin1Char('/') + it.key()), qPrintable(it.key()));
    }
    QCOMPARE(harness.pausable.load(), 0);
    QVERIFY(harness.prompts().isEmpty());

    // With nothing to download the phase still marked the registry and cleared the staging folder,
    // but shows no status, reports no progress and starts no workers.
    if (fileCount == 0) {
        QVERIFY(harness.statuses().isEmpty());
        QVERIFY(harness.progress().isEmpty());
        QVERIFY(m_log->containing(QStringLiteral("[文件更新] 开始并行下载")).isEmpty());
        return;
    }
    // Asks the same rule with this machine's thread count, so the expected number of workers fits
    // wherever the test runs.
    const int workers = downloadWorkerCount(fileCount, QThread::idealThreadCount());
    QCOMPARE(harness.statuses(), QStringList{QStringLiteral("当前状态: 正在下载更新文件")});
    const QStringList started = m_log->containing(QStringLiteral("[文件更新] 开始并行下载"));
    QCOMPARE(started.size(), 1);
    QVERIFY2(started.first().endsWith(QStringLiteral("fileCount= %1 workerCount= %2").arg(fileCount).arg(workers)),
             qPrintable(started.first()));
    QVERIFY(m_log->first(QStringLiteral("[文件更新] 并行下载任务结束")).contains(
        QStringLiteral("completed= %1 total= %1 cancelled= false").arg(fileCount)));

    // 15 as the transfers begin, then by the bytes received: rising, never back,
    // and 70 once all is verified.
    const QList<int> progress = harness.progress();
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.first(), 15);
    for (int i = 0; i < progress.size(); ++i) {
        // The next check is strict, so a percentage reported twice in a row fails as well as one
        // that goes back.
        QVERIFY2(progress.at(i) >= 15 && progress.at(i) <= 70, qPrintable(QString::number(progress.at(i))));
        if (i > 0)
            QVERIFY(progress.at(i) > progress.at(i - 1));
    }
    QCOMPARE(progress.last(), 70);

    // As many transfers at once as there are workers.
    QList<RecordedRequest> requests = m_server.requests();
    // One request per file: nothing was fetched twice or retried.
    QCOMPARE(requests.size(), fileCount);
    std::sort(requests.begin(), requests.end(),
              [](const RecordedRequest &a, const RecordedRequest &b) { return a.receivedAtMs < b.receivedAtMs; });
    // Counts requests that came within 150 ms of the first. Answers are held for 300 ms, so no
    // worker can be on its second file by then, and the count equals the transfers running
    // together.
    int firstWave = 0;
    for (const RecordedRequest &request : qAsConst(requests)) {
        if (request.receivedAtMs < requests.first().receivedAtMs + 150)
            ++firstWave;
    }
    QCOMPARE(firstWave, workers);
}

// A single large file moves the bar while it arrives, within the same
// range, instead of holding it at the start until it is complete.
void DownloadPhaseTest::progressFollowsTheBytesOfOneLargeFile()
{
    const QByteArray body = patternBytes(400000, 3);
    publish(m_server, {{QStringLiteral("big.bin"), body}, {QStringLiteral("small.bin"), patternBytes(100, 4)}});
    TestResponse held = TestResponse::ok(body);
    // Both files make 400100 bytes. With 200000 of the large one in and the small one done, the
    // bar should stand near 15 + 55 × 200100 / 400100, about 42. The stall ends after 1.5 s and
    // the transfer then completes.
    held.stallAfterBytes = 200000;
    held.stallMs = 1500;
    m_server.setResponse(m_prefix + QStringLiteral("big.bin"), held);

    PhaseHarness harness;
    harness.start(m_install->path(), m_manifest, m_plan, readRegistryState(kAppName), fastDownloadPhaseTimings());
    // Half of the bytes are in while the transfer stalls: about half-way through the range.
    QVERIFY(QTest::qWaitFor([&] {
        const QList<int> progress = harness.progress();
        return !progress.isEmpty() && progress.last() >= 40;
    }, 10000));
    const int midway = harness.progress().last();
    // The upper bound shows that the bar does not run ahead of the bytes while nothing arrives.
    QVERIFY2(midway >= 40 && midway <= 45, qPrintable(QString::number(midway)));
    QVERIFY(harness.finish());
    QVERIFY2(harness.result(), qPrintable(harness.error()));
    QCOMPARE(harness.progress().last(), 70);
}

void DownloadPhaseTest::digestMismatchIsRetriedLikeNetworkFailure()
{
    const QByteArray good = patternBytes(4096, 1);
    publish(m_server, {{QStringLiteral("a.bin"), good}});
    // One byte differs and the length stays the same, so nothing but the digest can give the first
    // answer away.
    QByteArray tampered = good;
    tampered[100] = char(tampered[100] ^ 0x55);
    // Served in this order: the first request gets the wrong bytes, the second the good ones.
    m_server.setResponses(m_prefix + QStringLiteral("a.bin"), {TestResponse::ok(tampered), TestResponse::ok(good)});

    PhaseHarness harness;
    harness.start(m_install->path(), m_manifest, m_plan, readRegistryState(kAppName), fastDownloadPhaseTimings());
    QVERIFY(harness.finish());
    QVERIFY2(harness.result(), qPrintable(harness.error()));
    QCOMPARE(m_server.requestCount(m_prefix + QStringLiteral("a.bin")), 2);
    QCOMPARE(readFile(stagingFolder() + QStringLiteral("/a.bin")), good);
    // A failed attempt leaves two lines, one with its cause and one with the count. A single
    // digest failure stands at 1 of 3, so no prompt may appear.
    const QStringList attempts = m_log->containing(QStringLiteral("[文件更新][下载尝试失败]"));
    QCOMPARE(attempts.size(), 1);
    QVERIFY2(attempts.first().contains(QStringLiteral("path= a.bin attempt= 1 error= 文件 SHA-256 校验失败：a.bin")),
             qPrintable(attempts.first()));
    const QStringList counted = m_log->containing(QStringLiteral("[下载异常][累计失败]"));
    QCOMPARE(counted.size(), 1);
    QVERIFY(counted.first().contains(QStringLiteral("round= 1 count= 1 threshold= 3 path= a.bin attempt= 1")));
    QVERIFY(harness.prompts().isEmpty());
}

void DownloadPhaseTest::threeNetworkFailuresRaiseOnePromptAndRetryStartsNewRound()
{
    QMap<QString, QByteArray> files;
    for (int i = 0; i < 4; ++i)
        files.insert(QStringLiteral("f%1.bin").arg(i), patternBytes(2000, i));
    // Each failure has to come from a worker of its own. With two workers, say, the first two
    // would sit in their back-off before the other files were even asked for.
    if (downloadWorkerCount(files.size(), QThread::idealThreadCount()) < files.size())
        QSKIP("four concurrent failures need four download workers");
    publish(m_server, files);
    // Every first attempt fails; f3 fails its second attempt too. The first answers come late,
    // so all four workers have asked before any failure holds the phase.
    for (int i = 0; i < 4; ++i) {
        TestResponse busy = TestResponse::error(500, "busy");
        busy.headerDelayMs = 300;
        // f0 to f2 get 500 and then their bytes; f3 gets 500, 503 and then its bytes. That makes
        // three requests for f3 and puts exactly one failure into the second round.
        QList<TestResponse> answers{busy};
        if (i == 3)
            answers << TestResponse::error(503, "busy");
        answers << TestResponse::ok(files.value(QStringLiteral("f%1.bin").arg(i)));
        m_server.setResponses(m_prefix + QStringLiteral("f%1.bin").arg(i), answers);
    }
    // A back-off long enough that all four first failures come from four different workers.
    DownloadPhaseTimings timings = fastDownloadPhaseTimings();
    timings.firstBackoffMs = 400;
    // The real poll interval: a failure that lands just after the prompt is raised is still
    // reported (and waits) instead of being held inside its transfer.
    timings.transfer.pollIntervalMs = DownloadPhaseTimings().transfer.pollIntervalMs;

    PhaseHarness harness;
    harness.start(m_install->path(), m_manifest, m_plan, readRegistryState(kAppName), timings);
    QVERIFY(waitFor([&]() { return !harness.prompts().isEmpty(); }, 10000));
    // The fourth failure has reported itself and is waiting. Only from here on is the state
    // settled enough to be counted.
    QVERIFY(waitFor([&]() { return m_log->containing(QStringLiteral("[下载异常][等待当前弹窗]")).size() == 1; }, 5000));
    // While the question is open the phase stands still and nothing more is counted.
    QThread::msleep(600);
    QCOMPARE(harness.prompts(), QList<bool>{false});
    // The 600 ms just waited are longer than the 400 ms back-off, so the two workers backing off
    // would have asked again by now if the open prompt did not hold them.
    QCOMPARE(m_server.requests().size(), 4);
    // Three and not four: the failure that came while the prompt was open waits without being
    // counted.
    QCOMPARE(m_log->containing(QStringLiteral("[下载异常][累计失败]")).size(), 3);
    QCOMPARE(m_log->containing(QStringLiteral("[下载异常][触发提示]")).size(), 1);
    QVERIFY(m_log->first(QStringLiteral("[下载异常][触发提示]")).contains(
        QStringLiteral("round= 1 type= network count= 3 threshold= 3")));
    QVERIFY(harness.issue.load() == DownloadIssueState::PromptOpen);
    QVERIFY(!harness.done());

    harness.retry();
    QVERIFY(harness.finish());
    QVERIFY2(harness.result(), qPrintable(harness.error()));
    QCOMPARE(harness.prompts(), QList<bool>{false});
    // Checked together with the prompts above: the third attempt was reached although the user was
    // asked just once.
    QCOMPARE(m_server.requestCount(m_prefix + QStringLiteral("f3.bin")), 3);
    const QStringList newRound = m_log->containing(QStringLiteral("[下载异常][开始新一轮累计]"));
    QCOMPARE(newRound.size(), 1);
    QVERIFY(newRound.first().contains(QStringLiteral("previousRound= 1 previousFailures= 3")));
    const QStringList counted = m_log->containing(QStringLiteral("[下载异常][累计失败]"));
    // Three from the first round and the 503 for f3, which is number 1 of the second and so raises
    // no prompt.
    QCOMPARE(counted.size(), 4);
    QVERIFY2(counted.last().contains(QStringLiteral("round= 2 count= 1 threshold= 3 path= f3.bin attempt= 2")),
             qPrintable(counted.last()));
    for (auto it = files.constBegin(); it != files.constEnd(); ++it)
        QCOMPARE(readFile(stagingFolder() + QLatin1Char('/') + it.key()), it.value());
}

void DownloadPhaseTest::storageFailurePromptsOnFirstAttempt()
{
    // The rest runs in a child process, since the limit holds for a whole process. 128 stands for
    // the 64 KiB named below, in units of 512 bytes.
    LOOM_RUN_WITH_FILE_SIZE_LIMIT(128);

    // In the child: no file may grow past 64 KiB.
    const QByteArray big = patternBytes(1024 * 1024, 5);
    // Served from memory, because the server runs in the same limited process and could not write
    // the 1 MiB file into the pool either.
    publish(m_server, {{QStringLiteral("big.bin"), big}, {QStringLiteral("small.bin"), patternBytes(1000, 6)}}, true);
    const RegistryStateSnapshot snapshot = readRegistryState(kAppName);
    PhaseHarness harness;
    harness.start(m_install->path(), m_manifest, m_plan, snapshot, fastDownloadPhaseTimings());
    QVERIFY(waitFor([&]() { return !harness.prompts().isEmpty(); }, 10000));
    // Time for a second prompt or another request, should the phase not really be standing still.
    QThread::msleep(100);
    QCOMPARE(harness.prompts(), QList<bool>{true});
    QCOMPARE(m_server.requestCount(m_prefix + QStringLiteral("big.bin")), 1);
    const QStringList raised = m_log->containing(QStringLiteral("[下载异常][触发提示]"));
    QCOMPARE(raised.size(), 1);
    QVERIFY2(raised.first().contains(QStringLiteral("round= 1 type= storage count= 0 threshold= 3 path= big.bin attempt= 1")),
             qPrintable(raised.first()));
    // The attempt is logged as failed with its storage error, but the check below shows that it
    // does not enter the count of network failures.
    QVERIFY(m_log->first(QStringLiteral("[文件更新][下载尝试失败]")).contains(QStringLiteral("error= 写入暂存文件失败：")));
    QVERIFY(m_log->containing(QStringLiteral("[下载异常][累计失败]")).isEmpty());

    harness.exitUpdate();
    QVERIFY(harness.finish());
    QVERIFY(!harness.result());
    // The user's exit decides the outcome: the phase reports a cancel and not the write error that
    // led to the prompt.
    QCOMPARE(harness.error(), QStringLiteral("更新已取消。"));
    QVERIFY(!QFileInfo::exists(stagingFolder()));
}

void DownloadPhaseTest::exitAnswerCancelsAndRestores()
{
    QMap<QString, QByteArray> files;
    for (int i = 0; i < 3; ++i)
        files.insert(QStringLiteral("bad%1.bin").arg(i), patternBytes(1500, i));
    files.insert(QStringLiteral("good.bin"), patternBytes(1500, 9));
    // Three files that fail and one that succeeds: the three first attempts reach the threshold by
    // themselves. A 404 is counted like a failed connection or a 500.
    publish(m_server, files);
    // The failures come a little later, so good.bin is staged before the prompt holds everything.
    for (int i = 0; i < 3; ++i) {
        TestResponse gone = TestResponse::error(404, "gone");
        gone.headerDelayMs = 300;
        m_server.setResponse(m_prefix + QStringLiteral("bad%1.bin").arg(i), gone);
    }
    const RegistryStateSnapshot snapshot = commitPriorState();

    PhaseHarness harness;
    harness.start(m_install->path(), m_manifest, m_plan, snapshot, fastDownloadPhaseTimings());
    QVERIFY(waitFor([&]() { return !harness.prompts().isEmpty(); }, 10000));
    // A finished file is in the staging folder before the exit, so the clean-up has something to
    // remove.
    QVERIFY(waitFor([&]() { return QFileInfo::exists(stagingFolder() + QStringLiteral("/good.bin")); }, 5000));
    QCOMPARE(readRegistryState(kAppName).updateState, QStringLiteral("Updating"));

    harness.exitUpdate();
    QVERIFY(harness.finish());
    QVERIFY(!harness.result());
    QCOMPARE(harness.error(), QStringLiteral("更新已取消。"));
    QCOMPARE(harness.kind(), ErrorKind::Cancelled);
    QVERIFY(!QFileInfo::exists(stagingFolder()));
    // The clean-up takes away this release's staging folder but must leave .update itself.
    QVERIFY(QFileInfo(m_install->path() + QStringLiteral("/.update")).isDir());
    const RegistryStateSnapshot after = readRegistryState(kAppName);
    // Marked "Updating" a moment ago, the registry has to be back at release 41 and "Complete" in
    // each recorded field.
    QCOMPARE(after.updateState, snapshot.updateState);
    QCOMPARE(after.installDirectory, snapshot.installDirectory);
    QCOMPARE(after.installedVersion, snapshot.installedVersion);
    QCOMPARE(after.releaseId, snapshot.releaseId);
    QCOMPARE(after.manifestSha256, snapshot.manifestSha256);
    QCOMPARE(after.manifestFileSize, snapshot.manifestFileSize);
    QCOMPARE(harness.pausable.load(), 0);
    QVERIFY(m_log->first(QStringLiteral("[文件更新] 并行下载任务结束")).contains(QStringLiteral("cancelled= true")));
}

void DownloadPhaseTest::pauseHoldsTransfersAndClaims_data()
{
    QTest::addColumn<bool>("beforeStart");
    QTest::newRow("paused while transfers run") << false;
    QTest::newRow("paused before the phase starts") << true;
}

void DownloadPhaseTest::pauseHoldsTransfersAndClaims()
{
    QFETCH(bool, beforeStart);
    // 16 files of half a second each on at most 8 workers: two waves.
    QMap<QString, QByteArray> files;
    for (int i = 0; i < 16; ++i)
        files.insert(QStringLiteral("p/%1.bin").arg(i, 2, 10, QLatin1Char('0')), patternBytes(20000, i));
    publish(m_server, files);
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        TestResponse response = TestResponse::ok(it.value());
        response.dripBytesPerSecond = 40000;
        m_server.setResponse(m_prefix + it.key(), response);
    }
    // Adds up what lies in the transfer folder. The sum grows while bytes arrive and drops when a
    // finished file leaves for staging, so a constant sum means that neither happens.
    const auto temporaryBytes = [this]() {
        qint64 total = 0;
        QDirIterator it(transferFolderPath(m_install->path()), QDir::Files);
        while (it.hasNext())
            total += QFileInfo(it.next()).size();
        return total;
    };

    PhaseHarness harness;
    if (beforeStart)
        harness.paused = 1;
    harness.start(m_install->path(), m_manifest, m_plan, readRegistryState(kAppName), fastDownloadPhaseTimings());
    if (beforeStart) {
        // The phase reports itself pausable although it is already held, which shows that it got
        // as far as the downloads and stopped there.
        QVERIFY(waitFor([&]() { return harness.pausable.load() == 1; }, 10000));
    } else {
        // Bytes on disk prove that at least one transfer is under way when the pause begins.
        QVERIFY(waitFor([&]() { return temporaryBytes() > 0; }, 10000));
        QCOMPARE(harness.pausable.load(), 1);
        harness.paused = 1;
    }
    // A worker that claimed a file just before the pause still asks for it
    // (each claim is logged): the snapshot waits for those requests.
    QVERIFY(waitFor(
        [&]() { return m_server.requests().size() == m_log->containing(QStringLiteral("[文件更新][下载 ")).size(); },
        10000));
    QThread::msleep(150); // every transfer notices the hold
    const int requestsAtHold = m_server.requests().size();
    const qint64 bytesAtHold = temporaryBytes();
    const QStringList stagedAtHold = filesBelow(stagingFolder());
    // A file of 20000 bytes at 40000 bytes a second needs half a second, so a transfer that
    // ignored the pause would finish within this wait and show in one of the three checks below.
    QThread::msleep(1000); // longer than what is left of any running transfer
    QCOMPARE(m_server.requests().size(), requestsAtHold);
    QCOMPARE(temporaryBytes(), bytesAtHold);
    QCOMPARE(filesBelow(stagingFolder()), stagedAtHold);
    if (beforeStart)
        QCOMPARE(requestsAtHold, 0); // no worker claimed a file
    else
        QVERIFY(requestsAtHold > 0 && requestsAtHold < files.size());
    QVERIFY(!harness.done());

    harness.paused = 0;
    QVERIFY(harness.finish());
    QVERIFY2(harness.result(), qPrintable(harness.error()));
    for (auto it = files.constBegin(); it != files.constEnd(); ++it)
        QCOMPARE(readFile(stagingFolder() + QLatin1Char('/') + it.key()), it.value());
    // One request per file in the end: a held transfer goes on where it stopped and is not started
    // again.
    QCOMPARE(m_server.requests().size(), files.size());
    QCOMPARE(harness.pausable.load(), 0);
}

void DownloadPhaseTest::holdDoesNotUseUpBackoff()
{
    const QByteArray body = patternBytes(800, 4);
    publish(m_server, {{QStringLiteral("a.bin"), body}});
    m_server.setResponses(m_prefix + QStringLiteral("a.bin"), {TestResponse::error(500, "down"), TestResponse::ok(body)});
    DownloadPhaseTimings timings = fastDownloadPhaseTimings();
    // Short slices let the back-off notice the pause soon after it is set, so little of the 400 ms
    // is used up before the hold.
    timings.backoffSliceMs = 20;
    timings.firstBackoffMs = 400;

    PhaseHarness harness;
    harness.start(m_install->path(), m_manifest, m_plan, readRegistryState(kAppName), timings);
    // This line is written as the failure is counted, just before the back-off begins; the pause
    // is set right on it.
    QVERIFY(waitFor([&]() { return !m_log->containing(QStringLiteral("[下载异常][累计失败]")).isEmpty(); }, 10000));
    harness.paused = 1;
    QThread::msleep(800); // twice the back-off
    // If the hold ran down the back-off, the second request would have gone out during the 800 ms.
    QCOMPARE(m_server.requestCount(m_prefix + QStringLiteral("a.bin")), 1);
    // Measures from the release on. Of 400 ms at least 250 must remain, which leaves 150 for the
    // time between the log line and the pause taking hold.
    QElapsedTimer sinceRelease;
    sinceRelease.start();
    harness.paused = 0;
    QVERIFY(m_server.waitForRequests(m_prefix + QStringLiteral("a.bin"), 2, 10000));
    // Most of the back-off is still to be waited after the hold.
    QVERIFY2(sinceRelease.elapsed() >= 250, qPrintable(QString::number(sinceRelease.elapsed())));
    QVERIFY(harness.finish());
    QVERIFY2(harness.result(), qPrintable(harness.error()));
    QCOMPARE(readFile(stagingFolder() + QStringLiteral("/a.bin")), body);
}

void DownloadPhaseTest::cancelDuringBackoffEndsQuickly()
{
    publish(m_server, {{QStringLiteral("a.bin"), patternBytes(100, 1)}});
    m_server.setResponse(m_prefix + QStringLiteral("a.bin"), TestResponse::error(500, "down"));
    DownloadPhaseTimings timings = fastDownloadPhaseTimings();
    timings.backoffSliceMs = DownloadPhaseTimings().backoffSliceMs; // the real 100 ms slices
    // Far longer than the limits below, so the phase can only end in time if the cancel interrupts
    // the back-off.
    timings.firstBackoffMs = 20000;

    PhaseHarness harness;
    harness.start(m_install->path(), m_manifest, m_plan, readRegistryState(kAppName), timings);
    QVERIFY(waitFor([&]() { return !m_log->containing(QStringLiteral("[下载异常][累计失败]")).isEmpty(); }, 10000));
    QThread::msleep(150); // well inside the back-off
    // Read before the flag is set, so the difference to endedAtMs() covers the whole reaction and
    // cannot come out too small.
    const qint64 cancelledAt = harness.nowMs();
    harness.cancel = 1;
    QVERIFY(harness.finish(5000));
    QVERIFY(!harness.result());
    QCOMPARE(harness.error(), QStringLiteral("更新已取消。"));
    // One 100 ms slice plus the clean-up, far inside the 20 s back-off; the
    // margin allows for a machine busy with the parallel suite.
    QVERIFY2(harness.endedAtMs() - cancelledAt <= 1000, qPrintable(QString::number(harness.endedAtMs() - cancelledAt)));
    // The cancel ended the wait without sending the retry.
    QCOMPARE(m_server.requestCount(m_prefix + QStringLiteral("a.bin")), 1);
    QVERIFY(!QFileInfo::exists(stagingFolder()));
}

void DownloadPhaseTest::undeletableStagingFolder_data()
{
    QTest::addColumn<bool>("atStart");
    QTest::newRow("left over from an earlier sync") << true;
    QTest::newRow("after a cancel") << false;
}

void DownloadPhaseTest::undeletableStagingFolder()
{
    QFETCH(bool, atStart);
    publish(m_server, {{QStringLiteral("ok.bin"), patternBytes(500, 1)}, {QStringLiteral("slow.bin"), patternBytes(50000, 2)}});
    TestResponse stuck = TestResponse::ok(patternBytes(50000, 2));
    // Sends 1000 bytes and then nothing more, which keeps the phase in its download while the test
    // locks a file behind its back.
    stuck.stallAfterBytes = 1000;
    stuck.stallMs = -1;
    m_server.setResponse(m_prefix + QStringLiteral("slow.bin"), stuck);
    const RegistryStateSnapshot snapshot = commitPriorState();

    // An immutable file cannot be deleted even by root, so neither can its folder.
    const QString locked = stagingFolder() + QStringLiteral("/locked/keep.txt");
    // Declared before the harness and so destroyed after it: the file stays locked until the phase
    // has ended. It is gone again by the time cleanup removes the install folder.
    ImmutableGuard guard;
    const auto lockFile = [&]() {
        if (!writeFile(locked, "x"))
            return false;
        return guard.lock(locked);
    };

    PhaseHarness harness;
    if (atStart) {
        if (!lockFile())
            QSKIP("chattr +i is not available or not supported by the temporary folder's file system");
        harness.start(m_install->path(), m_manifest, m_plan, snapshot, fastDownloadPhaseTimings());
        QVERIFY(harness.finish());
        QVERIFY(!harness.result());
        // The phase stops before any request. The registry could be put back, so the error names
        // the cause itself and its kind is Storage, not CleanupFailed.
        QCOMPARE(harness.error(), QStringLiteral("无法清理旧暂存目录：%1").arg(stagingFolder()));
        QCOMPARE(harness.kind(), ErrorKind::Storage);
        QVERIFY(m_server.requests().isEmpty());
    } else {
        harness.start(m_install->path(), m_manifest, m_plan, snapshot, fastDownloadPhaseTimings());
        // Waits until one file is staged and the other is being received, so the staging folder
        // exists and is not prepared again after the lock.
        QVERIFY(waitFor([&]() { return QFileInfo::exists(stagingFolder() + QStringLiteral("/ok.bin")); }, 10000));
        QVERIFY(m_server.waitForRequests(m_prefix + QStringLiteral("slow.bin"), 1, 10000));
        if (!lockFile()) {
            // QSKIP leaves the function, so the running phase is ended first.
            harness.cancel = 1;
            harness.finish();
            QSKIP("chattr +i is not available or not supported by the temporary folder's file system");
        }
        harness.cancel = 1;
        QVERIFY(harness.finish());
        QVERIFY(!harness.result());
        // staging=0 says that the folder could not be removed, registry=1 that the registry was
        // restored. The text ends in a blank because the registry's own error would follow there
        // and is empty.
        QCOMPARE(harness.error(), QStringLiteral("DOWNLOAD_CLEANUP_FAILED: staging=0 registry=1 "));
        QCOMPARE(harness.kind(), ErrorKind::CleanupFailed);
        const QStringList critical = m_log->containing(QStringLiteral("[文件更新] 退出清理失败："));
        QCOMPARE(critical, QStringList{QStringLiteral("[文件更新] 退出清理失败：DOWNLOAD_CLEANUP_FAILED: staging=0 registry=1 ")});
    }
    // Either way the registry is back as it was before the sync.
    const RegistryStateSnapshot after = readRegistryState(kAppName);
    QCOMPARE(after.updateState, QStringLiteral("Complete"));
    QCOMPARE(after.releaseId, snapshot.releaseId);
    QCOMPARE(after.manifestSha256, snapshot.manifestSha256);
}

void DownloadPhaseTest::stagingBehindLinkIsNeverDeleted()
{
    // A link planted as .update/staging must not let the clean-up of an old
    // staging folder delete what the link points at.
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    // Seen through the link this is .update/staging/42/keep.txt, exactly inside the folder the
    // phase would clear for release 42.
    const QString victim = outside.path() + QStringLiteral("/%1/keep.txt").arg(m_manifest.releaseId);
    QVERIFY(writeFile(victim, "precious"));
    QString why;
    QVERIFY2(makeLink(outside.path(), m_install->path() + QStringLiteral("/.update/staging"), &why), qPrintable(why));
    publish(m_server, {{QStringLiteral("a.bin"), patternBytes(100, 1)}});
    const RegistryStateSnapshot snapshot = commitPriorState();

    PhaseHarness harness;
    harness.start(m_install->path(), m_manifest, m_plan, snapshot, fastDownloadPhaseTimings());
    QVERIFY(harness.finish());
    QVERIFY(!harness.result());
    // The phase has to refuse here. Clearing the folder through the link would delete the file,
    // and going on would put downloads outside the install folder.
    QCOMPARE(harness.error(), QStringLiteral("无法清理旧暂存目录：%1").arg(stagingFolder()));
    QVERIFY(QFileInfo::exists(victim));
    QVERIFY(m_server.requests().isEmpty());
    QCOMPARE(readRegistryState(kAppName).updateState, QStringLiteral("Complete"));
}

void DownloadPhaseTest::temporaryNamesNeverMeetStagedOnes_data()
{
    // In the second row a suffix such as ".downloading", 12 characters, would turn 250 into 262
    // and 255 into 267, both past the 255 a name may have.
    QTest::addColumn<QStringList>("names");
    QTest::newRow("a file and its name with the old temporary suffix")
        << QStringList{QStringLiteral("a.bin"), QStringLiteral("a.bin.downloading"), QStringLiteral("b/c.bin"),
                       QStringLiteral("b/c.bin.downloading")};
    // 255 bytes is the longest name; a suffix would push it past the limit.
    QTest::newRow("names of the longest length")
        << QStringList{QString(255, QLatin1Char('n')), QStringLiteral("d/") + QString(250, QLatin1Char('m'))};
}

void DownloadPhaseTest::temporaryNamesNeverMeetStagedOnes()
{
    QFETCH(QStringList, names);
    QMap<QString, QByteArray> files;
    // The sizes fall from 40000 by 4000 per name. At 100000 bytes a second a.bin needs 400 ms and
    // a.bin.downloading 360, so the latter is already staged while a.bin is still being written.
    for (int i = 0; i < names.size(); ++i)
        files.insert(names.at(i), patternBytes(40000 - 4000 * i, i + 7)); // the first ends last
    publish(m_server, files, true);
    // Slow answers, so the transfers overlap.
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        TestResponse response = TestResponse::ok(it.value());
        response.dripBytesPerSecond = 100000;
        m_server.setResponse(m_prefix + it.key(), response);
    }
    const RegistryStateSnapshot snapshot = commitPriorState();

    PhaseHarness harness;
    harness.start(m_install->path(), m_manifest, m_plan, snapshot, fastDownloadPhaseTimings());
    QVERIFY(harness.finish());
    QVERIFY2(harness.result(), qPrintable(harness.error()));
    // Names and contents both have to match: a temporary file meeting a staged one would show as a
    // lost name or as foreign bytes.
    QCOMPARE(filesBelow(stagingFolder()), QStringList(files.keys()));
    for (auto it = files.constBegin(); it != files.constEnd(); ++it)
        QCOMPARE(readFile(stagingFolder() + QLatin1Char('/') + it.key()), it.value());
    // The folder the transfers were written in is removed when the phase succeeds.
    QVERIFY(!QFileInfo::exists(transferFolderPath(m_install->path())));
    QVERIFY(harness.prompts().isEmpty());
}

void DownloadPhaseTest::failedRestoreBeforeDownloadIsReported_data()
{
    QTest::addColumn<bool>("stagingUnremovable");
    QTest::newRow("old staging folder cannot be removed") << true;
    QTest::newRow("staging folder cannot be created") << false;
}

void DownloadPhaseTest::failedRestoreBeforeDownloadIsReported()
{
    // No hive may grow past 64 KiB, and the snapshot to put back is larger than
    // that: the restore after a failed preparation fails, while marking "Updating"
    // (a small hive) succeeds. The failure must not pass for a clean one.
    LOOM_RUN_WITH_FILE_SIZE_LIMIT(128);
    QFETCH(bool, stagingUnremovable);

    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    ImmutableGuard guard;
    // Two ways to make the preparation fail: a link where the old staging folder would be, which
    // the phase will not clear, or a locked .update, in which no staging folder can be created.
    if (stagingUnremovable) {
        QString why;
    QVERIFY2(makeLink(outside.path(), m_install->path() + QStringLiteral("/.update/staging"), &why), qPrintable(why));
    } else if (!guard.lock(m_install->path() + QStringLiteral("/.update"))) {
        QSKIP("chattr +i is not available or not supported by the temporary folder's file system");
    }
    publish(m_server, {{QStringLiteral("a.bin"), patternBytes(100, 1)}}, true);
    // Committed with its ordinary short path, which fits the limit. Only the copy given to the
    // phase is blown up afterwards, so the failure comes at the restore.
    RegistryStateSnapshot snapshot = commitPriorState();
    // 102400 characters, more than the 65536 bytes allowed even at one byte each.
    snapshot.installDirectory = QString(100 * 1024, QLatin1Char('p'));

    PhaseHarness harness;
    harness.start(m_install->path(), m_manifest, m_plan, snapshot, fastDownloadPhaseTimings());
    QVERIFY(harness.finish());
    QVERIFY(!harness.result());
    // With the link the old folder stays, so staging is 0. In the other row no staging folder was
    // made and there is nothing to remove, so it is 1. The registry fails in both, and its message
    // follows.
    const QString expected = QStringLiteral("DOWNLOAD_CLEANUP_FAILED: staging=%1 registry=0 无法写入下载器更新状态注册表。")
                                 .arg(stagingUnremovable ? 0 : 1);
    QCOMPARE(harness.error(), expected);
    QCOMPARE(harness.kind(), ErrorKind::CleanupFailed);
    QCOMPARE(m_log->containing(QStringLiteral("[文件更新] 退出清理失败：")),
             QStringList{QStringLiteral("[文件更新] 退出清理失败：") + expected});
    // The returned error speaks of the clean-up, so the reason the preparation failed is looked
    // for in the log.
    const QString cause = stagingUnremovable ? QStringLiteral("无法清理旧暂存目录：%1").arg(stagingFolder())
                                             : QStringLiteral("无法创建暂存目录：%1").arg(stagingFolder());
    QCOMPARE(m_log->containing(QStringLiteral("[文件更新] 暂存目录准备失败：")).size(), 1);
    QVERIFY(m_log->first(QStringLiteral("[文件更新] 暂存目录准备失败：")).endsWith(cause));
    QVERIFY(m_server.requests().isEmpty());
    // The half-restored key is marked, so it is never taken for a recorded installation.
    QCOMPARE(readRegistryState(kAppName).updateState, QStringLiteral("RecoveryRequired"));
}

void DownloadPhaseTest::faultyServerRunIsCompleteAndReproducible()
{
    QMap<QString, QByteArray> files;
    // 500 small files of 200 to 3199 bytes give many requests, and the three large ones below give
    // transfers that run for longer.
    for (int i = 0; i < 500; ++i)
        files.insert(QStringLiteral("small/%1/f%2.dat").arg(i % 10).arg(i), patternBytes(200 + (i * 37) % 3000, i));
    for (int i = 0; i < 3; ++i)
        files.insert(QStringLiteral("large/l%1.bin").arg(i), patternBytes(3 * 1024 * 1024 + i, 1000 + i));

    DownloadPhaseTimings timings = fastDownloadPhaseTimings();
    timings.firstBackoffMs = 5;
    timings.secondBackoffMs = 10;
    timings.laterBackoffMs = 20;
    // A fault stall times out; a transfer that is merely slow on a busy
    // machine must not, or the request counts of the two runs would differ:
    // gaps of over a second were seen with the whole suite running at load 40.
    timings.transfer.inactivityTimeoutMs = 3000;

    TestFaults faults;
    // With a fixed seed, the fault for the nth request to a path is the same in both runs, however
    // the workers take turns.
    faults.seed = 20260709;
    faults.dropPercent = 4;
    faults.stallPercent = 2;
    faults.errorPercent = 6;
    // The stall never ends: one that resumed could be saved by a hold (another
    // worker's prompt holds every transfer, and the wait restarts after it),
    // so whether it timed out would depend on timing.
    faults.stallMs = -1;

    // Per path, what each request got: "-" clean, else the seeded fault.
    QList<QMap<QString, QString>> requestsPerRun;
    for (int run = 0; run < 2; ++run) {
        // A fresh server: the faults depend on how often each path was asked for.
        TestServer server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        // Same prefix as in the first run, as init does not run in between, so the paths of both
        // runs can be compared. What the first run staged is cleared when the second starts.
        publish(server, files);
        server.setFaults(faults);

        PhaseHarness harness;
        // Failures reach the threshold again and again in this run, and no one else is there to
        // answer.
        harness.autoRetry = true;
        harness.start(m_install->path(), m_manifest, m_plan, readRegistryState(kAppName), timings);
        QVERIFY(harness.finish(120000));
        QVERIFY2(harness.result(), qPrintable(harness.error()));

        QCOMPARE(filesBelow(stagingFolder()), QStringList(files.keys()));
        for (auto it = files.constBegin(); it != files.constEnd(); ++it)
            QVERIFY2(readFile(stagingFolder() + QLatin1Char('/') + it.key()) == it.value(), qPrintable(it.key()));
        // Reported only as it rises, whatever the retries did to the bytes counted.
        const QList<int> progress = harness.progress();
        QVERIFY(!progress.isEmpty());
        for (int i = 1; i < progress.size(); ++i)
            QVERIFY(progress.at(i) > progress.at(i - 1));
        QCOMPARE(progress.last(), 70);

        // Collects one character per request, so a path that failed once and then succeeded holds
        // two, the second being "-".
        QMap<QString, QString> perPath;
        const QList<RecordedRequest> requests = server.requests();
        for (const RecordedRequest &request : requests)
            perPath[request.path] += request.fault ? QChar::fromLatin1(request.fault) : QLatin1Char('-');
        QCOMPARE(perPath.size(), files.size());
        // 4, 2 and 6 percent make 12 in 100 requests, or about 60 repeats for 503 files. Fewer
        // than 30 would mean that hardly any fault was tried.
        QVERIFY2(requests.size() > files.size() + 30, "the faults did not bite; the run shows nothing");
        requestsPerRun << perPath;
    }
    QStringList differences;
    // Going through the first run's paths is enough, since both runs were found to have as many
    // paths as files. A difference is listed with its log lines; cutting the first two sections
    // off "/pool9/small/1/f1.dat" gives the relative path used there.
    for (auto it = requestsPerRun.at(0).constBegin(); it != requestsPerRun.at(0).constEnd(); ++it) {
        if (requestsPerRun.at(1).value(it.key()) != it.value())
            differences << QStringLiteral("%1: %2 then %3 (%4)")
                               .arg(it.key(), it.value(), requestsPerRun.at(1).value(it.key()),
                                    m_log->containing(QStringLiteral("path= ") + it.key().section(QLatin1Char('/'), 2)
                                                      + QLatin1Char(' '))
                                        .join(QStringLiteral(" | ")));
    }
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QStringLiteral("; "))));
}

// Eight workers against a server that drops connections, sends wrong bytes,
// answers slowly or with errors, while the phase is paused and resumed 200
// times at random moments: every file is completed exactly once, staged
// whole, and the phase ends unpaused.
void DownloadPhaseTest::pauseStormUnderFaultsLosesAndDoublesNothing()
{
    QMap<QString, QByteArray> files;
    for (int i = 0; i < 160; ++i)
        files.insert(QStringLiteral("s/%1/f%2.dat").arg(i % 8).arg(i), patternBytes(1000 + (i * 53) % 9000, 7000 + i));
    // Until the last toggle this file is not there yet: the phase cannot end early.
    const QString gate = QStringLiteral("zz-gate.bin");
    files.insert(gate, patternBytes(5000, 99));
    publish(m_server, files, true);
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        TestResponse response = TestResponse::ok(it.value());
        // Roughly a quarter of the files come at 40000 bytes a second. With at most 9999 bytes
        // they take up to a quarter of a second, long against pauses of a few milliseconds.
        if (qHash(it.key()) % 4 == 0)
            response.dripBytesPerSecond = 40000; // slow enough to be held in flight
        m_server.setResponse(m_prefix + it.key(), response);
    }
    // Replaces the good answer just set. The file keeps failing, and with autoRetry each prompt it
    // causes is answered, so the phase goes on trying until the gate opens.
    m_server.setResponse(m_prefix + gate, TestResponse::error(503, "not yet"));
    TestFaults faults;
    faults.seed = 20261219;
    faults.dropPercent = 5;
    faults.stallPercent = 4; // slow: shorter than the inactivity limit
    faults.stallMs = 150;
    faults.errorPercent = 4;
    faults.corruptPercent = 5;
    m_server.setFaults(faults);

    DownloadPhaseTimings timings = fastDownloadPhaseTimings();
    timings.firstBackoffMs = 5;
    timings.secondBackoffMs = 10;
    timings.laterBackoffMs = 20;
    // Stands in for the machine's own thread count: 16 threads give 8 workers, which the log line
    // below is compared with.
    timings.machineThreads = 16;

    PhaseHarness harness;
    harness.autoRetry = true;
    harness.start(m_install->path(), m_manifest, m_plan, readRegistryState(kAppName), timings);
    // Toggling begins once the phase can be paused; the other condition ends the wait early if the
    // phase has already stopped.
    QVERIFY(waitFor([&harness]() { return harness.pausable.load() == 1 || harness.done(); }, 30000));
    std::mt19937 random(20261219);
    int toggles = 0;
    for (; toggles < 200 && !harness.done(); ++toggles) {
        QThread::msleep(1 + random() % 8);
        // Even steps pause and odd ones resume. Step 199 is the last and is odd, so the loop ends
        // with the phase running, after gaps of 1 to 8 ms.
        harness.paused = toggles % 2 == 0 ? 1 : 0;
    }
    // Fewer would mean that the phase ended during the storm, with its last file still refused.
    QCOMPARE(toggles, 200);
    QCOMPARE(harness.paused.load(), 0);
    // Opens the gate; the next attempt for this file can succeed and the phase can end.
    m_server.setResponse(m_prefix + gate, TestResponse::ok(files.value(gate)));
    QVERIFY(harness.finish(120000));
    QVERIFY2(harness.result(), qPrintable(harness.error()));
    QCOMPARE(harness.paused.load(), 0);
    QCOMPARE(harness.pausable.load(), 0);

    QCOMPARE(m_log->first(QStringLiteral("[文件更新] 开始并行下载")),
             QStringLiteral("[文件更新] 开始并行下载 fileCount= %1 workerCount= 8").arg(files.size()));
    // Counts completions by path, the second word of the line, as these names contain no blanks.
    // Equal key lists show that no file was lost, and a count of 1 that none was completed twice.
    QMap<QString, int> completions;
    const QStringList completed = m_log->containing(QStringLiteral("[文件更新][下载并校验完成]"));
    for (const QString &line : completed)
        ++completions[line.section(QLatin1Char(' '), 1, 1)];
    QCOMPARE(completions.keys(), files.keys());
    for (auto it = completions.constBegin(); it != completions.constEnd(); ++it)
        QVERIFY2(it.value() == 1, qPrintable(QStringLiteral("%1 completed %2 times").arg(it.key()).arg(it.value())));
    QCOMPARE(m_log->containing(QStringLiteral("[文件更新] 并行下载任务结束")),
             QStringList{QStringLiteral("[文件更新] 并行下载任务结束 completed= %1 total= %1 cancelled= false error= ")
                             .arg(files.size())});
    QCOMPARE(filesBelow(stagingFolder()), QStringList(files.keys()));
    for (auto it = files.constBegin(); it != files.constEnd(); ++it)
        QVERIFY2(readFile(stagingFolder() + QLatin1Char('/') + it.key()) == it.value(), qPrintable(it.key()));
    // After all the interrupted transfers, no temporary file or folder may be left over.
    QVERIFY(!QFileInfo::exists(transferFolderPath(m_install->path())));
    const QList<int> progress = harness.progress();
    QVERIFY(!progress.isEmpty());
    for (int i = 1; i < progress.size(); ++i)
        QVERIFY(progress.at(i) > progress.at(i - 1));
    QCOMPARE(progress.last(), 70);
    // The faults bit: wrong bytes among them, caught by the digest check.
    QVERIFY2(m_server.requests().size() > files.size() + 20, "the faults did not bite; the run shows nothing");
    // Shows that wrong bytes did arrive and were refused. Since the staged contents were compared
    // above, none of them got through.
    const int wrongBytes = m_log->containing(QStringLiteral("文件 SHA-256 校验失败：")).size();
    QVERIFY(wrongBytes > 0);
    std::printf("pause storm: %d toggles, %d files, %d requests, %d failed attempts (%d with wrong bytes)\n", toggles,
                int(files.size()), int(m_server.requests().size()),
                int(m_log->containing(QStringLiteral("[文件更新][下载尝试失败]")).size()), wrongBytes);
}

// The moc include that follows supplies the slot table for the test class defined in this source
// file.
LOOM_TEST_MAIN(DownloadPhaseTest)
#include "tst_downloadphase.moc"
