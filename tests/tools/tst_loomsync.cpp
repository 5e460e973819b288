/*
 * Runs the loom-sync program as a separate process against a local test server and checks its exit
 * code, printed lines and error text, and the files it leaves on disk. Before each test a fresh
 * server gets a small two-file manifest and the files' contents; a test then replaces single
 * responses to bring about a failure, a stall or another kind of document. Most runs are blocking
 * calls. Where a test needs a sync still in progress, a background process is followed until it
 * prints the line that marks the wanted moment. The exit codes told apart are 0 for success, 1 for
 * a failed sync and 2 for refused arguments.
 */
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"
#include "tests/support/testfiles.h"
#include "tests/support/testserver.h"
#include "tests/support/testtools.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Blocks until the program has ended, so server responses must be set up before the call. Tests
// that need a sync still in progress use BackgroundSync instead.
ToolRun runSync(const QStringList &arguments)
{
    return runTool(QStringLiteral("loom-sync"), arguments, 120000);
}

// Served as app/core.bin and compared with the installed file afterwards. Its 20000 bytes must
// stay well above the 1000 after which the stalling tests pause the transfer, or those tests would
// no longer catch a download halfway.
const QByteArray kBody(20000, 'q');
const QByteArray kProgram("#!/bin/sh\necho product\n");

// A loom-sync run in the background, read line by line.
class BackgroundSync
{
public:
    explicit BackgroundSync(const QStringList &arguments)
    {
        // Returns without waiting for the program to come up. A failed start shows later, when
        // waitForLine() finds the process not running.
        m_process.start(toolPath(QStringLiteral("loom-sync")), arguments);
    }
    // A failed QVERIFY returns from the test early, so the program may still be running here.
    // Tests declare the QTemporaryDir before this object; locals are destroyed in reverse order,
    // so the process is gone before its install folder is removed.
    ~BackgroundSync()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    // Waits until the program has printed line on standard output.
    bool waitForLine(const QString &line, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        // Windows programs end their lines with "\r\n".
        while (!QString(m_output).remove(QLatin1Char('\r')).split(QLatin1Char('\n')).contains(line)) {
            // The output collected so far is searched before this check, so a line already read
            // counts even if the program has since ended. A program that exits without printing
            // the line fails the wait at once instead of using up the timeout.
            if (timer.elapsed() > timeoutMs || m_process.state() == QProcess::NotRunning)
                return false;
            // Waiting in slices of 100 ms lets the loop look at the timeout and the process state
            // again while the program prints nothing. The timeout can therefore be overrun by
            // about one slice.
            m_process.waitForReadyRead(100);
            // Output is appended, not replaced, because a line may arrive in several reads. It
            // also keeps earlier lines findable by a later call.
            m_output += QString::fromUtf8(m_process.readAllStandardOutput());
        }
        return true;
    }
    // Gives the program's own exit code, or -1 both when it doesn't end in time and when it
    // crashes, so neither can pass for a successful 0.
    int finish(int timeoutMs)
    {
        if (!m_process.waitForFinished(timeoutMs))
            return -1;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    void kill()
    {
        m_process.kill();
        // QProcess::kill() only requests the end. Waiting here makes sure the process is gone
        // before the caller starts the next sync on the same folder.
        m_process.waitForFinished(10000);
    }
    QString errors() { return QString::fromUtf8(m_process.readAllStandardError()); }

private:
    QProcess m_process;
    QString m_output;
};

} // namespace

// Qt Test runs the private slots as tests, except init() and cleanup(), which surround each test
// and each data row, and the _data slots, which supply the rows for the slot of the same name. A
// response changed by one row therefore never reaches the next, as every row gets a new server.
class LoomSyncTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void usageErrors_data();
    void usageErrors();
    void reportsEveryStepThenTheResult();
    void quietPrintsOnlyTheResult();
    void failureGoesToStandardError();
    void downloadIssueAnswers_data();
    void downloadIssueAnswers();
    void certificateAuthorityFile_data();
    void certificateAuthorityFile();
    void versionCheckDocumentIsFollowed_data();
    void versionCheckDocumentIsFollowed();
    void secondSyncOfTheSameFolderFailsAtOnce();
    void killedHolderNeverBlocksTheNextRun();
    void leftoverStagingGoesAfterASuccessfulSync();
    void linkAmongLeftoverStagingLeadsNowhere();

private:
    TestFunctionHome m_home;
    // The smallest command line that syncs: the plain HTTP manifest and the install folder. Tests
    // append further options to the returned list. It dereferences m_server, so it can be called
    // only between init() and cleanup().
    QStringList baseArguments(const QString &install) const
    {
        return {QStringLiteral("--manifest"), m_server->httpUrl(QStringLiteral("/m.json")).toString(),
                QStringLiteral("--install"), install};
    }

    // The manifest of the two files, served from pool.
    QByteArray manifest(const QUrl &pool) const
    {
        // Sizes and hashes are computed from the same constants the server hands out, so changing
        // kBody or kProgram keeps the manifest matching. Release id 12 reappears as the folder
        // .update/staging/12, and version 4.2 in the result line, so both are tied to literals in
        // the tests below.
        const QJsonObject document{
            {QStringLiteral("files"),
             QJsonArray{QJsonObject{{QStringLiteral("path"), QStringLiteral("app/core.bin")},
                                    {QStringLiteral("size"), kBody.size()},
                                    {QStringLiteral("sha256"), sha256Hex(kBody)}},
                        // The product's program, which its registration points at.
                        QJsonObject{{QStringLiteral("path"), QStringLiteral("Tandrel Loom.exe")},
                                    {QStringLiteral("size"), kProgram.size()},
                                    {QStringLiteral("sha256"), sha256Hex(kProgram)}}}},
            {QStringLiteral("releaseId"), 12},
            {QStringLiteral("manifestVersion"), 1},
            {QStringLiteral("LatestVersion"), QStringLiteral("4.2")},
            {QStringLiteral("downURL"), pool.toString()}};
        return QJsonDocument(document).toJson();
    }

    // Declared after m_home and thus destroyed before it, the same order cleanup() follows.
    std::unique_ptr<TestServer> m_server;
};

void LoomSyncTest::init()
{
    QVERIFY(m_home.start());
    m_server.reset(new TestServer);
    QString error;
    // The server has to be running before the next line, which writes its address into the
    // manifest as the pool.
    QVERIFY2(m_server->start(&error), qPrintable(error));
    // The pool address ends in a slash and the manifest paths follow it: app/core.bin is served at
    // /pool/app/core.bin. Renaming a file in manifest() means renaming its response here too.
    m_server->setResponse(QStringLiteral("/m.json"), TestResponse::ok(manifest(m_server->httpUrl(QStringLiteral("/pool/")))));
    m_server->setResponse(QStringLiteral("/pool/app/core.bin"), TestResponse::ok(kBody));
    m_server->setResponse(QStringLiteral("/pool/Tandrel Loom.exe"), TestResponse::ok(kProgram));
}

void LoomSyncTest::cleanup()
{
    // Undoes init() in reverse: the server goes first, then the home it was started under.
    m_server.reset();
    m_home.stop();
}

void LoomSyncTest::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("nothing") << QStringList();
    QTest::newRow("no install folder") << QStringList{QStringLiteral("--manifest"), QStringLiteral("http://127.0.0.1:1/m")};
    QTest::newRow("no manifest") << QStringList{QStringLiteral("--install"), QStringLiteral("x")};
    // This row and the two after it are complete command lines with one thing wrong, so only the
    // bad answer, the unknown option or the extra argument can be the cause of the refusal.
    QTest::newRow("unknown answer") << QStringList{QStringLiteral("--manifest"), QStringLiteral("http://127.0.0.1:1/m"),
                                                   QStringLiteral("--install"), QStringLiteral("x"),
                                                   QStringLiteral("--on-download-issue"), QStringLiteral("ask")};
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--manifest"), QStringLiteral("http://127.0.0.1:1/m"),
                                                   QStringLiteral("--install"), QStringLiteral("x"),
                                                   QStringLiteral("--fast")};
    QTest::newRow("stray argument") << QStringList{QStringLiteral("--manifest"), QStringLiteral("http://127.0.0.1:1/m"),
                                                   QStringLiteral("--install"), QStringLiteral("x"), QStringLiteral("y")};
}

void LoomSyncTest::usageErrors()
{
    QFETCH(QStringList, arguments);
    const ToolRun result = runSync(arguments);
    // 2 is distinct from the 1 of a failed sync. It shows that the arguments themselves were
    // refused, not that the address in them couldn't be reached.
    QCOMPARE(result.exitCode, 2);
    QVERIFY(!result.err.isEmpty());
    // The rows that give an install folder use the relative name x; a refused command line must
    // not have created it.
    QVERIFY(!QFileInfo::exists(QStringLiteral("x")));
}

void LoomSyncTest::reportsEveryStepThenTheResult()
{
    QTemporaryDir install;
    QVERIFY(install.isValid());
    const ToolRun result = runSync(baseArguments(install.path()));
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    // The opening and closing lines are compared in exact order. The steps between are only
    // checked for presence, so further progress values may appear among them without breaking the
    // test.
    QCOMPARE(result.lines.mid(0, 3), (QStringList{QStringLiteral("progress 0"), QStringLiteral("当前状态: 正在获取安装清单"),
                                                  QStringLiteral("当前状态: 正在获取更新清单")}));
    for (const QString &expected : {QStringLiteral("当前状态: 正在校验本地安装文件"), QStringLiteral("当前状态: 正在下载更新文件"),
                                    QStringLiteral("当前状态: 正在安装更新文件"), QStringLiteral("当前状态: 正在保存更新状态"),
                                    QStringLiteral("progress 70")})
        QVERIFY2(result.lines.contains(expected), qPrintable(expected));
    // 100 arrives twice from the engine but is a change only once.
    QCOMPARE(result.lines.count(QStringLiteral("progress 100")), 1);
    // Takes the last three lines: the result must come after the final progress and status,
    // because scripts can then read it as the last line of output.
    QCOMPARE(result.lines.mid(result.lines.size() - 3),
             (QStringList{QStringLiteral("progress 100"), QStringLiteral("当前状态: 更新完成"),
                          QStringLiteral("updated=1 version=4.2")}));
    QFile installed(install.filePath(QStringLiteral("app/core.bin")));
    QVERIFY(installed.open(QIODevice::ReadOnly));
    QCOMPARE(installed.readAll(), kBody);
}

void LoomSyncTest::quietPrintsOnlyTheResult()
{
    QTemporaryDir install;
    QVERIFY(install.isValid());
    // The first sync installs everything, so the second finds nothing to change. That is why the
    // expected result below is updated=0, while the version is still reported.
    QVERIFY(runSync(baseArguments(install.path())).exitCode == 0);
    const ToolRun result = runSync(baseArguments(install.path()) << QStringLiteral("--quiet"));
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    // Compares the whole output, so a single progress or status line slipping through --quiet
    // fails the test.
    QCOMPARE(result.lines, QStringList{QStringLiteral("updated=0 version=4.2")});
    QCOMPARE(result.err, QString());
}

void LoomSyncTest::failureGoesToStandardError()
{
    QTemporaryDir install;
    QVERIFY(install.isValid());
    m_server->setResponse(QStringLiteral("/m.json"), TestResponse::error(404));
    const ToolRun result = runSync(baseArguments(install.path()));
    QCOMPARE(result.exitCode, 1);
    // The source is fetched first to tell a manifest from a version-check document.
    QVERIFY2(result.err.startsWith(QStringLiteral("获取网络文件失败：")), qPrintable(result.err));
    QVERIFY(!result.lines.isEmpty());
    // Status lines may precede the failure, but output must not end in a result line, which would
    // read as a finished sync.
    QVERIFY(!result.lines.last().startsWith(QLatin1String("updated=")));
}

void LoomSyncTest::downloadIssueAnswers_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("expectedExit");
    QTest::addColumn<QString>("issueLine");
    // Columns are the answer given to --on-download-issue, the exit code and the line that must be
    // printed exactly once. Retrying gets through to the good response; exit gives up and fails
    // the sync.
    QTest::newRow("retry") << "retry" << 0 << "download issue (network): retry 1 of 5";
    QTest::newRow("exit") << "exit" << 1 << "download issue (network): giving up";
}

void LoomSyncTest::downloadIssueAnswers()
{
    QFETCH(QString, answer);
    QFETCH(int, expectedExit);
    QFETCH(QString, issueLine);
    const TestResponse broken = TestResponse::error(503);
    // Three 503 responses are queued ahead of the real body, so a run succeeds only if it keeps
    // asking until the fourth.
    m_server->setResponses(QStringLiteral("/pool/app/core.bin"), {broken, broken, broken, TestResponse::ok(kBody)});
    QTemporaryDir install;
    QVERIFY(install.isValid());
    const ToolRun result =
        runSync(baseArguments(install.path()) << QStringLiteral("--on-download-issue") << answer);
    QCOMPARE(result.exitCode, expectedExit);
    QCOMPARE(result.lines.count(issueLine), 1);
    // One comparison covers both rows: the file must be there after exit code 0 and must be absent
    // after 1.
    QCOMPARE(QFileInfo::exists(install.filePath(QStringLiteral("app/core.bin"))), expectedExit == 0);
    if (expectedExit == 0)
        QCOMPARE(result.lines.last(), QStringLiteral("updated=1 version=4.2"));
    else
        // loom-sync answered the prompt itself: the failure behind it is reported, not the cancel.
        QVERIFY2(result.err.startsWith(QStringLiteral("下载文件失败：%1（")
                                           .arg(m_server->httpUrl(QStringLiteral("/pool/app/core.bin")).toString())),
                 qPrintable(result.err));
}

void LoomSyncTest::certificateAuthorityFile_data()
{
    QTest::addColumn<QString>("trusted"); // none, server, other, missing, junk
    QTest::addColumn<int>("expectedExit");
    // Exit code 1 marks a sync that started and failed on the connection; 2 marks a certificate
    // file that was refused as an argument. The two end with different messages, which the test
    // tells apart by this code.
    QTest::newRow("without it the server is refused") << "none" << 1;
    QTest::newRow("the server's authority") << "server" << 0;
    QTest::newRow("another authority") << "other" << 1;
    QTest::newRow("missing file") << "missing" << 2;
    QTest::newRow("no certificate in the file") << "junk" << 2;
}

void LoomSyncTest::certificateAuthorityFile()
{
    QFETCH(QString, trusted);
    QFETCH(int, expectedExit);
    // A second manifest is needed because the one from init() names the plain HTTP pool. With this
    // one both the manifest and the files travel over TLS.
    m_server->setResponse(QStringLiteral("/tls.json"),
                          TestResponse::ok(manifest(m_server->httpsUrl(QStringLiteral("/pool/")))));
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString install = work.filePath(QStringLiteral("install"));
    const QString caFile = work.filePath(QStringLiteral("ca.pem"));
    // Only started in the "other" row, and only to supply a certificate that doesn't belong to
    // m_server. No sync is pointed at it.
    TestServer other;
    QString error;
    // The "none" and "missing" rows write nothing. They differ further down: "missing" still
    // passes the path with --ca-file, "none" leaves the option out.
    if (trusted == QLatin1String("server"))
        QVERIFY(writeFile(caFile, m_server->certificate().toPem()));
    else if (trusted == QLatin1String("other")) {
        QVERIFY2(other.start(&error), qPrintable(error));
        QVERIFY(writeFile(caFile, other.certificate().toPem()));
    } else if (trusted == QLatin1String("junk"))
        QVERIFY(writeFile(caFile, "not a certificate\n"));
    QStringList arguments{QStringLiteral("--manifest"), m_server->httpsUrl(QStringLiteral("/tls.json")).toString(),
                          QStringLiteral("--install"), install};
    if (trusted != QLatin1String("none"))
        arguments << QStringLiteral("--ca-file") << caFile;
    const ToolRun result = runSync(arguments);
    QVERIFY2(result.exitCode == expectedExit, qPrintable(result.err));
    if (expectedExit == 0) {
        QCOMPARE(result.lines.last(), QStringLiteral("updated=1 version=4.2"));
        QCOMPARE(readFile(QDir(install).filePath(QStringLiteral("app/core.bin"))), kBody);
        // The file was fetched once, over the connection checked against the given authority.
        QCOMPARE(m_server->requestCount(QStringLiteral("/pool/app/core.bin")), 1);
    } else {
        // Nothing fetched over the unverified connection, nothing installed.
        QCOMPARE(m_server->requestCount(QStringLiteral("/tls.json")), 0);
        QVERIFY(!QFileInfo::exists(QDir(install).filePath(QStringLiteral("app/core.bin"))));
        // A refused connection must be reported as an SSL problem, while an unusable certificate
        // file must be named by its path so the user knows which argument to correct.
        if (expectedExit == 1)
            QVERIFY2(result.err.contains(QLatin1String("SSL")), qPrintable(result.err));
        else
            QVERIFY2(result.err.contains(caFile), qPrintable(result.err));
    }
}

void LoomSyncTest::versionCheckDocumentIsFollowed_data()
{
    QTest::addColumn<QString>("app");
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("failure"); // empty: the sync succeeds
    // The address is relative to the document's own: ../m.json seen from /release/check.json is
    // /m.json, the manifest served by init().
    const QByteArray relative = R"({"CurrentVersion": {"updateManifestURL": "../m.json"}})";
    QTest::newRow("through the backend") << QStringLiteral("TandrelLoom") << relative << QString();
    // An empty app means --app is not passed at all. The sync must follow the document with or
    // without it.
    QTest::newRow("another application") << QString() << relative << QString();
    QTest::newRow("only a package offered")
        << QStringLiteral("TandrelLoom") << QByteArray(R"({"CurrentVersion": {"downloadURL": "https://h/Setup.zip"}})")
        << QStringLiteral("服务器版本配置缺少 updateManifestURL/manifestURL，且整包安装已停用。");
}

void LoomSyncTest::versionCheckDocumentIsFollowed()
{
    QFETCH(QString, app);
    QFETCH(QByteArray, document);
    QFETCH(QString, failure);
    m_server->setResponse(QStringLiteral("/release/check.json"), TestResponse::ok(document));
    QTemporaryDir install;
    QVERIFY(install.isValid());
    QStringList arguments{QStringLiteral("--manifest"),
                          m_server->httpUrl(QStringLiteral("/release/check.json")).toString(),
                          QStringLiteral("--install"), install.path()};
    if (!app.isEmpty())
        arguments << QStringLiteral("--app") << app;
    const ToolRun result = runSync(arguments);
    if (!failure.isEmpty()) {
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(result.err.trimmed(), failure);
        // The document offers only a package, so the run must stop there and not go looking for a
        // manifest elsewhere.
        QCOMPARE(m_server->requestCount(QStringLiteral("/m.json")), 0);
        return;
    }
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    QCOMPARE(result.lines.last(), QStringLiteral("updated=1 version=4.2"));
    // The document is fetched once although it has to be recognised first and then followed: the
    // copy used to tell what it is must serve for both.
    QCOMPARE(m_server->requestCount(QStringLiteral("/release/check.json")), 1);
    QCOMPARE(readFile(install.filePath(QStringLiteral("app/core.bin"))), kBody);
    // Never the downloader check: loom-sync does not replace itself.
    QVERIFY(!result.lines.contains(QStringLiteral("当前状态: 正在检查下载器版本")));
}

void LoomSyncTest::secondSyncOfTheSameFolderFailsAtOnce()
{
    QTemporaryDir install;
    QVERIFY(install.isValid());
    TestResponse slow = TestResponse::ok(kBody);
    // Holds the first sync inside its download: the pause begins after 1000 of the 20000 bytes and
    // lasts 4000 ms, which leaves time to run the second sync against a busy folder.
    slow.stallAfterBytes = 1000;
    slow.stallMs = 4000;
    m_server->setResponse(QStringLiteral("/pool/app/core.bin"), slow);
    BackgroundSync first(baseArguments(install.path()));
    // The second sync may start only once the first is known to be downloading. Started earlier,
    // it could win the folder itself and the roles would be swapped.
    QVERIFY(first.waitForLine(QStringLiteral("当前状态: 正在下载更新文件"), 30000));
    const QString staging = install.filePath(QStringLiteral(".update/staging/12"));
    QVERIFY(QFileInfo::exists(staging));

    QElapsedTimer timer;
    timer.start();
    const ToolRun second = runSync(baseArguments(install.path()));
    QCOMPARE(second.exitCode, 1);
    QCOMPARE(QString(second.err).remove(QLatin1Char('\r')), QStringLiteral("另一个更新正在进行，请稍后再试。\n"));
    // The limit of 3000 ms has to stay below the 4000 ms stall. A second sync that waited for the
    // first to finish would take longer than that and fail here.
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!second.lines.contains(QStringLiteral("当前状态: 正在下载更新文件")));
    // The first sync's staging folder was left alone, and it ends as if alone.
    QVERIFY(QFileInfo::exists(staging));
    // Still one request: the refused sync never reached the download.
    QCOMPARE(m_server->requestCount(QStringLiteral("/pool/app/core.bin")), 1);
    QCOMPARE(first.finish(60000), 0);
    QCOMPARE(readFile(install.filePath(QStringLiteral("app/core.bin"))), kBody);
}

void LoomSyncTest::killedHolderNeverBlocksTheNextRun()
{
    QTemporaryDir install;
    QVERIFY(install.isValid());
    TestResponse stuck = TestResponse::ok(kBody);
    // The transfer halts after 1000 of 20000 bytes, so the holder is killed in the middle of a
    // file and gets no chance to tidy up or release the folder itself.
    stuck.stallAfterBytes = 1000;
    stuck.stallMs = -1;
    m_server->setResponse(QStringLiteral("/pool/app/core.bin"), stuck);
    {
        BackgroundSync holder(baseArguments(install.path()));
        QVERIFY(holder.waitForLine(QStringLiteral("当前状态: 正在下载更新文件"), 30000));
        holder.kill();
    }
    // Replaces the stalled response before the next run, so that anything which still holds that
    // run up comes from what the killed one left behind.
    m_server->setResponse(QStringLiteral("/pool/app/core.bin"), TestResponse::ok(kBody));
    const ToolRun next = runSync(baseArguments(install.path()));
    QVERIFY2(next.exitCode == 0, qPrintable(next.err));
    QCOMPARE(readFile(install.filePath(QStringLiteral("app/core.bin"))), kBody);
}

void LoomSyncTest::leftoverStagingGoesAfterASuccessfulSync()
{
    QTemporaryDir install;
    QVERIFY(install.isValid());
    // Left by syncs that died: another release's staging folder and a transfer file.
    const QString otherRelease = install.filePath(QStringLiteral(".update/staging/11/app/core.bin"));
    // Both leftovers lie where loom-sync keeps its own work. Release 11 differs from the
    // manifest's 12, so the folder can't be taken for the staging of the current sync.
    const QString transfer = install.filePath(QStringLiteral(".update/transfer/0"));
    QVERIFY(writeFile(otherRelease, QByteArray(100000, 'o')));
    QVERIFY(writeFile(transfer, "partial"));

    // A failed sync leaves them for the next one.
    m_server->setResponse(QStringLiteral("/pool/app/core.bin"), TestResponse::error(404));
    // The manifest is still served and only the file is missing, so this sync gets as far as the
    // download before failing. Cleaning up must wait for success.
    QCOMPARE(runSync(baseArguments(install.path())).exitCode, 1);
    QVERIFY(QFileInfo::exists(otherRelease));

    m_server->setResponse(QStringLiteral("/pool/app/core.bin"), TestResponse::ok(kBody));
    const ToolRun result = runSync(baseArguments(install.path()));
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    QVERIFY(!QFileInfo::exists(install.filePath(QStringLiteral(".update/staging/11"))));
    // The transfer folder itself must be gone, not just the file planted in it.
    QVERIFY(!QFileInfo::exists(install.filePath(QStringLiteral(".update/transfer"))));
    QCOMPARE(readFile(install.filePath(QStringLiteral("app/core.bin"))), kBody);
}

void LoomSyncTest::linkAmongLeftoverStagingLeadsNowhere()
{
    QTemporaryDir install;
    QTemporaryDir outside;
    QVERIFY(install.isValid() && outside.isValid());
    const QString precious = outside.filePath(QStringLiteral("keep.txt"));
    QVERIFY(writeFile(precious, "keep"));
    // Creates only the parent folder. The name 10 must stay free, as the link is made there.
    QVERIFY(QDir().mkpath(install.filePath(QStringLiteral(".update/staging"))));
    const QString planted = install.filePath(QStringLiteral(".update/staging/10"));
    // The link poses as the staging folder of an older release, so the cleanup after a successful
    // sync will come across it. Following it would delete the contents of the outside folder.
    LOOM_MAKE_SYMBOLIC_LINK(outside.path(), planted);

    const ToolRun result = runSync(baseArguments(install.path()));
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    // isSymLink() looks at the link itself. exists() would follow it and would also be false for a
    // link that is still there but whose target has gone.
    QVERIFY(!QFileInfo(planted).isSymLink());
    // Proves that the cleanup removed the link and not what it points at.
    QCOMPARE(readFile(precious), QByteArray("keep"));
    QCOMPARE(readFile(install.filePath(QStringLiteral("app/core.bin"))), kBody);
}

// The .moc file is included below because the Q_OBJECT class is defined in this source file and
// not in a header. Without it the class's meta-object code would be missing at link time.
LOOM_TEST_MAIN(LoomSyncTest)
#include "tst_loomsync.moc"
