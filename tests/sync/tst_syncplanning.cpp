/*
 * Checks how an installation folder is compared with a manifest, and what the resulting plan would
 * download, remove or create. Each test builds an InstallTree, which holds real files on disk next
 * to the manifest that describes them, then changes one side and runs the planner over both. The
 * runPlan helper records status texts and progress in one list, so tests can check their order as
 * well as their values. Further tests cover file hashing, links, cancelling, folder ownership and
 * parallel hashing, whose results must equal those of a single thread. Planning only reads the
 * folder, so one tree can be planned several times.
 */
#include "sync/filehash.h"
#include "sync/syncplan.h"
#include "sync/updatemanifest.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"
#include "tests/support/testfiles.h"
#include "tests/support/testlinks.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace {

// A temporary installation folder and the manifest that describes it.
class InstallTree
{
public:
    bool isValid() const { return m_dir.isValid(); }
    // The installation is a folder inside the temporary one and does not exist until something is
    // written to it. Paths next to or above it, as the ownership rows use them, still differ from
    // it.
    QString root() const { return m_dir.path() + QStringLiteral("/Install"); }
    QString path(const QString &relative) const { return root() + QLatin1Char('/') + relative; }

    // Changes only the disk. A file written this way and not listed in the manifest is a stray to
    // the planner.
    bool write(const QString &relative, const QByteArray &bytes) const { return writeFile(path(relative), bytes); }
    // Lists a server file and puts the same bytes on disk.
    bool add(const QString &relative, const QByteArray &bytes)
    {
        serve(relative, bytes);
        return write(relative, bytes);
    }
    // Lists a server file only.
    void serve(const QString &relative, const QByteArray &bytes)
    {
        // Size and digest come from the same bytes, so an entry always fits its content unless a
        // test edits it. Entries are appended, so manifest.files.last() is the file served most
        // recently, which some tests rely on to alter it.
        manifest.files.append(ManifestFileEntry{relative, bytes.size(), sha256(bytes)});
    }
    // A link as the system shows one (see makeLink); false with *why when it cannot be made here.
    bool link(const QString &target, const QString &relative, QString *why = nullptr) const
    {
        // Links are often placed in folders that no other file has created yet, and a link cannot
        // be made in a folder that does not exist.
        QDir().mkpath(QFileInfo(path(relative)).absolutePath());
        return makeLink(target, path(relative), why);
    }

    // Built by a lambda that runs for each new tree, so every test starts with the same header
    // fields, an empty file list and one preserve rule.
    UpdateManifest manifest = []() {
        UpdateManifest m;
        m.version = QStringLiteral("1.0");
        m.downloadBaseUrl = QStringLiteral("https://cdn.example/pool/");
        m.manifestVersion = 1;
        m.releaseId = 5;
        m.preserve = QStringList{QStringLiteral(".update/**")};
        return m;
    }();

private:
    // Deletes the whole tree when the test's InstallTree goes out of scope, also after a failed
    // check.
    QTemporaryDir m_dir;
};

// Status and progress in the order they were reported: "S:<text>", "P:<n>".
struct PlanRun
{
    bool ok = false;
    QString error;
    SyncPlan plan;
    QStringList events;
    // Picks the status entries out of the mixed list and keeps their order and their "S:" prefix,
    // so expected texts must carry the prefix too.
    QStringList statuses() const { return events.filter(QRegularExpression(QStringLiteral("^S:"))); }
};

// Plans a tree with an empty LocalManifestState, as if nothing were known of an earlier release.
// Tests that need an earlier release call planSync themselves. It checks nothing, so callers must
// look at ok before they trust the plan.
PlanRun runPlan(const InstallTree &tree, int hashThreads = 0, const std::atomic<int> *cancelFlag = nullptr,
               FolderOwnership ownership = FolderOwnership::Owned)
{
    PlanRun run;
    SyncPlanOptions options;
    // Zero leaves the number of threads to the planner, 1 hashes one file at a time.
    options.hashThreads = hashThreads;
    // Both callbacks append to the same list without a lock. This relies on the planner never
    // calling them from two threads at once, even while several threads are hashing.
    run.ok = planSync(
        tree.root(), tree.manifest, LocalManifestState(), ownership, cancelFlag,
        [&run](const QString &text) { run.events.append(QStringLiteral("S:") + text); },
        [&run](int percent) { run.events.append(QStringLiteral("P:%1").arg(percent)); }, &run.plan, &run.error,
        options);
    return run;
}

// Keeps the order of the entries, since several tests compare the order of the downloads and not
// just the set.
QStringList paths(const QVector<ManifestFileEntry> &entries)
{
    QStringList result;
    for (const ManifestFileEntry &entry : entries)
        result.append(entry.path);
    return result;
}

} // namespace

// There is no init slot here: each test makes its own tree and shares nothing with the others, so
// they can run in any order or alone.
class SyncPlanningTest : public QObject
{
    Q_OBJECT

private slots:
    void fileSha256Results();
    void matchingTreeGivesEmptyPlan_data();
    void matchingTreeGivesEmptyPlan();
    void differingFilesArePlanned_data();
    void differingFilesArePlanned();
    void sizeMismatchIsPlannedWithoutReading();
    void removals_data();
    void removals();
    void refusals_data();
    void refusals();
    void strayLinkIsLeftAlone();
    void ownership_data();
    void ownership();
    void sharedFolderRemovesOnlyEarlierReleaseFiles();
    void unownedFolderKeepsItsFiles();
    void unrepresentableNamesAreSkipped_data();
    void unrepresentableNamesAreSkipped();
    void statusEvery25HashedFiles();
    void progressRoundsHalvesUp();
    void emptyDirsDifferingInCaseGiveOneEntry();
    void cancelWhileHashingLargeFile();
    void parallelHashingKeepsOrder();
    void parallelHashingReportsFirstErrorInKeyOrder();
    void decisionAfterPlanning();
};

// Covers the hashing used by the planner: content that spans several chunks, an empty file, and
// the texts for a missing file, a cancelled run and a folder.
void SyncPlanningTest::fileSha256Results()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QByteArray digest;
    QString error;

    // Three chunks and a bit, so the chunk boundaries are crossed.
    QByteArray content(int(3 * kFileHashChunkSize + 17), '\0');
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((i * 131) >> 3);
    const QString big = dir.path() + QStringLiteral("/big.bin");
    QVERIFY(writeFile(big, content));
    QVERIFY2(fileSha256(big, nullptr, &digest, &error), qPrintable(error));
    QCOMPARE(digest, sha256(content));

    const QString empty = dir.path() + QStringLiteral("/empty");
    QVERIFY(writeFile(empty, QByteArray()));
    QVERIFY(fileSha256(empty, nullptr, &digest, &error));
    // A literal and not the test helper sha256, so the helper and the function under test cannot
    // agree on the same wrong value.
    QCOMPARE(digest.toHex(), QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));

    const QString missing = dir.path() + QStringLiteral("/missing.bin");
    QVERIFY(!fileSha256(missing, nullptr, &digest, &error));
    // The message shows the path with the platform's separators, and a bracket with the system's
    // reason follows. That reason differs between systems, so only the start is compared.
    QVERIFY2(error.startsWith(QStringLiteral("无法读取文件计算 SHA-256：%1（").arg(QDir::toNativeSeparators(missing))),
             qPrintable(error));

    // The flag is already set when hashing starts. This file was hashed without error above, so
    // only the flag can make it fail now.
    const std::atomic<int> cancel{1};
    QVERIFY(!fileSha256(big, &cancel, &digest, &error));
    QCOMPARE(error, QStringLiteral("更新已取消。"));

    // A folder opens but cannot be read.
    QVERIFY(!fileSha256(dir.path(), nullptr, &digest, &error));
    // Either text is accepted, since it depends on the platform whether opening the folder or
    // reading from it is the step that fails.
    QVERIFY2(error.startsWith(QStringLiteral("读取文件失败：")) || error.startsWith(QStringLiteral("无法读取文件计算 SHA-256：")),
             qPrintable(error));
}

void SyncPlanningTest::matchingTreeGivesEmptyPlan_data()
{
    QTest::addColumn<int>("hashThreads");
    QTest::newRow("one at a time") << 1;
    QTest::newRow("four at once") << 4;
    QTest::newRow("default") << 0;
}

// Nothing may be planned for a folder that already matches, whatever the number of threads. The
// files include an empty one and one two folders deep.
void SyncPlanningTest::matchingTreeGivesEmptyPlan()
{
    QFETCH(int, hashThreads);
    InstallTree tree;
    QVERIFY(tree.isValid());
    QVERIFY(tree.add(QStringLiteral("Loom.exe"), "exe"));
    QVERIFY(tree.add(QStringLiteral("bin/Core.dll"), QByteArray(5000, 'c')));
    QVERIFY(tree.add(QStringLiteral("bin/empty.dat"), QByteArray()));
    QVERIFY(tree.add(QStringLiteral("Data/Deep/x.json"), "{}"));
    // Not listed in the manifest, yet it must not appear among the removals, because it belongs to
    // the updater's own folder.
    QVERIFY(tree.write(QStringLiteral(".update/installed-manifest.json"), "{}"));
    // The managed root holds only files that the manifest lists, so walking it must find nothing
    // to remove.
    tree.manifest.managedRoots = QStringList{QStringLiteral("bin")};

    const PlanRun run = runPlan(tree, hashThreads);
    QVERIFY2(run.ok, qPrintable(run.error));
    QVERIFY(run.plan.downloads.isEmpty());
    QVERIFY(run.plan.removes.isEmpty());
    QVERIFY(run.plan.createDirectories.isEmpty());
    QVERIFY(run.plan.recoveryMode);
    // The file pass fills the range up to 15 percent: 15 * n / 4 gives 3.75, 7.5, 11.25 and 15,
    // rounded to 4, 8, 11 and 15. No status text appears, as four files stay below the 25 that
    // bring one.
    QCOMPARE(run.events, (QStringList{QStringLiteral("P:4"), QStringLiteral("P:8"), QStringLiteral("P:11"),
                                      QStringLiteral("P:15")}));
}

// Every row names a way in which one local file can fail to be the server's file. The test builds
// that state, and each must lead to the same single download.
void SyncPlanningTest::differingFilesArePlanned_data()
{
    QTest::addColumn<QString>("local"); // what lies at the server file's path
    QTest::newRow("missing") << QStringLiteral("missing");
    QTest::newRow("right size, other digest") << QStringLiteral("other digest");
    QTest::newRow("right digest, extra byte") << QStringLiteral("extra byte");
    QTest::newRow("a folder") << QStringLiteral("folder");
    QTest::newRow("a missing parent") << QStringLiteral("parent missing");
}

// Two matching files, one on each side of the target in key order, must stay out of the plan. The
// entry in the plan has to carry the manifest's path, size and digest, not those found on disk.
void SyncPlanningTest::differingFilesArePlanned()
{
    QFETCH(QString, local);
    InstallTree tree;
    QVERIFY(tree.isValid());
    QVERIFY(tree.add(QStringLiteral("a.txt"), "same"));
    QVERIFY(tree.add(QStringLiteral("z.txt"), "same too"));
    const QByteArray content = "server content";
    const QString target = QStringLiteral("m/target.bin");
    tree.serve(target, content);
    if (local == QLatin1String("other digest")) {
        // The same 14 bytes in upper case: the size agrees, so only hashing can tell the two
        // apart.
        QVERIFY(tree.write(target, "SERVER CONTENT"));
    } else if (local == QLatin1String("extra byte")) {
        // Same digest field, one byte more: the size alone must make it differ.
        QVERIFY(tree.write(target, content + "!"));
        // The entry now has the digest of the longer local content but still the shorter size. A
        // planner that compared digests alone would take the file as matching.
        tree.manifest.files.last().sha256 = sha256(content + "!");
    } else if (local == QLatin1String("folder")) {
        // A folder stands where the file belongs, and "inner" keeps it from being empty. It is
        // planned as a download, not as an error.
        QVERIFY(QDir().mkpath(tree.path(target) + QStringLiteral("/inner")));
    } else if (local == QLatin1String("parent missing")) {
        // Moves the entry to a path whose folders do not exist either. Nothing has been written
        // for the target yet, so no stray file is left behind.
        tree.manifest.files.last().path = QStringLiteral("nowhere/deep/target.bin");
    }

    const PlanRun run = runPlan(tree);
    QVERIFY2(run.ok, qPrintable(run.error));
    QCOMPARE(run.plan.downloads.size(), 1);
    QCOMPARE(run.plan.downloads.first().path, tree.manifest.files.last().path);
    QCOMPARE(run.plan.downloads.first().size, tree.manifest.files.last().size);
    QCOMPARE(run.plan.downloads.first().sha256, tree.manifest.files.last().sha256);
    QVERIFY(run.plan.removes.isEmpty());
}

// The manifest says 4 bytes, the disk says 2 to the power of 40. Such a difference must settle the
// matter without opening the file, which the time limit shows.
void SyncPlanningTest::sizeMismatchIsPlannedWithoutReading()
{
    InstallTree tree;
    QVERIFY(tree.isValid());
    tree.serve(QStringLiteral("small.bin"), "four");
    // A sparse terabyte in its place: hashing it would take many minutes.
    QVERIFY(tree.write(QStringLiteral("small.bin"), QByteArray()));
    QFile huge(tree.path(QStringLiteral("small.bin")));
    // Not every file system supports files this large or sparse ones, so a refusal skips the test
    // instead of failing it.
    if (!huge.open(QIODevice::WriteOnly) || !huge.resize(qint64(1) << 40))
        QSKIP("the temporary folder's file system cannot hold a sparse terabyte");
    huge.close();
    QElapsedTimer timer;
    timer.start();
    const PlanRun run = runPlan(tree);
    QVERIFY2(run.ok, qPrintable(run.error));
    // Generous for a busy machine, yet far too short to read a terabyte.
    QVERIFY2(timer.elapsed() < 30000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(paths(run.plan.downloads), QStringList{QStringLiteral("small.bin")});
}

// All rows plan the same folder, which is built in the test below, and vary only the preserve
// rules and the managed roots. The expected lists name each removal once, with the managed roots'
// files first where there are such roots.
void SyncPlanningTest::removals_data()
{
    QTest::addColumn<QStringList>("preserve");
    QTest::addColumn<QStringList>("managedRoots");
    QTest::addColumn<QStringList>("expected");

    const QStringList none;
    QTest::newRow("strays removed")
        << none << none
        << QStringList{QStringLiteral("tools/old.dll"), QStringLiteral("tools/deep/.hidden"),
                       QStringLiteral("stray.txt"), QStringLiteral("bin/Leftover.DLL")};
    QTest::newRow("preserved folder")
        << QStringList{QStringLiteral("tools/**")} << none
        << QStringList{QStringLiteral("stray.txt"), QStringLiteral("bin/Leftover.DLL")};
    QTest::newRow("preserved pattern")
        << QStringList{QStringLiteral("*.txt"), QStringLiteral("**/*.dll")} << none
        << QStringList{QStringLiteral("tools/deep/.hidden")};
    // Managed roots come first, in their listed order; nothing is listed twice.
    QTest::newRow("managed roots first")
        << none << QStringList{QStringLiteral("bin"), QStringLiteral("tools"), QStringLiteral("absent")}
        << QStringList{QStringLiteral("bin/Leftover.DLL"), QStringLiteral("tools/old.dll"),
                       QStringLiteral("tools/deep/.hidden"), QStringLiteral("stray.txt")};
    // A preserve rule also holds inside a managed root: "tools/deep/.hidden" stays, while
    // "tools/old.dll" next to it goes.
    QTest::newRow("managed root preserved inside")
        << QStringList{QStringLiteral("tools/deep/**")} << QStringList{QStringLiteral("tools")}
        << QStringList{QStringLiteral("tools/old.dll"), QStringLiteral("stray.txt"), QStringLiteral("bin/Leftover.DLL")};
    // Naming the updater's own folder as a managed root must not open it for removal. The expected
    // files are the same as with no managed root at all.
    QTest::newRow("update folder as managed root")
        << none << QStringList{QStringLiteral(".update")}
        << QStringList{QStringLiteral("tools/old.dll"), QStringLiteral("tools/deep/.hidden"),
                       QStringLiteral("stray.txt"), QStringLiteral("bin/Leftover.DLL")};
}

// Builds one folder with listed files, strays, updater data and an empty folder, and compares the
// removals with the row's list. Order is checked only as far as it is promised: between managed
// roots, not within one.
void SyncPlanningTest::removals()
{
    QFETCH(QStringList, preserve);
    QFETCH(QStringList, managedRoots);
    QFETCH(QStringList, expected);

    InstallTree tree;
    QVERIFY(tree.isValid());
    QVERIFY(tree.add(QStringLiteral("bin/Core.dll"), "core"));
    QVERIFY(tree.add(QStringLiteral("tools/Keep.exe"), "keep"));
    // A local file in other letter case than the server's is the server's file, never a stray.
    tree.serve(QStringLiteral("Readme.TXT"), "readme");
    QVERIFY(tree.write(QStringLiteral("readme.txt"), "readme"));
    QVERIFY(tree.write(QStringLiteral("tools/old.dll"), "old"));
    QVERIFY(tree.write(QStringLiteral("tools/deep/.hidden"), "h"));
    QVERIFY(tree.write(QStringLiteral("stray.txt"), "s"));
    QVERIFY(tree.write(QStringLiteral("bin/Leftover.DLL"), "l"));
    QVERIFY(tree.write(QStringLiteral(".update/installed-manifest.json"), "{}"));
    QVERIFY(tree.write(QStringLiteral(".update/staging/5/bin/Core.dll"), "staged"));
    // Holds no file, so it must not appear in any of the expected lists: removals name files, not
    // folders.
    QVERIFY(QDir().mkpath(tree.path(QStringLiteral("empty/folder"))));
    tree.manifest.preserve = preserve; // .update stays protected even without its rule
    tree.manifest.managedRoots = managedRoots;

    const PlanRun run = runPlan(tree);
    QVERIFY2(run.ok, qPrintable(run.error));
    const QStringList downloads = paths(run.plan.downloads);
    // Both results are right. Where file names ignore case, "readme.txt" is found and matches;
    // elsewhere "Readme.TXT" is missing and gets downloaded. In neither case may the local file be
    // removed.
    QVERIFY(downloads.isEmpty() || downloads == QStringList{QStringLiteral("Readme.TXT")});
    QStringList removes = run.plan.removes;
    QStringList expectedOrder = expected;
    if (managedRoots.isEmpty()) {
        // The order of a plain walk is not fixed.
        removes.sort();
        expectedOrder.sort();
    } else {
        // Files of each managed root come before the rest; inside a root the walk order is free.
        QCOMPARE(removes.size(), expected.size());
        for (const QString &root : managedRoots) {
            // Counts how many of the row's files lie below this root. For "bin", "tools" and
            // "absent" the counts are 1, 2 and 0, so the slices hold one file, then two, then
            // none, and "stray.txt" is left for the end.
            const int count = int(std::count_if(expected.cbegin(), expected.cend(), [&](const QString &path) {
                return path.startsWith(root + QLatin1Char('/'));
            }));
            QStringList got = removes.mid(0, count);
            QStringList want = expectedOrder.mid(0, count);
            got.sort();
            want.sort();
            QCOMPARE(got, want);
            // Cuts the compared part off both lists, so the next root's files are again at the
            // front.
            removes = removes.mid(count);
            expectedOrder = expectedOrder.mid(count);
        }
        removes.sort();
        expectedOrder.sort();
    }
    QCOMPARE(removes, expectedOrder);
}

// The setup text selects a branch in the test below, and the error is compared in full. Links must
// be refused in all three places: as a managed root, as a server file, and as a folder above one.
void SyncPlanningTest::refusals_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("error");
    QTest::newRow("managed root is a file")
        << QStringLiteral("root file") << QStringLiteral("managedRoots 目标不是安全目录：Data");
    QTest::newRow("managed root is a link")
        << QStringLiteral("root link") << QStringLiteral("文件路径包含符号链接或重解析点，已拒绝：Data");
    QTest::newRow("server file is a link")
        << QStringLiteral("file link") << QStringLiteral("文件路径包含符号链接或重解析点，已拒绝：b/link.dll");
    QTest::newRow("server file below a linked folder")
        << QStringLiteral("folder link") << QStringLiteral("文件路径包含符号链接或重解析点，已拒绝：b/link.dll");
    QTest::newRow("cancelled before planning") << QStringLiteral("cancel") << QStringLiteral("更新已取消。");
    QTest::newRow("cancelled after the file pass")
        << QStringLiteral("cancel after files") << QStringLiteral("更新已取消。");
}

// Builds one forbidden state per row and expects the whole plan to fail, not just the entry
// concerned to be skipped.
void SyncPlanningTest::refusals()
{
    QFETCH(QString, setup);
    QFETCH(QString, error);
    InstallTree tree;
    QVERIFY(tree.isValid());
    QVERIFY(tree.add(QStringLiteral("a.txt"), "a"));
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    QVERIFY(QDir().mkpath(outside.path() + QStringLiteral("/sub")));
    // This file has the same bytes as the manifest entry "b/link.dll". A planner that followed the
    // link would find a matching file and succeed, so only the refusal of links gives the expected
    // error.
    QVERIFY(writeFile(outside.path() + QStringLiteral("/link.dll"), "x"));

    std::atomic<int> cancel{0};
    bool cancelAfterFiles = false;
    if (setup == QLatin1String("root file")) {
        tree.manifest.managedRoots = QStringList{QStringLiteral("Data")};
        QVERIFY(tree.write(QStringLiteral("Data"), "not a folder"));
    } else if (setup == QLatin1String("root link")) {
        tree.manifest.managedRoots = QStringList{QStringLiteral("Data")};
        QVERIFY(tree.link(outside.path(), QStringLiteral("Data")));
    } else if (setup == QLatin1String("file link")) {
        tree.serve(QStringLiteral("b/link.dll"), "x");
        QString why;
        // Links to files cannot be made everywhere, so this row may be skipped. The folder links
        // in the other rows are required.
        if (!tree.link(outside.path() + QStringLiteral("/link.dll"), QStringLiteral("b/link.dll"), &why))
            QSKIP(qPrintable(why));
    } else if (setup == QLatin1String("folder link")) {
        tree.serve(QStringLiteral("b/link.dll"), "x");
        QVERIFY(tree.link(outside.path(), QStringLiteral("b")));
    } else if (setup == QLatin1String("cancel after files")) {
        // Gives the walk after the file pass something to find, so a cancel that came unnoticed
        // would end in a plan with one removal.
        QVERIFY(tree.write(QStringLiteral("stray.txt"), "s"));
        cancelAfterFiles = true;
    } else {
        // Reached by the "cancel" row alone: the flag is up before planning starts.
        cancel = 1;
    }

    PlanRun run;
    if (cancelAfterFiles) {
        // The last progress of the file pass sets the flag: only the strict-mirror walk can see it.
        run.ok = planSync(
            tree.root(), tree.manifest, LocalManifestState(), FolderOwnership::Owned, &cancel, SyncStatusCallback(),
            [&cancel](int percent) {
                // The manifest has one file here, so the first progress call is already 15 * 1 / 1
                // = 15 and ends the file pass. The flag is thus set from inside the planner's own
                // callback.
                if (percent == 15)
                    cancel = 1;
            },
            &run.plan, &run.error);
    } else {
        run = runPlan(tree, 0, &cancel);
    }
    QVERIFY(!run.ok);
    QCOMPARE(run.error, error);
    // Nothing outside was touched or listed.
    QVERIFY(QFileInfo(outside.path() + QStringLiteral("/link.dll")).isFile());
}

// A link that the manifest does not mention is neither an error nor a removal. This differs from a
// link in the place of a server file or a managed root, which makes planning fail.
void SyncPlanningTest::strayLinkIsLeftAlone()
{
    InstallTree tree;
    QVERIFY(tree.isValid());
    QVERIFY(tree.add(QStringLiteral("a.txt"), "a"));
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    QVERIFY(writeFile(outside.path() + QStringLiteral("/file.txt"), "x"));
    QString why;
    QVERIFY2(tree.link(outside.path(), QStringLiteral("bin/linked-folder"), &why), qPrintable(why));
    // Where a link to a file cannot be made (Wine), the folder link alone is checked.
    const bool fileLink = tree.link(outside.path() + QStringLiteral("/file.txt"), QStringLiteral("bin/shortcut.txt"));
    if (!fileLink)
        qInfo("no link to a file here: only the folder link is checked");
    // Makes "bin" a folder that is searched for strays, so the walk is sure to meet the links.
    tree.manifest.managedRoots = QStringList{QStringLiteral("bin")};

    const PlanRun run = runPlan(tree);
    QVERIFY2(run.ok, qPrintable(run.error));
    // Neither the links nor "file.txt" behind them may be listed, as removing through the folder
    // link would delete a file outside the installation.
    QVERIFY(run.plan.removes.isEmpty());
    QVERIFY(run.plan.downloads.isEmpty());
}

// Ownership follows from three signs: an installed manifest in the folder, a marker for shared
// folders, and the path recorded in the registry state. The last row has all three and shows that
// the marker wins.
void SyncPlanningTest::ownership_data()
{
    QTest::addColumn<bool>("installedManifest");
    QTest::addColumn<bool>("sharedMarker");
    QTest::addColumn<QString>("recordedPath"); // {install} stands for the folder; empty: none recorded
    QTest::addColumn<int>("ownership");

    const int unowned = int(FolderOwnership::Unowned);
    const int owned = int(FolderOwnership::Owned);
    QTest::newRow("nothing of ours") << false << false << QString() << unowned;
    QTest::newRow("installed manifest") << true << false << QString() << owned;
    QTest::newRow("recorded install path") << false << false << QStringLiteral("{install}") << owned;
    QTest::newRow("recorded path in other case and separators")
        << false << false << QStringLiteral("{INSTALL}\\") << owned;
    // The folder's own path is a plain prefix of this one, so paths must be compared as a whole
    // and not by their beginning.
    QTest::newRow("recorded path of another folder") << false << false << QStringLiteral("{install}-other") << unowned;
    QTest::newRow("recorded path of a parent folder") << false << false << QStringLiteral("{install}/..") << unowned;
    QTest::newRow("installed into a shared folder")
        << true << true << QStringLiteral("{install}") << int(FolderOwnership::Shared);
}

// First asks for the ownership, then plans with the answer. The second half shows what it is for:
// a stray is removed only from a folder that is owned outright, and in the others it is kept and
// keepsForeignFiles is set.
void SyncPlanningTest::ownership()
{
    QFETCH(bool, installedManifest);
    QFETCH(bool, sharedMarker);
    QFETCH(QString, recordedPath);
    QFETCH(int, ownership);

    InstallTree tree;
    QVERIFY(tree.isValid());
    QVERIFY(tree.add(QStringLiteral("app.bin"), "app"));
    QVERIFY(tree.write(QStringLiteral("stray.txt"), "s"));
    QVERIFY(QDir().mkpath(tree.path(QStringLiteral(".update"))));
    if (installedManifest)
        QVERIFY(tree.write(QStringLiteral(".update/installed-manifest.json"), "{}"));
    if (sharedMarker)
        QVERIFY(writeFile(sharedFolderMarkerPath(tree.root()), "shared"));
    RegistryStateSnapshot snapshot;
    snapshot.installDirectory = recordedPath;
    // The two placeholders differ only in case, and the replacement is case-sensitive, so each row
    // is touched by one of these lines at most.
    snapshot.installDirectory.replace(QStringLiteral("{install}"), tree.root());
    snapshot.installDirectory.replace(QStringLiteral("{INSTALL}"), tree.root().toUpper());
    // A row without a recorded path stands for a machine with no registry state at all.
    snapshot.exists = !recordedPath.isEmpty();

    const FolderOwnership found = installationOwnership(tree.root(), snapshot);
    QCOMPARE(int(found), ownership);
    const PlanRun run = runPlan(tree, 0, nullptr, found);
    QVERIFY2(run.ok, qPrintable(run.error));
    const bool owned = found == FolderOwnership::Owned;
    QCOMPARE(run.plan.removes, owned ? QStringList{QStringLiteral("stray.txt")} : QStringList());
    QCOMPARE(run.plan.keepsForeignFiles, !owned);
}

// Uses planSync directly, because the earlier release's file list decides here what may go, and
// runPlan always passes an empty one.
void SyncPlanningTest::sharedFolderRemovesOnlyEarlierReleaseFiles()
{
    // Installed earlier into a folder of the user's: a file the earlier
    // release listed and this one no longer does is ours and goes; the user's
    // files stay, whichever folder they are in.
    InstallTree tree;
    QVERIFY(tree.isValid());
    QVERIFY(tree.add(QStringLiteral("app.bin"), "app"));
    QVERIFY(tree.write(QStringLiteral("plugins/Old.dll"), "of release one"));
    QVERIFY(tree.write(QStringLiteral("plugins/mine.dll"), "the user's"));
    QVERIFY(tree.write(QStringLiteral("letter.txt"), "the user's"));
    tree.manifest.managedRoots = QStringList{QStringLiteral("plugins")};
    LocalManifestState earlier;
    // The map is keyed by the lower-cased path, while the entry keeps the real spelling. Size 14
    // and the digest fit the bytes written above, so the file is still exactly what the earlier
    // release installed.
    earlier.files.insert(QStringLiteral("plugins/old.dll"), ManifestFileEntry{QStringLiteral("plugins/Old.dll"), 14,
                                                                              sha256("of release one")});
    earlier.files.insert(QStringLiteral("app.bin"), ManifestFileEntry{QStringLiteral("app.bin"), 3, sha256("app")});

    // Announces a warning that has to come: Qt Test fails the test if it does not. The two kept
    // files are "plugins/mine.dll" and "letter.txt".
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
        "^\\[文件更新\\]\\[保留非本程序文件\\] .* kept= 2 first= .*")));
    SyncPlan plan;
    QString error;
    QVERIFY2(planSync(tree.root(), tree.manifest, earlier, FolderOwnership::Shared, nullptr, SyncStatusCallback(),
                      SyncProgressCallback(), &plan, &error),
             qPrintable(error));
    // The name appears as it is spelled on disk and in the earlier entry, not as the lower-cased
    // key. "app.bin" is in both releases and is therefore not removed.
    QCOMPARE(plan.removes, QStringList{QStringLiteral("plugins/Old.dll")});
    QVERIFY(plan.keepsForeignFiles);
}

// Even a managed root gives no right to delete in a folder that is not the program's. Files in the
// place of server files are still replaced, so "app.bin" is downloaded over the older one.
void SyncPlanningTest::unownedFolderKeepsItsFiles()
{
    // A folder picked by hand: the user's own files, a managed root holding
    // files of theirs, and one file of the release already there.
    InstallTree tree;
    QVERIFY(tree.isValid());
    QVERIFY(tree.write(QStringLiteral(".ssh/id_ed25519"), "secret key"));
    QVERIFY(tree.write(QStringLiteral("notes.txt"), "n"));
    QVERIFY(tree.write(QStringLiteral("plugins/mine.dll"), "m"));
    QVERIFY(tree.write(QStringLiteral("app.bin"), "an older app"));
    tree.serve(QStringLiteral("app.bin"), "app");
    tree.serve(QStringLiteral("plugins/core.dll"), "core");
    tree.manifest.managedRoots = QStringList{QStringLiteral("plugins")};

    // Backups of a first install that died are ours, not the user's.
    QVERIFY(tree.write(QStringLiteral(".incremental_update_rollback_0123abcd/entry_0000"), "backup"));

    // The three are the file in ".ssh", "notes.txt" and "plugins/mine.dll". "app.bin" is a server
    // file and the rollback entry is the updater's own, so neither is counted.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
        "^\\[文件更新\\]\\[保留非本程序文件\\] .* kept= 3 first= .*")));
    const PlanRun run = runPlan(tree, 0, nullptr, FolderOwnership::Unowned);
    QVERIFY2(run.ok, qPrintable(run.error));
    QCOMPARE(run.plan.removes, QStringList());
    QVERIFY(run.plan.keepsForeignFiles);

    // Nothing but such leftovers: the folder is not taken for one of the user's.
    InstallTree fresh;
    QVERIFY(fresh.isValid());
    QVERIFY(fresh.write(QStringLiteral(".incremental_update_rollback_0123abcd/entry_0000"), "backup"));
    fresh.serve(QStringLiteral("app.bin"), "app");
    const PlanRun first = runPlan(fresh, 0, nullptr, FolderOwnership::Unowned);
    QVERIFY2(first.ok, qPrintable(first.error));
    QVERIFY(first.plan.removes.isEmpty());
    QVERIFY(!first.plan.keepsForeignFiles);
    // The release itself is installed as usual.
    QCOMPARE(paths(run.plan.downloads), (QStringList{QStringLiteral("app.bin"), QStringLiteral("plugins/core.dll")}));

    // The warning names at most five of them.
    for (int i = 0; i < 7; ++i)
        QVERIFY(tree.write(QStringLiteral("more/file%1.txt").arg(i), "x"));
    // Seven more files make 3 + 7 = 10 kept. The pattern asks for one name and then exactly four
    // more after commas up to the end of the line, so a sixth name would not match.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
        "^\\[文件更新\\]\\[保留非本程序文件\\] .* kept= 10 first= [^,]+(, [^,]+){4}$")));
    QVERIFY(runPlan(tree, 0, nullptr, FolderOwnership::Unowned).plan.removes.isEmpty());
}

// Names that a file system may hold but a manifest path cannot express in the same way everywhere.
// They are given as bytes because one of them is not valid text.
void SyncPlanningTest::unrepresentableNamesAreSkipped_data()
{
    QTest::addColumn<QByteArray>("name"); // as bytes on disk
    QTest::addColumn<bool>("directory");   // a folder of that name with a file in it
    QTest::addColumn<bool>("warned");      // false: the folder listing never shows it at all
    QTest::addColumn<bool>("onWindows");   // Windows holds the name as it is

    QTest::newRow("colon") << QByteArray("a:b.txt") << false << true << false;
    QTest::newRow("backslash") << QByteArray("back\\slash.txt") << false << true << false;
    QTest::newRow("trailing blank") << QByteArray("blank ") << false << true << false;
    QTest::newRow("trailing dot") << QByteArray("dot.") << false << true << false;
    QTest::newRow("leading blank") << QByteArray(" lead.txt") << false << true << true;
    QTest::newRow("device name") << QByteArray("NUL.txt") << false << true << false;
    QTest::newRow("question mark") << QByteArray("what?.txt") << false << true << false;
    QTest::newRow("control character") << QByteArray("tab\tname") << false << true << false;
    // The only row without a warning. The file must still be there at the end, although the
    // planner never hears of it.
    QTest::newRow("bytes that are no text") << QByteArray("bad\xff\xfe.bin") << false << false << false;
    QTest::newRow("folder with a colon") << QByteArray("dir:x") << true << true << false;
    QTest::newRow("folder ending in a dot") << QByteArray("folder.") << true << true << false;
}

// Puts one such entry next to an ordinary stray in an owned folder, where strays are normally
// removed. The entry must survive, the stray must still go, and planning must succeed.
void SyncPlanningTest::unrepresentableNamesAreSkipped()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, directory);
    QFETCH(bool, warned);
    QFETCH(bool, onWindows);
#ifdef Q_OS_WIN
    // Its file calls strip the name, read it as a stream or a device, or refuse it.
    if (!onWindows)
        QSKIP("Windows file calls make no file of this name as it is");
#else
    Q_UNUSED(onWindows)
#endif

    InstallTree tree;
    QVERIFY(tree.isValid());
    QVERIFY(tree.add(QStringLiteral("app.bin"), "app"));
    QVERIFY(tree.write(QStringLiteral("stray.txt"), "s"));
    const QByteArray root = QFile::encodeName(tree.root());
    // The path is joined as bytes from here on. Going through QString would change a name that is
    // not valid text, and another file would be meant.
    const QByteArray entry = root + '/' + name;
    const QByteArray file = directory ? entry + "/inner.txt" : entry;
    if (directory)
        QVERIFY(QDir().mkpath(QFile::decodeName(entry)));
    {
        FILE *out = std::fopen(file.constData(), "wb");
        QVERIFY2(out, file.constData());
        QCOMPARE(std::fputs("user data", out) >= 0, true);
        std::fclose(out);
    }
    // Qt cannot name a file whose name is not text, so it is removed by its bytes.
    const auto removeByBytes = qScopeGuard([&] {
        std::remove(file.constData());
        std::remove(entry.constData());
    });

    // One warning for the entry (a folder once, not per file in it), in an
    // owned folder as in any other.
    if (warned) {
        // Must be announced before planning starts. In the rows for folders the kind has to be
        // "directory", which shows that the warning is about the folder and not about the file in
        // it.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
            "^\\[文件更新\\]\\[跳过无法表示的名称\\] .*kind=%1$").arg(directory ? "directory" : "file")));
    }
    const PlanRun run = runPlan(tree);
    QVERIFY2(run.ok, qPrintable(run.error));
    // The ordinary stray is still found, so the skipped entry does not end the walk.
    QCOMPARE(run.plan.removes, QStringList{QStringLiteral("stray.txt")});
    QVERIFY(run.plan.downloads.isEmpty());
    // Opened by its bytes again, since this is the one way to ask for all of these names alike.
    FILE *kept = std::fopen(file.constData(), "rb");
    QVERIFY(kept);
    std::fclose(kept);
}

// Separates two counts: progress moves with every server file, while the status text counts only
// those that were looked at. The total in the text is nevertheless that of all server files, 10 +
// 1 + 60 = 71.
void SyncPlanningTest::statusEvery25HashedFiles()
{
    InstallTree tree;
    QVERIFY(tree.isValid());
    // Missing files and a folder in a file's place come first in key order:
    // they count as server files but are not hashed, so not counted.
    for (int i = 0; i < 10; ++i)
        tree.serve(QStringLiteral("a%1.bin").arg(i), "absent");
    tree.serve(QStringLiteral("b-folder.bin"), "absent");
    QVERIFY(QDir().mkpath(tree.path(QStringLiteral("b-folder.bin"))));
    // Two digits with a leading zero, so that the order of the names is also the order of the
    // numbers.
    for (int i = 0; i < 60; ++i)
        QVERIFY(tree.add(QStringLiteral("f%1.bin").arg(i, 2, 10, QLatin1Char('0')), QByteArray::number(i)));

    const PlanRun run = runPlan(tree);
    QVERIFY2(run.ok, qPrintable(run.error));
    QCOMPARE(run.statuses(), (QStringList{QStringLiteral("S:当前状态: 正在校验本地文件 25/71"),
                                          QStringLiteral("S:当前状态: 正在校验本地文件 50/71")}));
    // Each status comes just before the progress of the file that reached the count.
    QCOMPARE(run.events.indexOf(QStringLiteral("S:当前状态: 正在校验本地文件 25/71")), 11 + 24);
    // Here 11 + 49 progress entries and the first status come before it, which gives index 61.
    QCOMPARE(run.events.indexOf(QStringLiteral("S:当前状态: 正在校验本地文件 50/71")), 11 + 49 + 1);
    // 71 progress entries and two status texts.
    QCOMPARE(run.events.size(), 73);
    // The ten missing files and the one whose place is taken by a folder.
    QCOMPARE(run.plan.downloads.size(), 11);
}

// None of the 60 files exists. Each one still reports progress, so there are exactly 60 entries
// and no status text among them.
void SyncPlanningTest::progressRoundsHalvesUp()
{
    InstallTree tree;
    QVERIFY(tree.isValid());
    for (int i = 0; i < 60; ++i)
        tree.serve(QStringLiteral("f%1").arg(i, 2, 10, QLatin1Char('0')), "x");

    const PlanRun run = runPlan(tree);
    QVERIFY2(run.ok, qPrintable(run.error));
    QCOMPARE(run.events.size(), 60);
    // 15 * n / 60: 0.25 -> at least 1, 0.5 -> 1, 1.5 -> 2, 2.5 -> 3, 14.75 -> 15.
    QCOMPARE(run.events.at(0), QStringLiteral("P:1"));
    QCOMPARE(run.events.at(1), QStringLiteral("P:1"));
    QCOMPARE(run.events.at(4), QStringLiteral("P:1"));
    QCOMPARE(run.events.at(5), QStringLiteral("P:2"));
    QCOMPARE(run.events.at(9), QStringLiteral("P:3"));
    QCOMPARE(run.events.at(58), QStringLiteral("P:15"));
    QCOMPARE(run.events.at(59), QStringLiteral("P:15"));
}

// Four names stand for two folders: letter case and a trailing slash do not make a new one, and
// the spelling listed first is kept. "cache" already exists and is listed all the same.
void SyncPlanningTest::emptyDirsDifferingInCaseGiveOneEntry()
{
    InstallTree tree;
    QVERIFY(tree.isValid());
    tree.manifest.emptyDirs = QStringList{QStringLiteral("Data/Logs"), QStringLiteral("cache"),
                                          QStringLiteral("data/logs"), QStringLiteral("Cache/")};
    QVERIFY(QDir().mkpath(tree.path(QStringLiteral("cache"))));

    const PlanRun run = runPlan(tree);
    QVERIFY2(run.ok, qPrintable(run.error));
    QCOMPARE(run.plan.createDirectories, (QStringList{QStringLiteral("Data/Logs"), QStringLiteral("cache")}));
    // A plan that only creates folders, without downloads or removals, counts as a change too.
    QVERIFY(decideAfterPlanning(run.plan).changes);
}

// Cancels in the middle of one file and not between two. The flag therefore has to be looked at
// while a file is being read, or the planner would answer only after the whole gigabyte.
void SyncPlanningTest::cancelWhileHashingLargeFile()
{
    InstallTree tree;
    QVERIFY(tree.isValid());
    // Sparse: costs no disk, but hashing it takes far longer than the wait below.
    const qint64 size = qint64(1) << 30;
    QVERIFY(tree.write(QStringLiteral("huge.bin"), QByteArray()));
    QFile huge(tree.path(QStringLiteral("huge.bin")));
    QVERIFY(huge.resize(size));
    // The size is the real one, so the file cannot be settled by its size and has to be read.
    tree.manifest.files.append(ManifestFileEntry{QStringLiteral("huge.bin"), size, QByteArray(32, '\0')});
    QVERIFY(tree.add(QStringLiteral("small.txt"), "small"));

    std::atomic<int> cancel{0};
    PlanRun run;
    QElapsedTimer sinceCancel;
    std::atomic<qint64> stoppedAfterMs{-1};
    std::thread planner([&] {
        run = runPlan(tree, 0, &cancel);
        // Gives -2 if the planner ended before the cancel was sent. The check below then fails
        // instead of passing on a run that was never interrupted.
        stoppedAfterMs = sinceCancel.isValid() ? sinceCancel.elapsed() : -2;
    });
    // Lets the planner get into the file. With the flag already up at the start, the test would
    // show only the check before planning.
    QThread::msleep(100);
    // The timer starts before the flag is set. A planner that stops because of the flag therefore
    // finds the timer running.
    sinceCancel.start();
    cancel = 1;
    planner.join();

    QVERIFY(!run.ok);
    QCOMPARE(run.error, QStringLiteral("更新已取消。"));
    // One 1 MiB chunk takes a few milliseconds; the slack is for a busy machine.
    QVERIFY2(stoppedAfterMs >= 0 && stoppedAfterMs < 1000, qPrintable(QString::number(stoppedAfterMs)));
    // "huge.bin" comes before "small.txt" in key order. Even if the small file was finished by
    // another thread, it may not be reported ahead of the one in front of it.
    QVERIFY(run.events.isEmpty());
}

// Takes a run with one thread as the model and requires four threads to give the same events in
// the same order. Differences would mean that results are reported as they are finished and not in
// key order.
void SyncPlanningTest::parallelHashingKeepsOrder()
{
    InstallTree tree;
    QVERIFY(tree.isValid());
    // A slow file early in key order, many quick ones after it, some differing
    // and some missing, so workers finish out of order.
    QByteArray slow(24 * 1024 * 1024, 's');
    QVERIFY(tree.add(QStringLiteral("A-first.bin"), slow));
    for (int i = 0; i < 90; ++i) {
        // The number picks one of three folders and is padded to three digits, so 10 becomes
        // "dir1/F010.dat". Capital and small letters are mixed to bring the lower-cased keys into
        // play.
        const QString name = QStringLiteral("dir%1/F%2.dat").arg(i % 3).arg(i, 3, 10, QLatin1Char('0'));
        const QByteArray content = QByteArray::number(i).repeated(100 + i);
        tree.serve(name, content);
        // Leaves out 3, 10, 17 and so on up to 87, 13 files in all. They are listed in the
        // manifest but never written.
        if (i % 7 == 3)
            continue; // missing
        // Every fifth file, starting with 1, gets an extra byte. Two of these 18, 31 and 66, are
        // among those left out above, so 16 lie on disk with a wrong size.
        QVERIFY(tree.write(name, i % 5 == 1 ? content + "x" : content));
    }

    const PlanRun serial = runPlan(tree, 1);
    QVERIFY2(serial.ok, qPrintable(serial.error));
    // The order in which threads finish changes from run to run, so several attempts make a
    // mistake more likely to show.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const PlanRun parallel = runPlan(tree, 4);
        QVERIFY2(parallel.ok, qPrintable(parallel.error));
        QCOMPARE(parallel.events, serial.events);
        QCOMPARE(paths(parallel.plan.downloads), paths(serial.plan.downloads));
    }

    // The downloads list is in ascending lower-cased key order.
    QStringList keys = paths(serial.plan.downloads);
    for (QString &key : keys)
        key = key.toLower();
    // The keys are compared with a sorted copy of themselves, so the test needs no list of the
    // expected names.
    QStringList sorted = keys;
    sorted.sort();
    QCOMPARE(keys, sorted);
    // Of the 91 server files 13 are missing, which leaves 78 present and status texts at 25, 50
    // and 75. Files of the wrong size must be counted as well, since 62 without them would give
    // only two texts.
    QCOMPARE(serial.statuses().size(), 3);
}

// Two entries are refused, and several threads may meet the later one first. The error must still
// be that of the earlier one, and the events must stop at the same point as with one thread.
void SyncPlanningTest::parallelHashingReportsFirstErrorInKeyOrder()
{
    InstallTree tree;
    QVERIFY(tree.isValid());
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    // The first entry is slow to hash; the two refused ones after it are quick
    // to find, the later one sooner than the earlier one would be in a free race.
    QVERIFY(tree.add(QStringLiteral("a.bin"), QByteArray(24 * 1024 * 1024, 'a')));
    QVERIFY(tree.add(QStringLiteral("b.txt"), "b"));
    tree.serve(QStringLiteral("c/first-refused.dll"), "x");
    // The folder "c" is a link, so the server file below it is refused for its path alone, without
    // any hashing.
    QVERIFY(tree.link(outside.path(), QStringLiteral("c")));
    for (int i = 0; i < 20; ++i)
        QVERIFY(tree.add(QStringLiteral("d%1.txt").arg(i), "d"));
    tree.serve(QStringLiteral("e/second-refused.dll"), "x");
    QVERIFY(tree.link(outside.path(), QStringLiteral("e")));

    const PlanRun serial = runPlan(tree, 1);
    const PlanRun parallel = runPlan(tree, 8);
    QVERIFY(!serial.ok);
    QVERIFY(!parallel.ok);
    QCOMPARE(parallel.error, QStringLiteral("文件路径包含符号链接或重解析点，已拒绝：c/first-refused.dll"));
    QCOMPARE(parallel.error, serial.error);
    QCOMPARE(parallel.events, serial.events);
    // Only "a.bin" and "b.txt" come before the refused entry, so there are two progress entries.
    // The files after it may have been hashed already but must leave no trace.
    QCOMPARE(parallel.events.size(), 2);
}

// An empty plan means no changes to files, yet the metadata still has to be committed. One removal
// is enough to turn the first answer, and the second stays the same.
void SyncPlanningTest::decisionAfterPlanning()
{
    SyncPlan plan;
    SyncDecision decision = decideAfterPlanning(plan);
    QVERIFY(!decision.changes);
    QVERIFY(decision.metadataNeedsCommit);
    plan.removes = QStringList{QStringLiteral("x")};
    decision = decideAfterPlanning(plan);
    QVERIFY(decision.changes);
    QVERIFY(decision.metadataNeedsCommit);
}

// Supplies the program's entry point for this class. The moc file follows because the Q_OBJECT
// class is defined here and not in a header.
LOOM_TEST_MAIN(SyncPlanningTest)
#include "tst_syncplanning.moc"
