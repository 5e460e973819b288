/*
 * Runs IncrementalUpdateRunner from start to outcome against the fixture's HTTP server and checks
 * what it signals, what it leaves in the install folder and how often it asks the server. A test
 * sets the manifest and pool responses, connects a Recorder, and calls start. The runner works on
 * its own thread and the Recorder lives on the test thread, so the worker's signals arrive queued
 * and show up once the test runs its event loop, as the QTRY macros do. Qt Test calls init and
 * cleanup around each test function and data row, so each one gets a freshly started fixture.
 */
#include "platform/registrystore.h"
#include "sync/incrementalupdaterunner.h"
#include "sync/installedstate.h"
#include "sync/interruptedapply.h"
#include "sync/rollbackjournal.h"
#include "tests/support/syncfixture.h"
#include "tests/support/synctimings.h"
#include "tests/support/temporaryregistry.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"
#include "tests/support/testserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QScopeGuard>
#include <QtTest>

#include <atomic>

namespace {

using FileMap = QMap<QString, QByteArray>;

// With an empty appName the entry itself is the document root; otherwise it sits under apps and
// then the name. The map is sorted by path, so the file list comes out in the same order each
// time.
QByteArray manifestFor(const FileMap &files, const QString &poolUrl, const QString &appName = QString())
{
    QJsonArray list;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        // JSON numbers are kept as double here, which holds integers exactly up to 2^53, so a size
        // such as 70000 survives unchanged.
        list.append(QJsonObject{
            {QStringLiteral("path"), it.key()},
            {QStringLiteral("size"), double(it.value().size())},
            {QStringLiteral("sha256"),
             sha256Hex(it.value())}});
    }
    // The tests repeat two of these values: 2.0.1 in the finished events and 42 in the
    // .update/staging/42 path. Change them together.
    const QJsonObject entry{{QStringLiteral("files"), list},
                            {QStringLiteral("releaseId"), 42},
                            {QStringLiteral("manifestVersion"), 1},
                            {QStringLiteral("LatestVersion"), QStringLiteral("2.0.1")},
                            {QStringLiteral("downURL"), poolUrl}};
    if (appName.isEmpty())
        return QJsonDocument(entry).toJson();
    return QJsonDocument(QJsonObject{{QStringLiteral("apps"), QJsonObject{{appName, entry}}}}).toJson();
}

// Everything the runner reports, in the order it arrived on the test thread.
class Recorder : public QObject
{
public:
    // Connect before start, or early reports are lost. The lambdas take this as context, so they
    // run on the Recorder's thread and the plain lists need no lock. The class declares no signals
    // or slots of its own and so does without Q_OBJECT.
    explicit Recorder(IncrementalUpdateRunner *runner)
    {
        connect(runner, &IncrementalUpdateRunner::statusChanged, this,
                [this](const QString &text) { events << QStringLiteral("status:") + text; });
        connect(runner, &IncrementalUpdateRunner::progressChanged, this,
                [this](int percent) { events << QStringLiteral("progress:%1").arg(percent); });
        // The bool is formatted as a number: an update to 2.0.1 gives "finished:2.0.1:1", and a
        // run with nothing to change gives "finished:2.0.1:0".
        connect(runner, &IncrementalUpdateRunner::finished, this, [this](const QString &version, bool updated) {
            events << QStringLiteral("finished:%1:%2").arg(version).arg(updated);
            ++outcomes;
        });
        // Kept out of events and outcomes, so one failure still counts once and tests can compare
        // the event list exactly.
        connect(runner, &IncrementalUpdateRunner::failedWithKind, this,
                [this](ErrorKind kind, const QString &message) {
                    kinds << kind;
                    kindTexts << message;
                });
        connect(runner, &IncrementalUpdateRunner::failed, this, [this](const QString &message) {
            events << QStringLiteral("failed:") + message;
            failures << message;
            ++outcomes;
        });
        connect(runner, &IncrementalUpdateRunner::downloadIssue, this, [this](bool storageFailure) {
            events << QStringLiteral("issue:%1").arg(storageFailure);
            ++issues;
        });
    }

    // Returns an empty string when nothing has arrived, so a comparison fails cleanly instead of
    // reading past an empty list.
    QString last() const { return events.isEmpty() ? QString() : events.last(); }

    // Every failure also came with its kind, just before, with the same text.
    bool kindsMatchFailures() const { return kindTexts == failures; }

    QStringList events;
    QStringList failures;
    QList<ErrorKind> kinds;
    QStringList kindTexts;
    // Goes up by one for finished and for failed, including a refused start. Tests wait on it to
    // learn that a run has ended; it is never reset, so a second run on the same Recorder waits
    // for 2.
    int outcomes = 0;
    // A download issue is a question to the user and does not end the run, so it is counted apart
    // from outcomes.
    int issues = 0;
};

} // namespace

class IncrementalUpdateRunnerTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void successReportsInOrder_data();
    void successReportsInOrder();
    void incompleteRequestIsRefused_data();
    void incompleteRequestIsRefused();
    void manifestProblemsFail_data();
    void manifestProblemsFail();
    void secondStartIsRefusedWhileRunning();
    void cancelDuringManifestFetch();
    void pauseStoredDuringPlanningHoldsTheDownload();
    void downloadIssueAnswers_data();
    void downloadIssueAnswers();
    void destroyingDuringLongDownloadCancels();
    void unreadableRegistryStoreStopsTheSync();
    void interruptedApplyIsUndoneBeforeTheServerIsAsked();

private:
    SyncTestFixture m_sync;
    // Needs a started fixture, since both the URL and the folder come from it. The app folder is
    // not created here, so a first run installs into a folder that does not exist yet.
    IncrementalUpdateRequest request(const QString &appName = QString()) const
    {
        IncrementalUpdateRequest result;
        result.appName = appName;
        result.manifestUrl = m_sync.server()->httpUrl(QStringLiteral("/manifest.json")).toString();
        result.installDirectory = m_sync.folder() + QStringLiteral("/app");
        result.currentVersion = QStringLiteral("1.0");
        return result;
    }
    // An empty argument gives the install folder itself, with a trailing slash.
    QString installed(const QString &relative) const { return m_sync.folder() + QStringLiteral("/app/") + relative; }
    // Serves each file under /pool/ plus its manifest path, for example /pool/data/readme.txt, to
    // match the downURL in the manifest. A test that wants one path to misbehave sets that
    // response after this call, because publish would replace it.
    void publish(const FileMap &files, const QString &appName = QString())
    {
        const QString pool = m_sync.server()->httpUrl(QStringLiteral("/pool/")).toString();
        m_sync.server()->setResponse(QStringLiteral("/manifest.json"),
                                     TestResponse::ok(manifestFor(files, pool, appName), "application/json"));
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            m_sync.server()->setResponse(QStringLiteral("/pool/") + it.key(), TestResponse::ok(it.value()));
    }
    // Replaces the download timings and leaves the rest at their defaults, so tests that go
    // through failed attempts do not sit out the normal retry delays.
    static IncrementalUpdateTimings fastTimings()
    {
        IncrementalUpdateTimings timings;
        timings.download = quickRetryTimings();
        return timings;
    }

    // The second file lies in a subfolder, so a sync also has to create directories below the
    // install folder.
    const FileMap m_files{{QStringLiteral("app.bin"), QByteArray(70000, 'a')},
                          {QStringLiteral("data/readme.txt"), QByteArray("hello")}};
};

// A failed check here makes Qt Test skip the test function, so no test runs against a server that
// did not start.
void IncrementalUpdateRunnerTest::init()
{
    QString error;
    QVERIFY2(m_sync.start(&error), qPrintable(error));
}

// Runs after the test function has returned, when its local runner and recorder are already
// destroyed.
void IncrementalUpdateRunnerTest::cleanup()
{
    m_sync.stop();
}

void IncrementalUpdateRunnerTest::successReportsInOrder_data()
{
    QTest::addColumn<QString>("manifestApp");
    QTest::addColumn<QString>("requestedApp");
    QTest::newRow("root files, empty app name") << QString() << QString();
    // Files at the manifest root apply whatever app name is asked for.
    QTest::newRow("root files, any app name") << QString() << QStringLiteral("Other");
    // Without the space and in lower case, "Tandrel Loom" equals "tandrelloom", so the entry is
    // found although the two strings differ.
    QTest::newRow("apps entry by letters and digits") << QStringLiteral("Tandrel Loom") << QStringLiteral("tandrelloom");
}

void IncrementalUpdateRunnerTest::successReportsInOrder()
{
    QFETCH(QString, manifestApp);
    QFETCH(QString, requestedApp);
    publish(m_files, manifestApp);

    IncrementalUpdateRunner runner;
    Recorder recorder(&runner);
    runner.start(request(requestedApp));
    // Holds as soon as start returns, without waiting for the worker's first signal.
    QVERIFY(runner.isRunning());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes, 1, 20000);
    QVERIFY2(recorder.failures.isEmpty(), qPrintable(recorder.failures.join(QLatin1Char('\n'))));
    QVERIFY(runner.wait(5000));
    QVERIFY(!runner.isRunning());

    const QStringList &events = recorder.events;
    QCOMPARE(events.first(), QStringLiteral("progress:0"));
    QCOMPARE(events.at(1), QStringLiteral("status:当前状态: 正在获取更新清单"));
    QVERIFY(events.contains(QStringLiteral("status:当前状态: 正在校验本地安装文件")));
    QVERIFY(events.contains(QStringLiteral("status:当前状态: 正在下载更新文件")));
    QVERIFY(events.contains(QStringLiteral("status:当前状态: 正在安装更新文件")));
    QVERIFY(events.contains(QStringLiteral("status:当前状态: 正在保存更新状态")));
    const int n = events.size();
    QVERIFY(n >= 5);
    QCOMPARE(events.mid(n - 4), (QStringList{QStringLiteral("progress:100"), QStringLiteral("progress:100"),
                                             QStringLiteral("status:当前状态: 更新完成"),
                                             QStringLiteral("finished:2.0.1:1")}));
    // The last four events already hold both of these, so a further 100 earlier in the run fails
    // here.
    QCOMPARE(events.count(QStringLiteral("progress:100")), 2);

    // Progress never goes back and stays in the band of the stage it belongs to:
    // planning 1-15, downloading 15-70, applying 70-100.
    int previous = -1;
    // Until the planning status arrives the band is 0 to 0, so progress:0 is the one value
    // accepted. previous starts at -1 to let that first 0 pass.
    int low = 0;
    int high = 0;
    for (const QString &event : events) {
        // A status moves the band for the reports after it. Neighbouring bands share an edge, so
        // 15 may close planning and also open downloading. The saving status is not listed, which
        // keeps 70 to 100 in force until the end.
        if (event == QStringLiteral("status:当前状态: 正在校验本地安装文件"))
            low = 1, high = 15;
        else if (event == QStringLiteral("status:当前状态: 正在下载更新文件"))
            low = 15, high = 70;
        else if (event == QStringLiteral("status:当前状态: 正在安装更新文件"))
            low = 70, high = 100;
        if (!event.startsWith(QLatin1String("progress:")))
            continue;
        // Skips the nine characters of "progress:", so "progress:70" gives 70.
        const int percent = event.mid(9).toInt();
        QVERIFY2(percent >= previous && percent >= low && percent <= high,
                 qPrintable(events.join(QLatin1Char('\n'))));
        previous = percent;
    }
    // The band check alone would pass a run that jumped over the edges, so both stage boundaries
    // must also be reported.
    QVERIFY(events.contains(QStringLiteral("progress:15")));
    QVERIFY(events.contains(QStringLiteral("progress:70")));
    for (auto it = m_files.cbegin(); it != m_files.cend(); ++it)
        QCOMPARE(readFile(installed(it.key())), it.value());
    QVERIFY(QFileInfo::exists(installed(QStringLiteral(".update/installed-manifest.json"))));

    // The same release again: nothing to change, and a new start is accepted right away.
    runner.start(request(requestedApp));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes, 2, 20000);
    QCOMPARE(recorder.last(), QStringLiteral("finished:2.0.1:0"));
}

void IncrementalUpdateRunnerTest::incompleteRequestIsRefused_data()
{
    // Selects the field to blank out: 0 is the current version, 1 the manifest URL, anything else
    // the install directory.
    QTest::addColumn<int>("blank");
    QTest::newRow("current version") << 0;
    QTest::newRow("manifest url") << 1;
    QTest::newRow("install path") << 2;
}

void IncrementalUpdateRunnerTest::incompleteRequestIsRefused()
{
    QFETCH(int, blank);
    publish(m_files);
    // The chosen field is set to spaces and a tab, not to an empty string, so a plain isEmpty test
    // in the runner would let it through.
    IncrementalUpdateRequest incomplete = request();
    (blank == 0 ? incomplete.currentVersion : blank == 1 ? incomplete.manifestUrl : incomplete.installDirectory) =
        QStringLiteral("  \t");

    IncrementalUpdateRunner runner;
    Recorder recorder(&runner);
    runner.start(incomplete);
    QTRY_COMPARE(recorder.outcomes, 1);
    // The refusal is the whole event list: no progress or status comes before it.
    QCOMPARE(recorder.events, QStringList{QStringLiteral("failed:增量更新参数不完整。")});
    QCOMPARE(recorder.kinds, QList<ErrorKind>{ErrorKind::InvalidRequest});
    QVERIFY(recorder.kindsMatchFailures());
    // The manifest was published and could have been fetched, so a count of 0 shows that the
    // request is checked before any network access.
    QCOMPARE(m_sync.server()->requestCount(QStringLiteral("/manifest.json")), 0);
    QVERIFY(!QFileInfo::exists(installed(QString())));
}

void IncrementalUpdateRunnerTest::manifestProblemsFail_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<int>("status");
    // A prefix, because the JSON and network messages carry on with a detail that this test does
    // not fix.
    QTest::addColumn<QString>("expectedPrefix");
    QTest::addColumn<ErrorKind>("expectedKind");
    // The document breaks off inside the array, so parsing fails although the server answered 200.
    QTest::newRow("not json") << QByteArray("{\"files\": [") << 200 << QStringLiteral("更新清单 JSON 解析失败：")
                              << ErrorKind::ServerContent;
    QTest::newRow("app missing")
        << QByteArray("{\"apps\": {\"Else\": {\"files\": []}}}") << 200 << QStringLiteral("更新清单中找不到软件：Wanted")
        << ErrorKind::ServerContent;
    QTest::newRow("server error") << QByteArray() << 500 << QStringLiteral("获取更新清单失败：") << ErrorKind::Network;
}

void IncrementalUpdateRunnerTest::manifestProblemsFail()
{
    QFETCH(QByteArray, document);
    QFETCH(int, status);
    QFETCH(QString, expectedPrefix);
    QFETCH(ErrorKind, expectedKind);
    m_sync.server()->setResponse(QStringLiteral("/manifest.json"),
                          status == 200 ? TestResponse::ok(document) : TestResponse::error(status));

    IncrementalUpdateRunner runner;
    Recorder recorder(&runner);
    runner.start(request(QStringLiteral("Wanted")));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes, 1, 20000);
    QCOMPARE(recorder.failures.size(), 1);
    QVERIFY2(recorder.failures.first().startsWith(expectedPrefix), qPrintable(recorder.failures.first()));
    // For the server error the message must go on after the prefix and give some detail. The rows
    // answered with 200 are exempt, since "app missing" already spells out its message with the
    // name.
    QVERIFY(recorder.failures.first().size() > expectedPrefix.size() || status == 200);
    QCOMPARE(recorder.kinds, QList<ErrorKind>{expectedKind});
    QVERIFY(recorder.kindsMatchFailures());
    // A bad manifest ends the run before the local files are looked at.
    QVERIFY(!recorder.events.contains(QStringLiteral("status:当前状态: 正在校验本地安装文件")));
}

void IncrementalUpdateRunnerTest::secondStartIsRefusedWhileRunning()
{
    publish(m_files);
    const QString pool = m_sync.server()->httpUrl(QStringLiteral("/pool/")).toString();
    TestResponse slow = TestResponse::ok(manifestFor(m_files, pool));
    // Holds the first run in its manifest fetch, so it is still busy when the second start is
    // called.
    slow.headerDelayMs = 300;
    m_sync.server()->setResponse(QStringLiteral("/manifest.json"), slow);

    IncrementalUpdateRunner runner;
    Recorder recorder(&runner);
    runner.start(request());
    runner.start(request());
    // The refusal is emitted on the caller's thread, before anything of the first sync.
    QCOMPARE(recorder.events, QStringList{QStringLiteral("failed:已有增量更新任务正在执行。")});
    QVERIFY(runner.isRunning());
    // Two outcomes from two starts: the refusal and the first run's normal finish. The refusal
    // must not disturb the run in progress.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes, 2, 20000);
    QCOMPARE(recorder.events.first(), QStringLiteral("failed:已有增量更新任务正在执行。"));
    QCOMPARE(recorder.failures.size(), 1);
    QCOMPARE(recorder.last(), QStringLiteral("finished:2.0.1:1"));
    QCOMPARE(recorder.kinds, QList<ErrorKind>{ErrorKind::Busy});
    // The refused start sent no request of its own.
    QCOMPARE(m_sync.server()->requestCount(QStringLiteral("/manifest.json")), 1);
}

void IncrementalUpdateRunnerTest::cancelDuringManifestFetch()
{
    TestResponse held;
    held.holdOpen = true;
    m_sync.server()->setResponse(QStringLiteral("/manifest.json"), held);

    IncrementalUpdateRunner runner;
    Recorder recorder(&runner);
    runner.start(request());
    // Cancelling before the request has reached the server would test an earlier point in the run,
    // so wait until the fetch is really hanging on the held response.
    QVERIFY(m_sync.server()->waitForRequests(QStringLiteral("/manifest.json"), 1, 5000));
    QElapsedTimer timer;
    timer.start();
    runner.cancel();
    QVERIFY(runner.wait(5000));
    // The fetch looks at the flag every 200 ms; allow for a busy machine.
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    // wait blocked this thread, so the failed signal may still be queued; QTRY_COMPARE runs the
    // event loop that delivers it.
    QTRY_COMPARE(recorder.outcomes, 1);
    QCOMPARE(recorder.last(), QStringLiteral("failed:增量更新已取消。"));
    QCOMPARE(recorder.kinds, QList<ErrorKind>{ErrorKind::Cancelled});
    QVERIFY(!runner.isRunning());
}

void IncrementalUpdateRunnerTest::pauseStoredDuringPlanningHoldsTheDownload()
{
    publish(m_files);
    IncrementalUpdateRunner runner;
    Recorder recorder(&runner);
    // -1 means the lambda has not run, 0 that pausing was not possible at that moment, 1 that it
    // was. Atomic because the worker writes it and the test thread reads it.
    std::atomic<int> pausableWhenStored{-1};
    // Runs on the worker thread at the start of planning.
    connect(&runner, &IncrementalUpdateRunner::statusChanged, &runner,
            [&runner, &pausableWhenStored](const QString &text) {
                // The direct connection makes this run inside the worker's emit, so the pause is
                // stored before planning goes any further. A queued call could arrive after the
                // download had begun.
                if (text == QStringLiteral("当前状态: 正在校验本地安装文件")) {
                    runner.setPaused(true);
                    pausableWhenStored = runner.canPause() ? 1 : 0;
                }
            },
            Qt::DirectConnection);
    runner.start(request());

    // Turns true in the download phase even though a pause is already stored. Planning lies behind
    // the worker by then, so the value written by the lambda can be read.
    QTRY_VERIFY_WITH_TIMEOUT(runner.canPause(), 10000);
    QCOMPARE(pausableWhenStored.load(), 0);
    QVERIFY(runner.isPaused());
    // Gives a download that ignored the pause time to finish and install, which the next three
    // checks would notice.
    QTest::qWait(800);
    QCOMPARE(recorder.outcomes, 0);
    QVERIFY(!QFileInfo::exists(installed(QStringLiteral("app.bin"))));
    QVERIFY(!recorder.events.contains(QStringLiteral("status:当前状态: 正在安装更新文件")));

    // Lets the same run go on to its end; no new start is needed.
    runner.setPaused(false);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes, 1, 20000);
    QCOMPARE(recorder.last(), QStringLiteral("finished:2.0.1:1"));
    QVERIFY(!runner.isPaused());
    QVERIFY(!runner.canPause());

    // A pause stored after the download phase is forgotten by the next sync's start.
    runner.setPaused(true);
    runner.start(request());
    QVERIFY(!runner.isPaused());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes, 2, 20000);
    QCOMPARE(recorder.last(), QStringLiteral("finished:2.0.1:0"));
}

void IncrementalUpdateRunnerTest::downloadIssueAnswers_data()
{
    QTest::addColumn<bool>("retry");
    QTest::newRow("retry") << true;
    QTest::newRow("exit") << false;
}

void IncrementalUpdateRunnerTest::downloadIssueAnswers()
{
    QFETCH(bool, retry);
    const FileMap files{{QStringLiteral("only.bin"), QByteArray(5000, 'x')}};
    publish(files);
    const TestResponse broken = TestResponse::error(503);
    // The answers are used up in order: three failures exhaust the first round of attempts and
    // raise the prompt, and the fourth answer is reached only after a retry.
    m_sync.server()->setResponses(QStringLiteral("/pool/only.bin"),
                           {broken, broken, broken, TestResponse::ok(files.first())});

    IncrementalUpdateRunner runner;
    // Set before start, so the download uses the short timings from its first attempt.
    runner.setTimings(fastTimings());
    Recorder recorder(&runner);
    runner.start(request());
    // No prompt is open yet: this must not count as an answer to a later one.
    runner.resolveDownloadIssue(true);
    QVERIFY(runner.isRunning());

    QTRY_COMPARE_WITH_TIMEOUT(recorder.issues, 1, 20000);
    // The 0 says that this is not a storage failure: the trouble came from the server's 503.
    QCOMPARE(recorder.last(), QStringLiteral("issue:0"));
    // The run has to stand still while the prompt is open: in this time it neither ends nor sends
    // a fourth request.
    QTest::qWait(400);
    QCOMPARE(recorder.outcomes, 0);
    QCOMPARE(m_sync.server()->requestCount(QStringLiteral("/pool/only.bin")), 3);

    runner.resolveDownloadIssue(retry);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes, 1, 20000);
    // The answer raises no second prompt, whether it was retry or exit.
    QCOMPARE(recorder.issues, 1);
    if (retry) {
        QCOMPARE(recorder.last(), QStringLiteral("finished:2.0.1:1"));
        QCOMPARE(readFile(installed(QStringLiteral("only.bin"))), files.first());
    } else {
        QCOMPARE(recorder.failures.size(), 1);
        // Looks for the text inside the message, which leaves room for words around it.
        QVERIFY2(recorder.failures.first().contains(QStringLiteral("更新已取消。")),
                 qPrintable(recorder.failures.first()));
        // The exit answer is a cancel, not the network failure that raised the prompt.
        QCOMPARE(recorder.kinds, QList<ErrorKind>{ErrorKind::Cancelled});
        QVERIFY(!QFileInfo::exists(installed(QStringLiteral("only.bin"))));
        // Exit also clears the staging folder named after release 42, so no partial download stays
        // behind.
        QVERIFY(!QFileInfo::exists(installed(QStringLiteral(".update/staging/42"))));
        QCOMPARE(m_sync.server()->requestCount(QStringLiteral("/pool/only.bin")), 3);
    }
}

void IncrementalUpdateRunnerTest::destroyingDuringLongDownloadCancels()
{
    publish(m_files);
    TestResponse endless;
    endless.holdOpen = true;
    m_sync.server()->setResponse(QStringLiteral("/pool/app.bin"), endless);

    // On the heap so that the test picks the moment of destruction and can time it.
    auto *runner = new IncrementalUpdateRunner;
    Recorder recorder(runner);
    runner->start(request());
    // Makes sure that a transfer is open when the runner is deleted. The response is held open, so
    // the download cannot end by itself.
    QVERIFY(m_sync.server()->waitForRequests(QStringLiteral("/pool/app.bin"), 1, 10000));
    QElapsedTimer timer;
    timer.start();
    delete runner;
    // Transfers notice the cancel within one poll (200 ms); the destructor's own bound is 5 s.
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!QFileInfo::exists(installed(QStringLiteral("app.bin"))));
    // Checked right after delete, so the cleanup must be done by the time the destructor returns.
    QVERIFY(!QFileInfo::exists(installed(QStringLiteral(".update/staging/42"))));
}

void IncrementalUpdateRunnerTest::unreadableRegistryStoreStopsTheSync()
{
    LOOM_SKIP_WITHOUT_HIVE_FILES();
    publish(m_files);
    const QString hive = RegistryStore().hiveFilePath(RegistryRoot::LocalMachine);
    // The hive file may not exist yet. This decides whether the guard writes the old bytes back or
    // removes the file.
    const bool hadHive = QFileInfo::exists(hive);
    const QByteArray saved = readFile(hive);
    // The other functions of this program share the store, so the hive goes back as it was.
    const auto restore = qScopeGuard([&] {
        if (hadHive ? !writeFile(hive, saved) : !QFile::remove(hive))
            qWarning("the registry hive could not be put back");
    });
    // Starts like a hive and breaks off inside the keys array, so the file exists but cannot be
    // parsed.
    const QByteArray corrupt("{\"format\":\"loom-registry-hive\",\"version\":1,\"keys\":[");
    QVERIFY(writeFile(hive, corrupt));

    IncrementalUpdateRunner runner;
    Recorder recorder(&runner);
    runner.start(request(QStringLiteral("Tandrel Loom")));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes, 1, 20000);
    // Not taken for a first install: nothing is planned, downloaded or written.
    QCOMPARE(recorder.failures, QStringList{QStringLiteral("无法读取下载器更新状态注册表。")});
    QCOMPARE(recorder.kinds, QList<ErrorKind>{ErrorKind::Storage});
    QVERIFY(!recorder.events.contains(QStringLiteral("status:当前状态: 正在校验本地安装文件")));
    QVERIFY(!QFileInfo::exists(installed(QStringLiteral("app.bin"))));
    // The unreadable file keeps its bytes: the runner does not replace it with a new, empty store.
    QCOMPARE(readFile(hive), corrupt);
}


// An apply that died half-way left new and old files mixed, "Updating" and
// its journal; the next run puts the old release back before it asks the
// server, so even with the server down the product starts on one release.
void IncrementalUpdateRunnerTest::interruptedApplyIsUndoneBeforeTheServerIsAsked()
{
    // The manifest has its files at the root, so this name needs no entry there. It is the name
    // under which the registry state is read and marked below.
    const QString app = QStringLiteral("Interrupted");
    publish(m_files);
    {
        IncrementalUpdateRunner runner;
        Recorder recorder(&runner);
        runner.start(request(app));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes, 1, 20000);
        QVERIFY2(recorder.failures.isEmpty(), qPrintable(recorder.failures.join(QLatin1Char('\n'))));
    }
    const QString root = m_sync.folder() + QStringLiteral("/app");
    const FileTree before = readTree(root, {});
    // Read before markUpdating, so it holds "Complete". It serves as the note stored beside the
    // journal and as the expected state at the end.
    RegistryStateSnapshot complete;
    QString error;
    QVERIFY2(readRegistryState(app, &complete, &error), qPrintable(error));
    QCOMPARE(complete.updateState, QStringLiteral("Complete"));

    // What a killed apply leaves: every kind of change half-done.
    QVERIFY2(markUpdating(app, &error), qPrintable(error));
    {
        // The order matters: prepare comes first because the registry note goes into the rollback
        // folder, and each capture comes before the write to its path, since the old content must
        // be recorded while it is still there. No call closes or undoes the journal, so it stays
        // on disk for the next run to find.
        RollbackJournal journal(root);
        QVERIFY2(journal.prepare(&error), qPrintable(error));
        QVERIFY2(writeRollbackRegistryNote(journal.rollbackFolder(), app, complete, &error), qPrintable(error));
        QVERIFY(journal.capture(installed(QStringLiteral("app.bin")), TargetOperation::InstallFile, &error));
        QVERIFY(writeFile(installed(QStringLiteral("app.bin")), "new release"));
        QVERIFY(journal.capture(installed(QStringLiteral("data/readme.txt")), TargetOperation::RemoveFile, &error));
        // This path is not part of the installed release, so undoing it means deleting the file,
        // not restoring one.
        QVERIFY(journal.capture(installed(QStringLiteral("plugins/new.bin")), TargetOperation::InstallFile, &error));
        QVERIFY(writeFile(installed(QStringLiteral("plugins/new.bin")), "new"));
        QVERIFY(journal.capture(installed(QStringLiteral(".update/installed-manifest.json")),
                                TargetOperation::InstallFile, &error));
        // Overwrites the local manifest record as well, so the undo has to bring back the
        // bookkeeping along with the program files.
        QVERIFY(writeFile(installed(QStringLiteral(".update/installed-manifest.json")), "{}"));
    }
    // The manifest request now fails, so the new run cannot repair the folder by downloading.
    // Whatever is put right must come from the journal.
    m_sync.server()->setResponse(QStringLiteral("/manifest.json"), TestResponse::error(503));

    IncrementalUpdateRunner runner;
    Recorder recorder(&runner);
    runner.start(request(app));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes, 1, 20000);
    // The one failure is the run's own outcome with the server down; the undo adds none.
    QCOMPARE(recorder.failures.size(), 1);
    // Paths are compared first, so a missing or extra file shows up by name before the contents
    // are compared as a whole.
    QCOMPARE(readTree(root, {}).keys(), before.keys());
    QVERIFY(readTree(root, {}) == before);
    // The folder was created for new.bin alone, so it must go along with the file.
    QVERIFY(!QFileInfo::exists(installed(QStringLiteral("plugins"))));
    RegistryStateSnapshot after;
    QVERIFY2(readRegistryState(app, &after, &error), qPrintable(error));
    // "Updating" was stored before the run, so this shows that the registry went back together
    // with the files.
    QCOMPARE(after.updateState, QStringLiteral("Complete"));
    QCOMPARE(after.manifestSha256, complete.manifestSha256);
    QCOMPARE(after.releaseId, complete.releaseId);
    // The local record is believed again, as before the interrupted run.
    QVERIFY(checkLocalManifest(sanitizeAppId(app), root, after).trusted);
}

// The test class with Q_OBJECT is defined in this source file, so its moc output has to be
// included here, after the class definition.
LOOM_TEST_MAIN(IncrementalUpdateRunnerTest)
#include "tst_incrementalupdaterunner.moc"
