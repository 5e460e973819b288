#include "sync/deltapatch.h"
#include "sync/downloadphase.h"
#include "sync/installedstate.h"
#include "sync/syncplan.h"
#include "sync/updatemanifest.h"
#include "tests/sync/downloadphasefixtures.h"
#include "tests/support/logcapture.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"
#include "tests/support/testserver.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

namespace {

const QString kAppName = QStringLiteral("TandrelLoom");

QByteArray edited(QByteArray bytes, int at, int count)
{
    for (int i = 0; i < count; ++i)
        bytes[at + i] = char(~bytes.at(at + i));
    return bytes;
}

// The patch from reference to target, made as the publisher makes it.
QByteArray makePatch(const QString &folder, const QByteArray &reference, const QByteArray &target)
{
    const QString referencePath = folder + QStringLiteral("/make.ref");
    const QString targetPath = folder + QStringLiteral("/make.target");
    const QString patchPath = folder + QStringLiteral("/make.patch");
    QString error;
    if (!writeFile(referencePath, reference) || !writeFile(targetPath, target)
        || !createDeltaPatch(referencePath, targetPath, patchPath, kDeltaCompressionLevel, &error))
        qFatal("cannot make a test patch: %s", qPrintable(error));
    const QByteArray patch = readFile(patchPath);
    QFile::remove(referencePath);
    QFile::remove(targetPath);
    QFile::remove(patchPath);
    return patch;
}

} // namespace

class DeltaSyncTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void patchRoundTrip_data();
    void patchRoundTrip();
    void refusesBadPatches_data();
    void refusesBadPatches();
    void updateThroughPatch_data();
    void updateThroughPatch();

private:
    TestFunctionHome m_home;
    TestServer m_server;
    QScopedPointer<QTemporaryDir> m_work;
    int m_poolNumber = 0;
};

void DeltaSyncTest::initTestCase()
{
    QString error;
    QVERIFY2(m_server.start(&error), qPrintable(error));
}

void DeltaSyncTest::init()
{
    QVERIFY(m_home.start());
    m_work.reset(new QTemporaryDir);
    QVERIFY(m_work->isValid());
    m_server.clearFaults();
    m_server.clearRecords();
}

void DeltaSyncTest::cleanup()
{
    m_work.reset();
    m_home.stop();
}

void DeltaSyncTest::patchRoundTrip_data()
{
    QTest::addColumn<QByteArray>("reference");
    QTest::addColumn<QByteArray>("target");

    const QByteArray base = patternBytes(300000, 1);
    QTest::newRow("small edit") << base << edited(base, 150000, 40);
    QTest::newRow("appended block") << base << base + patternBytes(70000, 2);
    QTest::newRow("truncated") << base << base.left(120000);
    QTest::newRow("empty reference") << QByteArray() << patternBytes(5000, 3);
    QTest::newRow("empty result") << base << QByteArray();
}

void DeltaSyncTest::patchRoundTrip()
{
    QFETCH(QByteArray, reference);
    QFETCH(QByteArray, target);
    const QString folder = m_work->path();
    const QByteArray patch = makePatch(folder, reference, target);
    if (!reference.isEmpty() && !target.isEmpty())
        QVERIFY2(patch.size() < target.size() / 2, qPrintable(QString::number(patch.size())));
    QVERIFY(writeFile(folder + QStringLiteral("/ref"), reference));
    QVERIFY(writeFile(folder + QStringLiteral("/patch"), patch));

    QByteArray digest;
    QString error;
    QVERIFY2(applyDeltaPatch(folder + QStringLiteral("/ref"), folder + QStringLiteral("/patch"),
                             folder + QStringLiteral("/out"), target.size(), {}, &digest, &error),
             qPrintable(error));
    QCOMPARE(readFile(folder + QStringLiteral("/out")), target);
    QCOMPARE(digest, sha256(target));
}

void DeltaSyncTest::refusesBadPatches_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error"); // start of the message; empty: any failure or a wrong digest

    QTest::newRow("other reference") << "other reference" << QString();
    QTest::newRow("cut short") << "cut short" << QStringLiteral("patch ends inside its frame");
    QTest::newRow("bytes after the frame") << "trailing bytes" << QStringLiteral("patch holds bytes after its frame");
    QTest::newRow("longer result than listed")
        << "listed smaller" << QStringLiteral("patch rebuilds more than the listed 199999 bytes");
    QTest::newRow("shorter result than listed")
        << "listed larger" << QStringLiteral("patch rebuilds 200000 bytes instead of the listed 200001");
    QTest::newRow("not a patch") << "garbage" << QStringLiteral("patch decoding failed: ");
    QTest::newRow("cancelled") << "cancelled" << QStringLiteral("更新已取消。");
}

void DeltaSyncTest::refusesBadPatches()
{
    QFETCH(QString, fault);
    QFETCH(QString, error);
    const QString folder = m_work->path();
    const QByteArray reference = patternBytes(200000, 4);
    const QByteArray target = edited(reference, 1000, 8);
    QByteArray patch = makePatch(folder, reference, target);
    QByteArray onDisk = reference;
    qint64 expected = target.size();
    if (fault == QLatin1String("other reference"))
        onDisk = patternBytes(200000, 5);
    else if (fault == QLatin1String("cut short"))
        patch.chop(patch.size() / 3);
    else if (fault == QLatin1String("trailing bytes"))
        patch += makePatch(folder, reference, target);
    else if (fault == QLatin1String("listed smaller"))
        expected -= 1;
    else if (fault == QLatin1String("listed larger"))
        expected += 1;
    else if (fault == QLatin1String("garbage"))
        patch = patternBytes(patch.size(), 6);
    QVERIFY(writeFile(folder + QStringLiteral("/ref"), onDisk));
    QVERIFY(writeFile(folder + QStringLiteral("/patch"), patch));

    QByteArray digest;
    QString errorText;
    const DeltaContinueCheck keepGoing = [&fault]() { return fault != QLatin1String("cancelled"); };
    const bool ok = applyDeltaPatch(folder + QStringLiteral("/ref"), folder + QStringLiteral("/patch"),
                                    folder + QStringLiteral("/out"), expected, keepGoing, &digest, &errorText);
    if (error.isEmpty()) {
        // Whatever the decoder makes of a wrong reference, it is never the file.
        QVERIFY(!ok || digest != sha256(target));
        return;
    }
    QVERIFY(!ok);
    QVERIFY2(errorText.startsWith(error), qPrintable(errorText));
}

// Planning and the download phase of a file f.bin whose installed copy a listed
// patch may start from; every row ends with the new file staged, whole or patched.
void DeltaSyncTest::updateThroughPatch_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("patched");      // the staged file came from the patch
    QTest::addColumn<bool>("patchFetched"); // the patch was asked for
    QTest::addColumn<QString>("reason");    // start of the logged reason the patch was given up

    const QString none;
    const QString fileDigest = QStringLiteral("文件 SHA-256 校验失败：f.bin");
    QTest::newRow("small edit") << "small edit" << true << true << none;
    QTest::newRow("appended block") << "appended block" << true << true << none;
    QTest::newRow("truncated file") << "truncated" << true << true << none;
    QTest::newRow("patch altered on the server")
        << "altered patch" << false << true << QStringLiteral("文件 SHA-256 校验失败：patches/f.zst");
    QTest::newRow("patch missing on the server") << "missing patch" << false << true << QStringLiteral("下载文件失败：");
    QTest::newRow("patch made from another file") << "other reference" << false << true << fileDigest;
    QTest::newRow("patch rebuilds a longer file")
        << "longer result" << false << true << QStringLiteral("patch rebuilds more than the listed");
    QTest::newRow("patch for a digest no installed file has") << "other digest" << false << false << none;
    QTest::newRow("reference changed since planning") << "changed reference" << false << true << fileDigest;
    QTest::newRow("reference removed since planning")
        << "removed reference" << false << false << QStringLiteral("installed copy of f.bin is gone or too large");
}

void DeltaSyncTest::updateThroughPatch()
{
    QFETCH(QString, fault);
    QFETCH(bool, patched);
    QFETCH(bool, patchFetched);
    QFETCH(QString, reason);

    const QString installDirectory = m_work->path() + QStringLiteral("/install");
    const QString poolDir = m_work->path() + QStringLiteral("/pool");
    QVERIFY(QDir().mkpath(installDirectory + QStringLiteral("/.update")) && QDir().mkpath(poolDir));
    const QByteArray installed = patternBytes(262144, 10);
    QByteArray released = edited(installed, 100000, 300);
    if (fault == QLatin1String("appended block"))
        released = installed + patternBytes(65536, 11);
    else if (fault == QLatin1String("truncated"))
        released = installed.left(150000);
    QByteArray patch = makePatch(m_work->path(), installed, released);
    QByteArray fromSha256 = sha256(installed);
    // Made from a copy that already holds the edit: all matches, which applied to the
    // installed copy rebuild the old bytes where the edit is.
    if (fault == QLatin1String("other reference"))
        patch = makePatch(m_work->path(), released, released);
    else if (fault == QLatin1String("longer result"))
        patch = makePatch(m_work->path(), installed, released + "tail");
    else if (fault == QLatin1String("other digest"))
        fromSha256 = sha256("another release");
    const QByteArray listedPatchDigest = sha256(patch);
    if (fault == QLatin1String("altered patch"))
        patch[patch.size() / 2] = char(patch.at(patch.size() / 2) ^ 0x55);

    QVERIFY(writeFile(installDirectory + QStringLiteral("/f.bin"), installed));
    QVERIFY(writeFile(poolDir + QStringLiteral("/f.bin"), released));
    if (fault != QLatin1String("missing patch"))
        QVERIFY(writeFile(poolDir + QStringLiteral("/patches/f.zst"), patch));
    const QString prefix = QStringLiteral("/delta%1/").arg(++m_poolNumber);
    m_server.serveDirectory(prefix, poolDir);

    UpdateManifest manifest;
    manifest.version = QStringLiteral("2");
    manifest.manifestVersion = 1;
    manifest.releaseId = 2;
    manifest.preserve = QStringList{QStringLiteral(".update/**")};
    manifest.downloadBaseUrl = m_server.httpUrl(prefix).toString();
    manifest.files << ManifestFileEntry{QStringLiteral("f.bin"), released.size(), sha256(released)};
    ManifestFileDelta delta;
    delta.fromSha256 = fromSha256;
    delta.path = QStringLiteral("patches/f.zst");
    delta.size = patch.size();
    delta.sha256 = listedPatchDigest;
    manifest.fileDeltas.insert(QStringLiteral("f.bin"), {delta});

    LogCapture log;
    SyncPlan plan;
    QString error;
    QVERIFY2(planSync(installDirectory, manifest, LocalManifestState(), FolderOwnership::Owned, nullptr, {}, {}, &plan, &error),
             qPrintable(error));
    QCOMPARE(plan.downloads.size(), 1);
    QCOMPARE(plan.deltaSources.contains(QStringLiteral("f.bin")), fault != QLatin1String("other digest"));

    if (fault == QLatin1String("changed reference"))
        QVERIFY(writeFile(installDirectory + QStringLiteral("/f.bin"), edited(installed, 5000, 1)));
    else if (fault == QLatin1String("removed reference"))
        QVERIFY(QFile::remove(installDirectory + QStringLiteral("/f.bin")));

    int prompts = 0;
    DownloadPhaseCallbacks callbacks;
    callbacks.downloadIssue = [&prompts](bool) { ++prompts; };
    StagedFileDigests digests;
    const bool ok = runDownloadPhase(installDirectory, kAppName, manifest, plan, readRegistryState(kAppName),
                                     DownloadPhaseFlags(), callbacks, &error, fastTimings(), nullptr, &digests);
    QVERIFY2(ok, qPrintable(error));
    // What the apply phase trusts for the installed file is what was staged.
    QCOMPARE(digests.value(QStringLiteral("f.bin")).sha256, sha256(released));
    const QString staging = stagingFolderPath(installDirectory, manifest.releaseId);
    QCOMPARE(filesBelow(staging), QStringList{QStringLiteral("f.bin")});
    QVERIFY(readFile(staging + QStringLiteral("/f.bin")) == released);
    // A failed patch is no download issue: no prompt, no counted network failure.
    QCOMPARE(prompts, 0);
    QVERIFY(log.containing(QStringLiteral("[下载异常]")).isEmpty());
    QCOMPARE(filesBelow(transferFolderPath(installDirectory)), QStringList());

    QStringList requested;
    for (const RecordedRequest &request : m_server.requests())
        requested << request.path.mid(prefix.size());
    QStringList expectedRequests;
    if (patchFetched)
        expectedRequests << QStringLiteral("patches/f.zst");
    if (!patched)
        expectedRequests << QStringLiteral("f.bin");
    QCOMPARE(requested, expectedRequests);

    const QString done = log.first(QStringLiteral("[文件更新][下载并校验完成]"));
    QCOMPARE(done, patched ? QStringLiteral("[文件更新][下载并校验完成] f.bin transfer= patch bytes= %1").arg(patch.size())
                           : QStringLiteral("[文件更新][下载并校验完成] f.bin transfer= full bytes= %1").arg(released.size()));
    const QStringList fallbacks = log.containing(QStringLiteral("[文件更新][delta fallback]"));
    QCOMPARE(fallbacks.size(), reason.isEmpty() ? 0 : 1);
    if (!fallbacks.isEmpty())
        QVERIFY2(fallbacks.first().startsWith(
                     QStringLiteral("[文件更新][delta fallback] path= f.bin patch= patches/f.zst error= ")
                     + reason),
                 qPrintable(fallbacks.first()));
}

LOOM_TEST_MAIN(DeltaSyncTest)
#include "tst_deltasync.moc"
