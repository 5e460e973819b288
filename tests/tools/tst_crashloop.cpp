/*
 * Installs a made-up release with loom-sync, then kills loom-sync during updates and checks that
 * an ordinary next run repairs the folder. makeRelease() builds two file trees in memory, serve()
 * puts one of them on the test server as a manifest and a pool, and checkHealed() compares the
 * folder and the recorded state with that tree. The test function alternates the two releases in
 * one install folder, so a round starts from what the round before it healed. serve() has to come
 * before the run it is meant for, because the arguments name only the manifest and the folder, not
 * a release.
 */
#include "sync/installedstate.h"

#include "tests/support/syncfixture.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"
#include "tests/support/testserver.h"
#include "tests/support/testtools.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <QtTest>

namespace {

// Rounds of kill-then-heal, and the fixed random seed that picks where each kill lands.
constexpr int kRounds = 24;
constexpr quint32 kSeed = 20261219;

struct Release
{
    // Goes into the manifest, the pool path and the file contents. Keep it non-zero: makeRelease()
    // writes 0 into files that are the same in both releases.
    int id = 0;
    FileTree files;
};

// Two releases of a product of some hundred files: most files change, some
// go, some come, in nested folders.
Release makeRelease(int id)
{
    Release release;
    release.id = id;
    for (int i = 0; i < 150; ++i) {
        // Of every six numbers one exists only in release 1 and one only in release 2. Each
        // release so has 125 numbered files, 100 of them shared, and an update has 25 files to
        // remove and 25 to add.
        const bool onlyInFirst = i % 6 == 0;
        const bool onlyInSecond = i % 6 == 1;
        if ((id == 1 && onlyInSecond) || (id == 2 && onlyInFirst))
            continue;
        const QString path = QStringLiteral("folder%1/sub%2/file%3.bin").arg(i % 7).arg(i % 3).arg(i);
        // These files carry 0 in place of the release number. Of the 100 shared files 20 are
        // therefore identical in both releases.
        const bool unchanged = i % 5 == 0;
        QByteArray content = QStringLiteral("release %1 file %2 ").arg(unchanged ? 0 : id).arg(i).toUtf8();
        // File 8 of release 1 is "release 1 file 8 " (17 bytes) repeated 100 + 296 = 396 times,
        // 6732 bytes. Release 2 gives the same length, so a changed file differs in content but
        // not in size.
        content = content.repeated(100 + (i * 37) % 900);
        release.files.insert(path, content);
    }
    release.files.insert(QStringLiteral("Tandrel Loom.exe"),
                         QStringLiteral("#!/bin/sh\necho release %1\n").arg(id).toUtf8());
    return release;
}

// Sizes and digests come from the same bytes in memory that serve() hands out, so manifest and
// pool agree.
QByteArray manifestOf(const Release &release, const QString &poolUrl)
{
    QJsonArray files;
    for (auto it = release.files.cbegin(); it != release.files.cend(); ++it)
        files.append(QJsonObject{{QStringLiteral("path"), it.key()},
                                 {QStringLiteral("size"), it.value().size()},
                                 {QStringLiteral("sha256"), sha256Hex(it.value())}});
    return QJsonDocument(QJsonObject{{QStringLiteral("files"), files},
                                     {QStringLiteral("releaseId"), release.id},
                                     {QStringLiteral("manifestVersion"), 1},
                                     {QStringLiteral("LatestVersion"), QStringLiteral("%1.0").arg(release.id)},
                                     {QStringLiteral("downURL"), poolUrl}})
        .toJson();
}

} // namespace

// loom-sync is killed (SIGKILL) at points picked by a fixed seed in the
// planning, download and apply phases of a large update; each kill is
// followed by a run that must heal the folder to the new release, byte for
// byte, without a rollback or staging folder, and with "Complete" recorded.
class CrashLoopTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void killedSyncsAreHealedByTheNextRun();

private:
    void serve(const Release &release);
    // The killed run and the healing run get the same arguments; healing is asked for by no
    // special option.
    QStringList arguments() const
    {
        return {QStringLiteral("--manifest"), m_sync.server()->httpUrl(QStringLiteral("/m.json")).toString(),
                QStringLiteral("--install"), m_sync.folder()};
    }
    QString checkHealed(const Release &release) const;

    // Server and install folder in one. init() starts it once for the single test function, so the
    // folder lives through all rounds.
    SyncTestFixture m_sync;
};

// Qt Test calls this before the first init(), so TMPDIR is set by the time m_sync.start() runs.
void CrashLoopTest::initTestCase()
{
    // Every sync flushes the file system it installs on; on a memory file
    // system that costs nothing, and the loop stays quick on a busy disk.
    if (QFileInfo(QStringLiteral("/dev/shm")).isDir() && QFileInfo(QStringLiteral("/dev/shm")).isWritable())
        qputenv("TMPDIR", "/dev/shm");
}

void CrashLoopTest::init()
{
    QString error;
    QVERIFY2(m_sync.start(&error), qPrintable(error));
}

void CrashLoopTest::cleanup()
{
    m_sync.stop();
}

void CrashLoopTest::serve(const Release &release)
{
    // A pool prefix for each release keeps equal paths apart: folder1/sub2/file8.bin has other
    // bytes in release 2.
    const QString pool = QStringLiteral("/pool/%1/").arg(release.id);
    m_sync.server()->setResponse(QStringLiteral("/m.json"),
                          TestResponse::ok(manifestOf(release, m_sync.server()->httpUrl(pool).toString())));
    for (auto it = release.files.cbegin(); it != release.files.cend(); ++it) {
        TestResponse response = TestResponse::ok(it.value());
        // File 8 with its 6732 bytes takes about 17 ms at this rate.
        response.dripBytesPerSecond = 400000; // the download phase lasts long enough to be hit
        m_sync.server()->setResponse(pool + it.key(), response);
    }
}

// Empty when the folder is the release, else what differs.
QString CrashLoopTest::checkHealed(const Release &release) const
{
    const FileTree tree = readTree(m_sync.folder(), {QStringLiteral(".update/")});
    if (tree != release.files) {
        QStringList differences;
        for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
            if (release.files.value(it.key()) != it.value())
                differences << QStringLiteral("unexpected or different: ") + it.key();
        }
        for (auto it = release.files.cbegin(); it != release.files.cend(); ++it) {
            if (!tree.contains(it.key()))
                differences << QStringLiteral("missing: ") + it.key();
        }
        // A half-applied update can differ in over a hundred files; five are enough for the
        // message.
        return differences.mid(0, 5).join(QLatin1Char('\n'));
    }
    // The name begins with a dot, so on Unix QDir lists it only with QDir::Hidden.
    const QStringList leftovers = QDir(m_sync.folder()).entryList(
        {QStringLiteral(".incremental_update_rollback_*")}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    if (!leftovers.isEmpty())
        return QStringLiteral("rollback folder left: ") + leftovers.join(QLatin1Char(' '));
    // An empty staging folder is accepted; one with anything in it, hidden entries included, is
    // not.
    const QDir staging(m_sync.folder(QStringLiteral(".update/staging")));
    if (staging.exists() && !staging.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty())
        return QStringLiteral("staging left: ") + staging.entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(QLatin1Char(' '));
    RegistryStateSnapshot state;
    QString error;
    if (!readRegistryState(QString(), &state, &error))
        return error;
    // The id is compared too, because "Complete" alone could still stand there from the release of
    // the round before.
    if (state.updateState != QLatin1String("Complete") || state.releaseId != quint64(release.id))
        return QStringLiteral("registry: state=%1 release=%2").arg(state.updateState).arg(state.releaseId);
    return QString();
}

void CrashLoopTest::killedSyncsAreHealedByTheNextRun()
{
    const Release releases[2] = {makeRelease(1), makeRelease(2)};
    serve(releases[0]);
    ToolRun first = runTool(QStringLiteral("loom-sync"), arguments(), 120000);
    QVERIFY2(first.exitCode == 0, qPrintable(first.err));
    QCOMPARE(checkHealed(releases[0]), QString());

    // The status line a kill waits for, and the longest wait after it.
    const struct
    {
        // Looked for in standard output, so it must match the program's wording. A text that never
        // appears keeps the loop below waiting until the process ends or 60 seconds pass.
        const char *line;
        int maxDelayMs;
    } phases[] = {
        {"当前状态: 正在校验本地安装文件", 150},
        {"当前状态: 正在下载更新文件", 600},
        {"当前状态: 正在安装更新文件", 250},
    };
    QRandomGenerator random(kSeed);
    int kills[3] = {0, 0, 0};
    int finishedFirst = 0;
    int healed = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Release 1 is installed already, so round 0 goes to release 2, round 1 back to release 1,
        // and so on: a round always has a real update to interrupt.
        const Release &target = releases[(round + 1) % 2];
        serve(target);
        // Two draws a round, in this order. Adding or swapping a draw moves every later kill to
        // another phase or delay.
        const int phase = int(random.bounded(3));
        const int delayMs = int(random.bounded(phases[phase].maxDelayMs + 1));

        QProcess sync;
        sync.start(toolPath(QStringLiteral("loom-sync")), arguments());
        QVERIFY(sync.waitForStarted(10000));
        QString output;
        const QString line = QString::fromUtf8(phases[phase].line);
        QElapsedTimer timer;
        timer.start();
        while (!output.contains(line) && sync.state() != QProcess::NotRunning && timer.elapsed() < 60000) {
            sync.waitForReadyRead(20);
            output += QString::fromUtf8(sync.readAllStandardOutput());
        }
        QThread::msleep(ulong(delayMs));
        if (sync.state() != QProcess::NotRunning) {
            sync.kill();
            ++kills[phase];
        } else {
            ++finishedFirst;
        }
        QVERIFY(sync.waitForFinished(10000));

        // Nothing new is served in between, so this run works from the same manifest as the killed
        // one.
        const ToolRun heal = runTool(QStringLiteral("loom-sync"), arguments(), 120000);
        QVERIFY2(heal.exitCode == 0, qPrintable(QStringLiteral("round %1: %2").arg(round).arg(heal.err)));
        const QString problem = checkHealed(target);
        QVERIFY2(problem.isEmpty(), qPrintable(QStringLiteral("round %1 (phase %2, %3 ms): %4")
                                                   .arg(round)
                                                   .arg(phase)
                                                   .arg(delayMs)
                                                   .arg(problem)));
        ++healed;
    }
    qInfo("kills: %d planning, %d download, %d apply; %d runs ended before their kill; %d healed", kills[0], kills[1],
          kills[2], finishedFirst, healed);
    QVERIFY(kills[0] + kills[1] + kills[2] >= 20);
}

LOOM_TEST_MAIN(CrashLoopTest)
#include "tst_crashloop.moc"
