/*
 * Builds a reference and a target, diffs them into a patch, and checks the decoder alone and then
 * a whole download phase that may take the patch instead of the full file. One HTTP server serves
 * the whole run, while home and work folder are made anew around each data row. The update tests
 * depend on order: make the patch, serve the release, plan against the installed copy, then
 * disturb something and download. Outcomes are judged from the staged bytes, the server's recorded
 * requests and the log lines.
 */
#include "platform/fileoperationfaults.h"
#include "sync/deltapatch.h"
#include "sync/downloadphase.h"
#include "sync/installedstate.h"
#include "sync/patchstaging.h"
#include "sync/syncplan.h"
#include "sync/updatemanifest.h"
#include "tests/support/logcapture.h"
#include "tests/support/synctimings.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"
#include "tests/support/testserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

namespace {

const QString kAppName = QStringLiteral("TandrelLoom");

// Inverts count bytes starting at at. An inverted byte differs from what it was, so the result
// keeps its length but has another digest. The range must lie inside the array; bytes comes by
// value, so the caller's copy stays as it was.
QByteArray edited(QByteArray bytes, int at, int count)
{
    for (int i = 0; i < count; ++i)
        bytes[at + i] = char(~bytes.at(at + i));
    return bytes;
}

// The patch from reference to target, made as the publisher makes it.
QByteArray makePatch(const QString &folder, const QByteArray &reference, const QByteArray &target)
{
    // The patch maker works on paths, so the bytes pass through three scratch files with fixed
    // names. Two calls sharing a folder must therefore follow one another, as they do in these
    // tests.
    const QString referencePath = folder + QStringLiteral("/make.ref");
    const QString targetPath = folder + QStringLiteral("/make.target");
    const QString patchPath = folder + QStringLiteral("/make.patch");
    QString error;
    // Aborts the process because QVERIFY leaves with a plain return, which a function returning
    // QByteArray cannot use.
    if (!writeFile(referencePath, reference) || !writeFile(targetPath, target)
        || !createDeltaPatch(referencePath, targetPath, patchPath, kDeltaCompressionLevel, &error))
        qFatal("cannot make a test patch: %s", qPrintable(error));
    // Has to come before the removals: afterwards the returned array is what remains of the patch.
    const QByteArray patch = readFile(patchPath);
    QFile::remove(referencePath);
    QFile::remove(targetPath);
    QFile::remove(patchPath);
    return patch;
}

} // namespace

// QtTest runs the private slots in the order declared and feeds a test from the slot of the same
// name ending in _data. init and cleanup surround each data row, so m_home and m_work are fresh
// per row, while m_server and m_poolNumber carry over.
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
    void referenceCutShortWhileInUse_data();
    void referenceCutShortWhileInUse();
    void failingFileOperationsFallBackOrFail_data();
    void failingFileOperationsFallBackOrFail();
    void memoryBudgetBoundsRebuildsAtOnce();

private:
    // A release of one file f.bin, served from a fresh pool folder with its patch
    // at patches/f.zst (missing there unless servePatch), listed for fromSha256.
    UpdateManifest servePatchedRelease(const QByteArray &released, const QByteArray &patch, bool servePatch,
                                       const QByteArray &fromSha256, const QByteArray &listedPatchDigest);

    TestFunctionHome m_home;
    TestServer m_server;
    QScopedPointer<QTemporaryDir> m_work;
    // Counts releases served and is not reset between rows, so a prefix is not used twice.
    // updateThroughPatch reads it back to learn the prefix of the release it has just served.
    int m_poolNumber = 0;
};

// A failure here makes QtTest skip all the tests, which would have nothing to download from.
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
    // The server outlives the row. Without this, requests recorded by an earlier row would show up
    // in the exact request list that updateThroughPatch compares.
    m_server.clearFaults();
    m_server.clearRecords();
}

void DeltaSyncTest::cleanup()
{
#ifdef LOOM_FILE_FAULT_INJECTION
    // A check that fails between arming and disarming leaves the test at once with the fault still
    // set. Taking it off first keeps it from reaching the next row.
    disarmFileFault();
#endif
    m_work.reset();
    m_home.stop();
}

void DeltaSyncTest::patchRoundTrip_data()
{
    QTest::addColumn<QByteArray>("reference");
    QTest::addColumn<QByteArray>("target");

    // The second argument of patternBytes is varied wherever two blocks must have nothing in
    // common, as with the 70000 appended bytes below.
    const QByteArray base = patternBytes(300000, 1);
    QTest::newRow("small edit") << base << edited(base, 150000, 40);
    QTest::newRow("appended block") << base << base + patternBytes(70000, 2);
    QTest::newRow("truncated") << base << base.left(120000);
    // The two border rows: with no reference there is nothing to copy from, so the patch must
    // carry all 5000 bytes; with an empty result the decoder is told to expect 0 bytes.
    QTest::newRow("empty reference") << QByteArray() << patternBytes(5000, 3);
    QTest::newRow("empty result") << base << QByteArray();
}

void DeltaSyncTest::patchRoundTrip()
{
    QFETCH(QByteArray, reference);
    QFETCH(QByteArray, target);
    const QString folder = m_work->path();
    const QByteArray patch = makePatch(folder, reference, target);
    // Where both sides hold data the target is mostly copied, so the patch must stay below half of
    // it: under 185000 bytes for the appended block, of which 70000 are new. The empty rows are
    // left out, since unmatched bytes need not shrink and half of an empty target is 0, which no
    // size is below.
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
    // refusesBadPatches leans on this digest to tell a wrong rebuild from a right one, so it must
    // agree with a hash taken straight from the target.
    QCOMPARE(digest, sha256(target));
}

void DeltaSyncTest::refusesBadPatches_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error"); // start of the message; empty: any failure or a wrong digest

    QTest::newRow("other reference") << "other reference" << QString();
    QTest::newRow("cut short") << "cut short" << QStringLiteral("patch ends inside its frame");
    QTest::newRow("bytes after the frame") << "trailing bytes" << QStringLiteral("patch holds bytes after its frame");
    // The target keeps the reference's 200000 bytes. Listed as 199999, the rebuild has to stop on
    // the extra byte; listed as 200001, it has to notice at the end that one byte is lacking.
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
    // The patch starts out good in every row. Below, one input of the apply call is spoiled, or
    // the continue check refuses, so that a failure has a single cause.
    QByteArray patch = makePatch(folder, reference, target);
    QByteArray onDisk = reference;
    qint64 expected = target.size();
    // The foreign reference has the same 200000 bytes in length, so size gives nothing away. The
    // trailing bytes are a second complete patch, well formed in itself, and the garbage keeps the
    // patch's length.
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
    // Refuses from the first call on in the cancelled row and agrees in the others. fault is
    // captured by reference, which is fine as the check is used only during the call below.
    const DeltaContinueCheck keepGoing = [&fault]() { return fault != QLatin1String("cancelled"); };
    const bool ok = applyDeltaPatch(folder + QStringLiteral("/ref"), folder + QStringLiteral("/patch"),
                                    folder + QStringLiteral("/out"), expected, keepGoing, &digest, &errorText);
    // Copies are taken by position, so decoding over a foreign reference may run through to the
    // end. The row accepts either outcome, a failure or a digest that is not the target's.
    if (error.isEmpty()) {
        // Whatever the decoder makes of a wrong reference, it is never the file.
        QVERIFY(!ok || digest != sha256(target));
        return;
    }
    QVERIFY(!ok);
    // Compares the start only: the garbage row's expectation stops after its colon and leaves the
    // decoder's own wording open.
    QVERIFY2(errorText.startsWith(error), qPrintable(errorText));
}

UpdateManifest DeltaSyncTest::servePatchedRelease(const QByteArray &released, const QByteArray &patch,
                                                 bool servePatch, const QByteArray &fromSha256,
                                                 const QByteArray &listedPatchDigest)
{
    // The same text, "/delta1/" for the first call, is both the URL path and the folder below
    // m_work. The counter makes it differ per call, so files of two releases cannot mix.
    const QString prefix = QStringLiteral("/delta%1/").arg(++m_poolNumber);
    const QString poolDir = m_work->path() + prefix;
    if (!writeFile(poolDir + QStringLiteral("f.bin"), released)
        || (servePatch && !writeFile(poolDir + QStringLiteral("patches/f.zst"), patch)))
        qFatal("cannot write the pool in %s", qPrintable(poolDir));
    m_server.serveDirectory(prefix, poolDir);

    UpdateManifest manifest;
    manifest.version = QStringLiteral("2");
    manifest.manifestVersion = 1;
    // The release id also selects the staging folder: the tests pass it to stagingFolderPath to
    // find f.bin.
    manifest.releaseId = 2;
    manifest.preserve = QStringList{QStringLiteral(".update/**")};
    manifest.downloadBaseUrl = m_server.httpUrl(prefix).toString();
    manifest.files << ManifestFileEntry{QStringLiteral("f.bin"), released.size(), sha256(released)};
    // The size is that of the bytes handed in, but the digest comes separately, so a caller can
    // list the digest of a good patch and serve an altered one of equal length.
    ManifestFileDelta delta;
    delta.fromSha256 = fromSha256;
    delta.path = QStringLiteral("patches/f.zst");
    delta.size = patch.size();
    delta.sha256 = listedPatchDigest;
    manifest.fileDeltas.insert(QStringLiteral("f.bin"), {delta});
    return manifest;
}

// Planning and the download phase of a file f.bin whose installed copy a listed
// patch may start from; every row ends with the new file staged, whole or patched.
void DeltaSyncTest::updateThroughPatch_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("patched");      // the staged file came from the patch
    QTest::addColumn<bool>("patchFetched"); // the patch was asked for
    QTest::addColumn<QString>("reason");    // start of the logged reason the patch was given up

    // patched and patchFetched differ when the patch was downloaded and then given up. An empty
    // reason means that no fallback is logged, either because the patch worked or because none was
    // planned.
    const QString none;
    // This message names f.bin, so the patch itself arrived as listed and the rebuilt file was
    // wrong. The altered patch fails earlier, with patches/f.zst in the message.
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
    // Both rows below are planned with a matching reference. A changed byte shows only in the
    // digest of the rebuilt file, after the patch was fetched; a removed file is noticed before
    // the patch is asked for.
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
    QVERIFY(QDir().mkpath(installDirectory + QStringLiteral("/.update")));
    const QByteArray installed = patternBytes(262144, 10);
    // The default release inverts 300 bytes in place; two rows swap in a longer or shorter file.
    // It differs from the installed copy in all rows, so f.bin has to be downloaded in each.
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
    // Taken before the byte in the middle is changed, so the altered patch fails its own digest.
    // The patches made from or for another file are listed with their true digest and get as far
    // as the rebuild.
    const QByteArray listedPatchDigest = sha256(patch);
    if (fault == QLatin1String("altered patch"))
        patch[patch.size() / 2] = char(patch.at(patch.size() / 2) ^ 0x55);

    QVERIFY(writeFile(installDirectory + QStringLiteral("/f.bin"), installed));
    const UpdateManifest manifest = servePatchedRelease(released, patch, fault != QLatin1String("missing patch"),
                                                        fromSha256, listedPatchDigest);
    // Must follow servePatchedRelease, which raises the number. The prefix is cut off the recorded
    // paths further down.
    const QString prefix = QStringLiteral("/delta%1/").arg(m_poolNumber);

    LogCapture log;
    SyncPlan plan;
    QString error;
    QVERIFY2(planSync(installDirectory, manifest, LocalManifestState(), FolderOwnership::Owned, nullptr, {}, {}, &plan, &error),
             qPrintable(error));
    QCOMPARE(plan.downloads.size(), 1);
    // Planning picks the patch only when its fromSha256 is the digest of the installed file, which
    // holds in all rows but "other digest".
    QCOMPARE(plan.deltaSources.contains(QStringLiteral("f.bin")), fault != QLatin1String("other digest"));

    // Has to happen between planning, which accepted the old copy, and the download that reads it
    // again. The byte at 5000 lies outside the edit at 100000 to 100299, so a rebuild would copy
    // it along.
    if (fault == QLatin1String("changed reference"))
        QVERIFY(writeFile(installDirectory + QStringLiteral("/f.bin"), edited(installed, 5000, 1)));
    else if (fault == QLatin1String("removed reference"))
        QVERIFY(QFile::remove(installDirectory + QStringLiteral("/f.bin")));

    int prompts = 0;
    DownloadPhaseCallbacks callbacks;
    callbacks.downloadIssue = [&prompts](bool) { ++prompts; };
    StagedFileDigests digests;
    const bool ok = runDownloadPhase(installDirectory, kAppName, manifest, plan, readRegistryState(kAppName),
                                     DownloadPhaseFlags(), callbacks, &error, fastDownloadPhaseTimings(), nullptr,
                                     &digests);
    QVERIFY2(ok, qPrintable(error));
    // What the apply phase trusts for the installed file is what was staged.
    QCOMPARE(digests.value(QStringLiteral("f.bin")).sha256, sha256(released));
    const QString staging = stagingFolderPath(installDirectory, manifest.releaseId);
    // The exact list shows that neither the patch nor a half-built file reached the staging
    // folder.
    QCOMPARE(filesBelow(staging), QStringList{QStringLiteral("f.bin")});
    QVERIFY(readFile(staging + QStringLiteral("/f.bin")) == released);
    // A failed patch is no download issue: no prompt, no counted network failure.
    QCOMPARE(prompts, 0);
    QVERIFY(log.containing(QStringLiteral("[下载异常]")).isEmpty());
    QCOMPARE(filesBelow(transferFolderPath(installDirectory)), QStringList());

    QStringList requested;
    for (const RecordedRequest &request : m_server.requests())
        requested << request.path.mid(prefix.size());
    // Order counts: the patch is tried first and the whole file follows once it was given up.
    // "small edit" gives the patch alone, "altered patch" gives both, "other digest" gives f.bin
    // alone.
    QStringList expectedRequests;
    if (patchFetched)
        expectedRequests << QStringLiteral("patches/f.zst");
    if (!patched)
        expectedRequests << QStringLiteral("f.bin");
    QCOMPARE(requested, expectedRequests);

    // The byte count logged is what the successful transfer brought: the size of the patch when it
    // was used, otherwise the size of the whole file.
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

// Another program cuts the old copy short while its mapping feeds the decoder:
// reading the lost pages must fail the rebuild, never end the process.
void DeltaSyncTest::referenceCutShortWhileInUse_data()
{
    QTest::addColumn<int>("keptBytes");

    QTest::newRow("cut to nothing") << 0;
    QTest::newRow("cut in half") << 512 * 1024;
}

void DeltaSyncTest::referenceCutShortWhileInUse()
{
    QFETCH(int, keptBytes);
    const QString folder = m_work->path();
    // Apart from 16 bytes at 1000 the target equals the reference, so decoding needs pages over
    // the whole 1 MiB, including those past a cut at 512 KiB.
    const QByteArray reference = patternBytes(1024 * 1024, 7);
    const QByteArray target = edited(reference, 1000, 16);
    QVERIFY(writeFile(folder + QStringLiteral("/ref"), reference));
    QVERIFY(writeFile(folder + QStringLiteral("/patch"), makePatch(folder, reference, target)));

    // The first check comes after the mapping is made and before anything is decoded.
    bool cut = false;
    bool tried = false;
    // tried and cut are kept apart to tell a check that was not called from a resize that was
    // refused. It answers true throughout, so a failure comes from the lost pages and not from a
    // stop.
    const DeltaContinueCheck cutReference = [&]() {
        if (!cut) {
            QFile file(folder + QStringLiteral("/ref"));
            cut = file.resize(keptBytes);
            tried = true;
        }
        return true;
    };
    QByteArray digest;
    QString error;
    const bool ok = applyDeltaPatch(folder + QStringLiteral("/ref"), folder + QStringLiteral("/patch"),
                                    folder + QStringLiteral("/out"), target.size(), cutReference, &digest, &error);
#ifdef Q_OS_WIN
    // Windows refuses to shorten a file while it is mapped: the rebuild goes
    // on from the whole copy.
    QVERIFY(tried);
    QVERIFY(!cut);
    QVERIFY2(ok, qPrintable(error));
    QCOMPARE(digest, sha256(target));
    QCOMPARE(readFile(folder + QStringLiteral("/out")), target);
    return;
#endif
    QVERIFY(tried);
    QVERIFY(cut);
    QVERIFY(!ok);
    QCOMPARE(error, QStringLiteral("patch reference %1 was cut short while in use").arg(folder + QStringLiteral("/ref")));

    // The decoder a worker keeps is fit for the next file after that.
    QVERIFY(writeFile(folder + QStringLiteral("/ref"), reference));
    // One decoder object serves both calls below. The first must fail part-way, so cut is reset to
    // let the check shorten the file again; the second shows that no state of the failure is left
    // in the decoder.
    DeltaDecoder decoder;
    cut = false;
    QVERIFY(!decoder.apply(folder + QStringLiteral("/ref"), folder + QStringLiteral("/patch"),
                           folder + QStringLiteral("/out"), target.size(), cutReference, &digest, &error));
    // The failed call left the reference shortened, so it is written whole again.
    QVERIFY(writeFile(folder + QStringLiteral("/ref"), reference));
    QVERIFY2(decoder.apply(folder + QStringLiteral("/ref"), folder + QStringLiteral("/patch"),
                           folder + QStringLiteral("/out"), target.size(), {}, &digest, &error),
             qPrintable(error));
    QCOMPARE(digest, sha256(target));
    QCOMPARE(readFile(folder + QStringLiteral("/out")), target);
}

// Fails the Nth file operation of a download phase that stages f.bin from its
// patch, for every N until a run gets through untouched: a failing write, rename
// or removal of the patch or the rebuilt file falls back to the whole file; when
// everything from the Nth operation on fails the phase fails (after the exit
// answer to the storage prompt). No run stages wrong bytes or touches the
// installed copy.
void DeltaSyncTest::failingFileOperationsFallBackOrFail_data()
{
#ifdef LOOM_FILE_FAULT_INJECTION
    // The mode travels as an int, a type the data table already knows. Without the injector there
    // are no rows, and the test body reports the skip.
    QTest::addColumn<int>("mode");

    QTest::newRow("one operation fails") << int(FileFaultMode::Once);
    QTest::newRow("every operation from the nth on fails") << int(FileFaultMode::FromNthOn);
#endif
}

void DeltaSyncTest::failingFileOperationsFallBackOrFail()
{
#ifndef LOOM_FILE_FAULT_INJECTION
    QSKIP("built without the file fault injector (LOOM_TEST_HOOKS)");
#else
    QFETCH(int, mode);
    const FileFaultMode faultMode = FileFaultMode(mode);
    const QString installDirectory = m_work->path() + QStringLiteral("/install");
    QVERIFY(QDir().mkpath(installDirectory + QStringLiteral("/.update")));
    const QByteArray installed = patternBytes(200000, 12);
    const QByteArray released = edited(installed, 120000, 64);
    const QByteArray patch = makePatch(m_work->path(), installed, released);
    QVERIFY(writeFile(installDirectory + QStringLiteral("/f.bin"), installed));
    const UpdateManifest manifest = servePatchedRelease(released, patch, true, sha256(installed), sha256(patch));
    // Planned once and reused by all passes. That holds because no pass may change the installed
    // copy, which is checked after each.
    SyncPlan plan;
    QString error;
    QVERIFY2(planSync(installDirectory, manifest, LocalManifestState(), FolderOwnership::Owned, nullptr, {}, {}, &plan, &error),
             qPrintable(error));
    QVERIFY(plan.deltaSources.contains(QStringLiteral("f.bin")));
    const QString staged = stagingFolderPath(installDirectory, manifest.releaseId) + QStringLiteral("/f.bin");
    const QString transfers = transferFolderPath(installDirectory);

    bool sawPatchFault = false;   // the received patch
    bool sawRebuiltFault = false; // the file rebuilt from it
    // n is the number of the operation that fails. If a run made 30 operations, passes 1 to 30
    // would each hit one and pass 31 would find none and end the loop; 400 bounds a loop that does
    // not get there.
    for (qint64 n = 1;; ++n) {
        QVERIFY2(n < 400, "the loop does not end");
        // New for each pass: a cancel or an answered retry left from the last one would decide the
        // next.
        std::atomic<int> cancel{0};
        DownloadIssueFlag issue{DownloadIssueState::None};
        DownloadPhaseFlags flags;
        flags.cancelFlag = &cancel;
        flags.issueState = &issue;
        DownloadPhaseCallbacks callbacks;
        callbacks.downloadIssue = [&](bool) {
            // A single fault is used up by the time the prompt opens, so a retry can succeed. In
            // the other mode a retry would meet the same failure again, so the answer is to exit.
            if (faultMode == FileFaultMode::Once) {
                DownloadIssueState open = DownloadIssueState::PromptOpen;
                issue.compare_exchange_strong(open, DownloadIssueState::RetryAnswered);
            } else {
                cancel.store(1);
            }
        };
        LogCapture log;
        error.clear();
        // Armed right before the phase and disarmed right after, so that neither the planning
        // above nor the reads below are counted or hit.
        armFileFault(n, faultMode, InjectedFileError::NoSpace);
        const bool ok = runDownloadPhase(installDirectory, kAppName, manifest, plan, readRegistryState(kAppName), flags,
                                         callbacks, &error, fastDownloadPhaseTimings());
        const QStringList injected = injectedFileFaults();
        disarmFileFault();
        const QString where = QStringLiteral("n=%1 faults=%2 error=%3").arg(n).arg(injected.join(QLatin1String(", ")), error);

        QCOMPARE(readFile(installDirectory + QStringLiteral("/f.bin")), installed);
        if (ok)
            QVERIFY2(readFile(staged) == released, qPrintable(where));
        else
            QVERIFY2(!error.isEmpty(), qPrintable(where));
        if (injected.isEmpty()) {
            QVERIFY2(ok, qPrintable(where));
            // Split at spaces the line reads tag, f.bin, "transfer=", "patch", so fields 2 and 3
            // tell how the file came. An undisturbed run has to use the patch.
            QCOMPARE(log.first(QStringLiteral("[文件更新][下载并校验完成]")).section(QLatin1Char(' '), 2, 3),
                     QStringLiteral("transfer= patch"));
            break;
        }
        const QString firstFault = injected.first();
        // The patch is received as 0.patch and rebuilt as 0 in the transfer folder. A path ending
        // in "/0" cannot be the patch, so the two tests do not overlap.
        const bool inPatch = firstFault.contains(transfers + QStringLiteral("/0.patch"));
        const bool inRebuilt = firstFault.endsWith(transfers + QStringLiteral("/0"));
        sawPatchFault = sawPatchFault || inPatch;
        sawRebuiltFault = sawRebuiltFault || inRebuilt;
        // A single failure on the patch's road costs the patch, never the update; a
        // leftover that cannot be removed costs nothing (the transfer folder goes anyway).
        if (faultMode == FileFaultMode::Once && (inPatch || inRebuilt)) {
            QVERIFY2(ok, qPrintable(where));
            QCOMPARE(log.containing(QStringLiteral("[文件更新][delta fallback]")).size(),
                     firstFault.startsWith(QLatin1String("remove ")) ? 0 : 1);
        }
    }
    // Guards the checks inside the loop: if the temporary names changed, those checks would be
    // passed over in silence, and these two lines would fail.
    QVERIFY(sawPatchFault);
    QVERIFY(sawRebuiltFault);
#endif
}

void DeltaSyncTest::memoryBudgetBoundsRebuildsAtOnce()
{
    // With 60 of 100 taken, 40 are left: the request for 50 has to wait, and fits once the 60 are
    // given back.
    PatchMemoryBudget budget(100);
    // Waits that end in a failure, not a hang, when the budget never frees up.
    QElapsedTimer clock;
    clock.start();
    const DeltaContinueCheck withinTime = [&clock]() { return clock.elapsed() < 10000; };
    QVERIFY(budget.acquire(60, {}, 1));
    // 50 more do not fit while the 60 are held, and go once they are back.
    std::atomic<bool> taken{false};
    std::thread waiter([&]() { taken = budget.acquire(50, withinTime, 1); });
    // Gives the waiter time to get through wrongly before taken is looked at.
    QTest::qWait(100);
    QVERIFY(!taken);
    budget.release(60);
    waiter.join();
    QVERIFY(taken);
    budget.release(50);

    // Larger than the whole budget: runs once it is alone.
    QVERIFY(budget.acquire(150, withinTime, 1));
    // A stop while waiting gives up, without taking anything.
    int checks = 0;
    // The 150 still held leave no room for 10, so the call keeps asking the check. That returns
    // true for 1 and 2 and false for 3, hence three calls exactly.
    QVERIFY(!budget.acquire(10, [&checks]() { return ++checks < 3; }, 1));
    QCOMPARE(checks, 3);
    budget.release(150);
    // Needs the whole budget. Had the abandoned request kept its 10, only 90 would be free and
    // this would give up after the time limit.
    QVERIFY(budget.acquire(100, withinTime, 1));
    budget.release(100);
}

// The moc include after this is needed because the Q_OBJECT class is defined in a source file; its
// slot table would otherwise not be linked.
LOOM_TEST_MAIN(DeltaSyncTest)
#include "tst_deltasync.moc"
