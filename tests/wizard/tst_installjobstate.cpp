/*
 * Drives an InstallJobState by hand, report by report, with no download or sync behind it, and
 * compares what it answers along the way. A job is configured first, with its packs and whether
 * the core is already installed; after that it takes core reports and pack reports, the latter
 * keyed by address. The table test checks the percent and finished() together, while the other
 * tests follow states and failure reasons. Each test builds its own job, so nothing carries over
 * between them.
 */
#include "tests/support/testmain.h"
#include "wizard/installjobstate.h"

#include <QtTest>

// The install job's state machine: per-address states, reasons, and the one
// progress figure of the job.
class InstallJobStateTest : public QObject
{
    Q_OBJECT

private slots:
    void progressFigure_data();
    void progressFigure();
    void packLifecycleKeepsTheReason();
    void sharedAddressIsOnePack();
    void alreadyInstalledCoreIgnoresSyncReports();
};

namespace {
ResourcePackEntry pack(const QString &device, const QString &url, qint64 size)
{
    // The MD5 is a filler of the usual 32 digits that no test here compares. A size of -1 stands
    // for a size not known yet.
    ResourcePackEntry entry;
    entry.deviceId = device;
    entry.fileUrl = url;
    entry.md5 = QString(32, QLatin1Char('a'));
    entry.sizeBytes = size;
    return entry;
}
} // namespace

// With a core to install, the figure is the mean of the two sides: core 40 and 600 of 1000 bytes
// give (40 + 60) / 2 = 50. With the core already there the packs count alone, so 250 of 1000 is
// 25. The figure reaches 100 only when both sides have reported their end: core 99 with a finished
// pack averages 99.5 and must show as 99.
void InstallJobStateTest::progressFigure_data()
{
    QTest::addColumn<bool>("installed");
    QTest::addColumn<int>("packs");        // 0, 1 or 2 packs of 1000 bytes (the second of unknown size)
    QTest::addColumn<int>("core");         // last core percent; 100 = finished
    QTest::addColumn<qint64>("received");  // of the first pack
    QTest::addColumn<bool>("packsDone");
    QTest::addColumn<int>("expected");
    QTest::newRow("nothing to do") << true << 0 << 0 << qint64(0) << true << 100;
    QTest::newRow("core only, half") << false << 0 << 50 << qint64(0) << true << 50;
    QTest::newRow("core only, done") << false << 0 << 100 << qint64(0) << true << 100;
    QTest::newRow("mean of core and packs") << false << 1 << 40 << qint64(600) << false << 50;
    QTest::newRow("never 100 before the packs") << false << 1 << 100 << qint64(1000) << false << 99;
    QTest::newRow("never 100 before the core") << false << 1 << 99 << qint64(1000) << true << 99;
    QTest::newRow("installed core: packs alone") << true << 1 << 0 << qint64(250) << false << 25;
    // Pack b has no known size and gets no report, so pack a decides alone: 500 / 1000 = 50.
    QTest::newRow("unknown sizes count nothing") << true << 2 << 0 << qint64(500) << false << 50;
    QTest::newRow("everything done") << false << 2 << 100 << qint64(1000) << true << 100;
}

void InstallJobStateTest::progressFigure()
{
    QFETCH(bool, installed);
    QFETCH(int, packs);
    QFETCH(int, core);
    QFETCH(qint64, received);
    QFETCH(bool, packsDone);
    QFETCH(int, expected);
    QList<ResourcePackEntry> entries;
    if (packs >= 1)
        entries << pack(QStringLiteral("a"), QStringLiteral("http://h/a.zip"), 1000);
    if (packs >= 2)
        entries << pack(QStringLiteral("b"), QStringLiteral("http://h/b.zip"), -1);
    InstallJobState job;
    job.configure(entries, installed);
    // An installed core sends no reports. Otherwise the end is a report of its own,
    // coreFinished(), sent after the last percent.
    if (!installed) {
        job.coreStarted();
        job.coreProgress(core);
        if (core == 100)
            job.coreFinished();
    }
    // The total is reported as 0, yet 600 bytes have to count as 60 percent, so the size given to
    // configure() must stay in force.
    if (packs >= 1)
        job.packProgress(QStringLiteral("http://h/a.zip"), received, 0);
    if (packsDone) {
        for (const ResourcePackEntry &entry : qAsConst(entries))
            job.packFinished(entry.fileUrl);
    }
    QCOMPARE(job.overallPercent(), expected);
    // The figure and finished() have to agree in every row: 99 means the job is still open.
    QCOMPARE(job.finished(), expected == 100);
}

void InstallJobStateTest::packLifecycleKeepsTheReason()
{
    const QString url = QStringLiteral("http://h/a.zip");
    InstallJobState job;
    job.configure({pack(QStringLiteral("a"), url, -1)}, false);
    QCOMPARE(job.pack(url).state, PackState::Pending);
    job.packProbing(url);
    QCOMPARE(job.pack(url).state, PackState::Probing);
    // The size replaces the -1 from configure() and takes the pack back to Pending, since a probe
    // is not yet a download.
    job.packSize(url, 2000);
    QCOMPARE(job.pack(url).state, PackState::Pending);
    QCOMPARE(job.pack(url).total, qint64(2000));
    job.packStarted(url);
    QCOMPARE(job.pack(url).state, PackState::Downloading);
    QVERIFY(job.anyPackStarted());
    job.packFailed(url, ErrorKind::Verification, QStringLiteral("MD5 mismatch"));
    QCOMPARE(job.pack(url).state, PackState::Failed);
    QCOMPARE(job.pack(url).failureKind, ErrorKind::Verification);
    QCOMPARE(job.pack(url).failure, QStringLiteral("MD5 mismatch"));
    QVERIFY(job.anyPackFailed());
    // Asked for again: the failure is forgotten, and this time it works.
    job.packRequested(url);
    QCOMPARE(job.pack(url).state, PackState::Pending);
    QVERIFY(!job.anyPackFailed());
    // On this second try progress arrives without a packStarted() before it, and the pack must
    // still get to Done.
    job.packProgress(url, 2000, 2000);
    job.packExtracting(url);
    QVERIFY(job.anyPackExtracting());
    job.packFinished(url);
    QCOMPARE(job.pack(url).state, PackState::Done);
    // A late failure of a finished pack changes nothing.
    job.packFailed(url, ErrorKind::Network, QStringLiteral("late"));
    QCOMPARE(job.pack(url).state, PackState::Done);
    QVERIFY(job.packsFinished());
    // Addresses of no pack of the job are ignored.
    job.packStarted(QStringLiteral("http://h/other.zip"));
    QVERIFY(!job.hasPack(QStringLiteral("http://h/other.zip")));
}

void InstallJobStateTest::sharedAddressIsOnePack()
{
    InstallJobState job;
    // Both devices name the same address, so the job holds one pack for them and a single
    // packFinished() settles it. The core counts as installed, which leaves that pack as the only
    // thing finished() waits for.
    job.configure({pack(QStringLiteral("a"), QStringLiteral("http://h/p.zip"), 10),
                   pack(QStringLiteral("b"), QStringLiteral("http://h/p.zip"), 10)},
                  true);
    QCOMPARE(job.packUrls(), QStringList{QStringLiteral("http://h/p.zip")});
    job.packFinished(QStringLiteral("http://h/p.zip"));
    QVERIFY(job.finished());
}

void InstallJobStateTest::alreadyInstalledCoreIgnoresSyncReports()
{
    InstallJobState job;
    job.configure({}, true);
    // Both reports have to bounce off: had the failure been taken, the state would be Failed and
    // finished() false.
    job.coreStarted();
    job.coreFailed(ErrorKind::Network, QStringLiteral("late"));
    QCOMPARE(job.coreState(), CoreState::AlreadyInstalled);
    QVERIFY(job.finished());

    // Configuring the same object again starts it over, from AlreadyInstalled to Waiting. The same
    // two calls now take effect, and a failed core keeps the job unfinished even though it has no
    // packs.
    job.configure({}, false);
    QCOMPARE(job.coreState(), CoreState::Waiting);
    job.coreStarted();
    job.coreFailed(ErrorKind::Storage, QStringLiteral("disk full"));
    QCOMPARE(job.coreState(), CoreState::Failed);
    QCOMPARE(job.coreFailureKind(), ErrorKind::Storage);
    QVERIFY(!job.finished());
}

// The class with Q_OBJECT is defined in this source file, so its generated moc code has to be
// included after it.
LOOM_TEST_MAIN(InstallJobStateTest)
#include "tst_installjobstate.moc"
