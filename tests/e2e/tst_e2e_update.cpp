/*
 * Runs the real downloader as a child process against a local content server and judges it by what
 * it leaves behind: installed files, exit code, logs and registry state. A release is a map from
 * relative path to content, which is written to disk, published with loom-publish and later
 * compared with what is read back from the install folder. The server and the first release last
 * for the whole run, while the install environment is started and stopped around each function.
 * The update tests first need release 1 installed, then publish release 2 and make its
 * installation fail or wait.
 */
#include "tests/e2e/buildcontentserver.h"
#include "tests/e2e/functioninstall.h"
#include "tests/support/testmain.h"
#include "tests/support/testfiles.h"
#include "tests/support/testtools.h"
#include "tests/support/xvfbdisplay.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using Tree = QMap<QString, QByteArray>; // relative path -> content

const QString kApp = QStringLiteral("TandrelLoom");
// Limits whole runs: a publish, an install, or the wait for an update to reach a given point.
// Steps that only close something down use shorter literals.
const int kRunTimeoutMs = 120000;

// Returns bare file names, so callers put the folder in front again before they open or remove a
// log.
QStringList runLogs(const QString &downloadDir)
{
    return QDir(downloadDir).entryList({QStringLiteral("app_*.log")}, QDir::Files);
}

} // namespace

// Qt Test calls init() and cleanup() around each function and also around each data row, so the
// termination test gets a fresh start for both window kinds. The exit codes checked here are 0 for
// a finished update, 1 for a failed or terminated one and 2 for a rejected command line.
class EndToEndUpdateTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void fullWindowInstallsAndStartsProduct();
    void compactWindowFailureRollsBackAndKeepsLog();
    void rejectedCommandLineExitsTwo();
    void terminationStopsTheUpdateCleanly_data();
    void terminationStopsTheUpdateCleanly();

private:
    // The caller's QVERIFY turns false into a test failure; the tool's error output is printed
    // here because the result alone would not explain it.
    bool publish(const QString &releaseDir, int releaseId, const QString &version)
    {
        const ToolRun result = runTool(
            QStringLiteral("loom-publish"),
            {QStringLiteral("--release"), releaseDir, QStringLiteral("--out"), m_server.manifestDir(),
             QStringLiteral("--pool-url"), m_server.poolUrl(), QStringLiteral("--app"), kApp, QStringLiteral("--release-id"),
             QString::number(releaseId), QStringLiteral("--version"), version},
            kRunTimeoutMs);
        if (result.exitCode != 0)
            qWarning().noquote() << "loom-publish failed:" << result.err;
        return result.exitCode == 0;
    }
    // The downloader as the installed product starts it: a copy outside the installation.
    QProcess *startDownloader(const QStringList &arguments, const QProcessEnvironment &environment)
    {
        // Owned by the test object, so a QVERIFY that returns early leaks nothing. start() does
        // not wait, so callers must wait for the process themselves.
        auto *process = new QProcess(this);
        process->setProcessEnvironment(environment);
        // The child's output goes straight to the test's own output and cannot be read from the
        // QProcess.
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        process->start(m_downloader, arguments);
        return process;
    }
    QProcessEnvironment offscreenEnvironment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Passed down through the downloader to the product, whose script writes its working
        // folder to this path.
        environment.insert(QStringLiteral("LOOM_E2E_MARKER"), m_function.marker());
        return environment;
    }

    // Declared before the server, and so destroyed after it: the served folder lies inside this
    // directory.
    QTemporaryDir m_work;
    FunctionInstall m_function;
    BuildContentServer m_server;
    QString m_downloader;
    QString m_release1Dir;
    Tree m_release1;
};

void EndToEndUpdateTest::initTestCase()
{
    QVERIFY(m_work.isValid());
    QString error;
    QVERIFY2(m_server.start(m_work.filePath(QStringLiteral("www")), &error), qPrintable(error));

    m_downloader = m_work.filePath(QStringLiteral("copy/TandrelLoomDownloader"));
    // QFile::copy does not create missing folders.
    QVERIFY(QDir().mkpath(m_work.filePath(QStringLiteral("copy"))));
    QVERIFY(QFile::copy(toolPath(QStringLiteral("TandrelLoomDownloader")), m_downloader));
    // The product records that it ran, and where.
    m_release1.insert(QStringLiteral("Tandrel Loom.exe"),
                      QByteArray("#!/bin/sh\npwd > \"$LOOM_E2E_MARKER\"\n"));
    // Together the entries cover a larger binary, a small text file, a path with non-ASCII
    // characters and a space, and an empty file.
    m_release1.insert(QStringLiteral("bin/engine.dll"), QByteArray(300000, 'e'));
    m_release1.insert(QStringLiteral("data/settings.json"), QByteArray("{\"volume\": 3}\n"));
    m_release1.insert(QStringLiteral("资源/图标 1.png"), QByteArray(4096, 'p'));
    m_release1.insert(QStringLiteral("empty.txt"), QByteArray());
    m_release1Dir = m_work.filePath(QStringLiteral("release1"));
    QVERIFY(writeTree(m_release1Dir, m_release1));
}

void EndToEndUpdateTest::cleanupTestCase() { m_server.stop(); }

void EndToEndUpdateTest::init()
{
    QVERIFY(m_function.start(kApp));
    // Every function starts with the first release on the server.
    QVERIFY(publish(m_release1Dir, 1, QStringLiteral("1.0")));
}

void EndToEndUpdateTest::cleanup()
{
    m_function.stop();
}

void EndToEndUpdateTest::fullWindowInstallsAndStartsProduct()
{
    const QString downloads = QDir::homePath() + QStringLiteral("/Downloads");
    QProcess *process = startDownloader({kApp, m_function.base(), QStringLiteral("zh_CN")}, offscreenEnvironment());
    QVERIFY(process->waitForStarted());
    QVERIFY2(process->waitForFinished(kRunTimeoutMs), "the full window did not end after its update");
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 0);

    // The .update folder belongs to the downloader and is in no release, so it is left out of the
    // comparison.
    const Tree installed = readTree(m_function.install(), {QStringLiteral(".update/")});
    // Comparing the sorted paths first names a missing or extra file; the whole-map check after it
    // can only say that something differs.
    QCOMPARE(installed.keys(), m_release1.keys());
    QVERIFY(installed == m_release1);
    // The product was started detached from its own folder.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(m_function.marker()).size() > 0, 20000);
    // The wait above asks for a size above zero because the shell creates the marker before pwd
    // writes to it. The trim removes pwd's newline.
    QCOMPARE(readFile(m_function.marker()).trimmed(), QDir(m_function.install()).absolutePath().toUtf8());
    QCOMPARE(runLogs(downloads), QStringList());
}

void EndToEndUpdateTest::compactWindowFailureRollsBackAndKeepsLog()
{
    if (!immutableFilesSupported())
        QSKIP("the immutable mark does not work here, so the apply phase cannot be made to fail");
    const QString downloads = QDir::homePath() + QStringLiteral("/Downloads");
    // Start from the installed first release.
    if (!QFileInfo::exists(m_function.install() + QStringLiteral("/bin/engine.dll"))) {
        QProcess *first = startDownloader({kApp, m_function.base(), QStringLiteral("zh_CN")}, offscreenEnvironment());
        QVERIFY(first->waitForFinished(kRunTimeoutMs));
        QCOMPARE(first->exitCode(), 0);
    }
    // Earlier logs would spoil the count of exactly one log below.
    for (const QString &log : runLogs(downloads))
        QFile::remove(downloads + QLatin1Char('/') + log);
    const Tree before = readTree(m_function.install(), {QStringLiteral(".update/")});
    QCOMPARE(before.value(QStringLiteral("bin/engine.dll")), m_release1.value(QStringLiteral("bin/engine.dll")));

    // Two files change, one is added in a new folder and the rest stay the same. After the
    // rollback engine.dll must have its 300000 bytes of 'e' again, the volume must be 3 and
    // new/added.bin must be gone.
    Tree release2 = m_release1;
    release2.insert(QStringLiteral("bin/engine.dll"), QByteArray(310000, 'f'));
    release2.insert(QStringLiteral("data/settings.json"), QByteArray("{\"volume\": 4}\n"));
    release2.insert(QStringLiteral("new/added.bin"), QByteArray(5000, 'n'));
    const QString releaseDir = m_work.filePath(QStringLiteral("release2"));
    QVERIFY(writeTree(releaseDir, release2));
    QVERIFY(publish(releaseDir, 2, QStringLiteral("2.0")));

    // The installed copy of a changed file cannot be replaced, so the apply phase rolls back.
    ImmutableGuard guard;
    // Set only after the first release is installed, since that run has to write this file.
    QVERIFY(guard.lock(m_function.install() + QStringLiteral("/bin/engine.dll")));

    XvfbDisplay display;
    QString error;
    QVERIFY2(display.start(&error), qPrintable(error));
    QProcessEnvironment environment = offscreenEnvironment();
    display.applyTo(&environment);
    QProcess *process = startDownloader({kApp, m_function.base(), QStringLiteral("zh_CN"), QStringLiteral("--Simplicity")},
                                        environment);
    QVERIFY(process->waitForStarted());

    // The failure box, found by its title, is closed with the Return key.
    const QString boxWindow = display.findWindow(QStringLiteral("^更新失败$"), kRunTimeoutMs, process);
    QVERIFY2(!boxWindow.isEmpty(), "the failure box did not appear");
    QVERIFY(process->state() == QProcess::Running);
    // With --sync, xdotool waits until the box has the focus, so Return is not sent to another
    // window.
    const ToolRun key = display.xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), boxWindow,
                                         QStringLiteral("key"), QStringLiteral("Return")});
    QCOMPARE(key.exitCode, 0);

    QVERIFY2(process->waitForFinished(30000), "the compact window did not end after the failure box");
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 1);

    QVERIFY(readTree(m_function.install(), {QStringLiteral(".update/")}) == before);
    const QStringList logs = runLogs(downloads);
    QCOMPARE(logs.size(), 1);
    const QString log = QString::fromUtf8(readFile(downloads + QLatin1Char('/') + logs.first()));
    // Captures the rest of the line after the full-width colon, which is the reason for the
    // failure.
    const QRegularExpressionMatch failure =
        QRegularExpression(QStringLiteral("\\[CRITICAL\\] \\[简易更新\\] 更新失败：([^\n]*)")).match(log);
    QVERIFY2(failure.hasMatch(), qPrintable(log));
    // The apply phase got as far as the locked file and rolled back.
    QVERIFY2(failure.captured(1).contains(QStringLiteral("bin/engine.dll")), qPrintable(failure.captured(1)));
    QVERIFY(log.contains(QStringLiteral("[日志] 更新失败或出现下载异常提示，保留本次运行日志。")));
}

void EndToEndUpdateTest::rejectedCommandLineExitsTwo()
{
    // The base folder and the language that the other runs pass are missing.
    QProcess *process = startDownloader({kApp}, offscreenEnvironment());
    QVERIFY(process->waitForFinished(20000));
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 2);
}

void EndToEndUpdateTest::terminationStopsTheUpdateCleanly_data()
{
    QTest::addColumn<bool>("compact");
    QTest::newRow("full window") << false;
    QTest::newRow("compact window") << true;
}

// Shutdown or a kill while the update waits, with the product stopped and the
// state marked as updating, for a file another program holds open: the
// downloader stops as a cancel would and leaves the first release as it was.
void EndToEndUpdateTest::terminationStopsTheUpdateCleanly()
{
    QFETCH(bool, compact);
    const QString downloads = QDir::homePath() + QStringLiteral("/Downloads");
    {
        QProcess *first = startDownloader({kApp, m_function.base(), QStringLiteral("en")}, offscreenEnvironment());
        QVERIFY(first->waitForFinished(kRunTimeoutMs));
        QCOMPARE(first->exitCode(), 0);
    }
    const Tree before = readTree(m_function.install(), {QStringLiteral(".update/")});
    QVERIFY(before == m_release1);

    Tree release2 = m_release1;
    release2.insert(QStringLiteral("data/settings.json"), QByteArray("{\"volume\": 5}\n"));
    // Kept apart from the release2 folder in m_work, which the compact failure test fills with a
    // different tree.
    const QString releaseDir = m_function.filePath(QStringLiteral("release2"));
    QVERIFY(writeTree(releaseDir, release2));
    QVERIFY(publish(releaseDir, 2, QStringLiteral("2.0")));

    // Another program keeps the changed file open, so the install waits for it.
    QProcess holder;
    // sleep never reads its input, but it holds the file open for 600 seconds, longer than the
    // 120-second wait below.
    holder.setStandardInputFile(m_function.install() + QStringLiteral("/data/settings.json"));
    holder.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    QVERIFY(holder.waitForStarted());

    QStringList arguments{kApp, m_function.base(), QStringLiteral("en")};
    if (compact)
        arguments << QStringLiteral("--Simplicity");
    QProcess *process = startDownloader(arguments, offscreenEnvironment());
    QVERIFY(process->waitForStarted());
    // The host record appears when the product has been stopped; the held
    // file then keeps the install waiting.
    const auto hostRecorded = [this]() {
        return runTool(QStringLiteral("loom-reg"),
                       {QStringLiteral("query"), QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Tandrel\\HostChanges")},
                       20000)
            .out.contains(QDir(m_function.install()).absolutePath());
    };
    QVERIFY2(waitFor(hostRecorded, kRunTimeoutMs),
             "the update never reached the install");
    // Gives the install time to get from the record to the held file. The state check then shows
    // that it is waiting and has not ended by itself.
    QTest::qWait(500);
    QVERIFY(process->state() == QProcess::Running);
    // Sends SIGTERM, the signal 15 named in the log check at the end. kill() would send SIGKILL,
    // which no process can handle.
    process->terminate();
    QVERIFY2(process->waitForFinished(30000), "the downloader did not end after the termination request");
    // Released only after the downloader has ended; earlier, the install could have gone on and
    // finished.
    holder.kill();
    holder.waitForFinished();
    // An unhandled SIGTERM would show as a crash exit, so this proves that the downloader caught
    // it and left by its own path.
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 1);

    QVERIFY(readTree(m_function.install(), {QStringLiteral(".update/")}) == before);
    QVERIFY(!hostRecorded());
    // A missing staging folder also gives an empty list, so the check accepts both a removed and
    // an emptied one.
    QCOMPARE(QDir(m_function.install() + QStringLiteral("/.update/staging")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
    // The stop must also take back the updating mark, so that the state reads as it does after a
    // finished install.
    const ToolRun state = runTool(QStringLiteral("loom-reg"),
                                  {QStringLiteral("query"), QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Tandrel\\TandrelLoom\\Updater"),
                                   QStringLiteral("/v"), QStringLiteral("UpdateState")},
                                  20000);
    QVERIFY2(state.out.contains(QStringLiteral("Complete")), qPrintable(state.out + state.err));
    // The log stays for support, and says why the run ended.
    const QStringList logs = runLogs(downloads);
    QCOMPARE(logs.size(), 1);
    QVERIFY(readFile(downloads + QLatin1Char('/') + logs.first()).contains("收到终止信号 15"));
}

LOOM_TEST_MAIN(EndToEndUpdateTest)
#include "tst_e2e_update.moc"
