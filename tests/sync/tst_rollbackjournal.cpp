/*
 * Runs RollbackJournal against real files in a temporary folder and checks what is left on disk
 * after changes are undone, discarded or replayed. Before each test init() makes a fresh m_install
 * one level below the temporary root, which leaves room for things beside the installation. The
 * usual order is prepare(), then capture() ahead of each change to a target, then restoreAll() or
 * discard(). The replay tests let the journal object go out of scope instead and hand its folder
 * to restoreFromJournal(). Whole trees are compared through treeState().
 */
#include "app/installdirectory.h"
#include "sync/rollbackjournal.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"
#include "tests/support/testfiles.h"
#include "tests/support/testlinks.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// What an unreadable file hashes as in a tree state, so it never matches an empty file.
const QByteArray kUnreadable("<unreadable>");

// Everything below root: files by SHA-256, folders and links by kind.
QMap<QString, QString> treeState(const QString &root)
{
    // Keyed by relative path and sorted by the map, so two states compare equal whatever order the
    // file system lists things in. Permissions are not part of the state; tests that care about
    // them check them separately.
    QMap<QString, QString> state;
    // Hidden is needed for dot names such as the rollback folder, and System for dangling links,
    // which Qt lists only with that flag. Links to folders are not descended into, as
    // FollowSymlinks is not given.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = QDir(root).relativeFilePath(info.absoluteFilePath());
        // Links are tested first because isDir() and reading both follow a link: one pointing to a
        // folder would otherwise be recorded as "dir", and its target would be lost from the
        // comparison.
        if (info.isSymLink())
            state.insert(relative, QStringLiteral("link:") + info.symLinkTarget());
        else if (info.isDir())
            state.insert(relative, QStringLiteral("dir"));
        else
            state.insert(relative, sha256Hex(readFile(info.absoluteFilePath(), kUnreadable)));
    }
    return state;
}

QString native(const QString &path)
{
    // The journal's error texts show paths with the platform's separators, while path() builds
    // them with forward slashes, so expected messages have to pass through here.
    return QDir::toNativeSeparators(path);
}

const char kNoChattr[] = "chattr +i is not supported on the temporary file system; as root nothing else makes a move fail";

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data supplies the rows for the slot
// of the same name, and init() runs again before each row.
class RollbackJournalTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void installDirectory_data();
    void installDirectory();
    void rollbackFolderNameAndPrepare();
    void prepareReplacesWhatIsInTheWay();
    void performAndUndoRestoresEverything();
    void firstCaptureWins();
    void newFileInNewFolderLeavesNoEmptyFolder();
    void readOnlyFileReplaced();
    void targetKindConflictMovesNothing_data();
    void targetKindConflictMovesNothing();
    void capturesWithoutEntries();
    void twelveThousandEntries();
    void failedRestoreKeepsGoingAndKeepsBackups();
    void failedCaptureLeavesTargetInPlace();
    void discardAndStaleCleanup();
    void interruptedJournalIsReplayedLater();
    void finishedJournalsAreNotReplayed();
    void journalLinesLeadingOutsideAreNotReplayed_data();
    void journalLinesLeadingOutsideAreNotReplayed();

private:
    QScopedPointer<QTemporaryDir> m_dir;
    QString m_install;
    // Plain joining without cleaning. Entries in the journal are compared with paths built here,
    // so m_install has to be in clean form already.
    QString path(const QString &relative) const { return m_install + QLatin1Char('/') + relative; }
};

void RollbackJournalTest::init()
{
    // The new folder is made before the previous one is dropped, and dropping a QTemporaryDir
    // deletes its whole tree, so nothing carries over from one test to the next.
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    // The installation is a subfolder rather than the temporary root itself, so that "/outside"
    // can sit next to it and still be deleted along with the root.
    m_install = QDir::cleanPath(m_dir->path()) + QStringLiteral("/install");
    QVERIFY(QDir().mkpath(m_install));
}

void RollbackJournalTest::installDirectory_data()
{
    QTest::addColumn<QString>("installDirectory");
    QTest::addColumn<QString>("expected");

    const QString current = QDir::currentPath();
    // A rooted path is on the current drive, where there are drives.
#ifdef Q_OS_WIN
    const QString drive = current.left(2);
#else
    // Empty where there are no drives. With a current folder of D:/work on Windows the prefix is
    // "D:", and the second row then expects "D:/opt/b/c".
    const QString drive;
#endif
    // The doubled backslashes are C++ escapes for single ones. Outer blanks go, backslashes become
    // slashes and the trailing one is dropped, which leaves /opt/Tandrel/Loom.
    QTest::newRow("trimmed, backslashes") << "  /opt/Tandrel\\Loom\\  " << drive + "/opt/Tandrel/Loom";
    // "a/.." cancels out, "//" becomes one slash and the final "/." disappears, giving /opt/b/c.
    QTest::newRow("collapsed") << "/opt/a/../b//c/." << drive + "/opt/b/c";
    // A drive path counts as absolute, as everywhere else an installation folder is read.
    QTest::newRow("drive without slash") << "C:app" << "C:/app";
    QTest::newRow("drive with slash kept") << "C:/app" << "C:/app";
    QTest::newRow("relative made absolute") << "sub/dir" << QDir(current).absoluteFilePath("sub/dir");
}

void RollbackJournalTest::installDirectory()
{
    QFETCH(QString, installDirectory);
    QFETCH(QString, expected);
    // The free function and the journal must agree on the same clean form, or paths built from one
    // would not match paths built from the other.
    QCOMPARE(absoluteInstallDirectory(installDirectory), expected);
    QCOMPARE(RollbackJournal(installDirectory).installDirectory(), expected);
}

void RollbackJournalTest::rollbackFolderNameAndPrepare()
{
    // The journal names both folders in the log, as the debug stream quotes strings.
    QTest::ignoreMessage(QtDebugMsg,
                         QRegularExpression(QStringLiteral("^当前回滚路径为:  %1 %1/\\.incremental_update_rollback_[0-9a-f]{32}$")
                                                .arg(QRegularExpression::escape(m_install))));
    // Qt Test fails a test whose expected message never arrives, so the pattern is registered
    // before the journal exists and can log anything.
    RollbackJournal journal(m_install);
    const QRegularExpression name(QStringLiteral("^%1/\\.incremental_update_rollback_[0-9a-f]{32}$")
                                      .arg(QRegularExpression::escape(m_install)));
    QVERIFY2(name.match(journal.rollbackFolder()).hasMatch(), qPrintable(journal.rollbackFolder()));
    // Two journals for the same installation must not share a folder, because prepare() empties
    // whatever it finds under its own name.
    QVERIFY(RollbackJournal(m_install).rollbackFolder() != journal.rollbackFolder());

    QString errorText;
    QVERIFY2(journal.prepare(&errorText), qPrintable(errorText));
    QVERIFY(QFileInfo(journal.rollbackFolder()).isDir());
    // Preparing again empties what was there.
    QVERIFY(writeFile(journal.rollbackFolder() + "/old/leftover", "x"));
    QVERIFY(journal.prepare(&errorText));
    // Hidden names are listed as well, so right after prepare() the folder holds nothing at all,
    // not even a journal file.
    QCOMPARE(QDir(journal.rollbackFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());

    // An installation folder below a file cannot hold the rollback folder.
    QVERIFY(writeFile(path("plain"), "x"));
    RollbackJournal blocked(path("plain/inner"));
    QVERIFY(!blocked.prepare(&errorText));
    // Compared in full: this message ends with the folder path and carries no system reason in
    // brackets, unlike the capture and restore failures further down.
    QCOMPARE(errorText, QStringLiteral("无法创建回滚目录：%1").arg(native(blocked.rollbackFolder())));
}

void RollbackJournalTest::prepareReplacesWhatIsInTheWay()
{
    const QString outside = QDir::cleanPath(m_dir->path()) + "/outside";
    QVERIFY(writeFile(outside + "/precious.txt", "keep me"));
    RollbackJournal journal(m_install);
    QString errorText;

    // A link in its place is removed, never followed into.
    QVERIFY(QFile::link(outside, journal.rollbackFolder()));
    QVERIFY2(journal.prepare(&errorText), qPrintable(errorText));
    // Checked on its own because isDir() follows links: if the link had been left in place, the
    // next line alone would still pass.
    QVERIFY(!QFileInfo(journal.rollbackFolder()).isSymLink());
    QVERIFY(QFileInfo(journal.rollbackFolder()).isDir());
    QCOMPARE(readFile(outside + "/precious.txt"), QByteArray("keep me"));

    // So is a plain file.
    QVERIFY(QDir().rmdir(journal.rollbackFolder()));
    QVERIFY(writeFile(journal.rollbackFolder(), "file"));
    QVERIFY2(journal.prepare(&errorText), qPrintable(errorText));
    QVERIFY(QFileInfo(journal.rollbackFolder()).isDir());

    // Old content that cannot be deleted is reported.
    QVERIFY(writeFile(journal.rollbackFolder() + "/stuck", "x"));
    ImmutableGuard guard;
    // Without a file that resists deletion the rest would prove nothing, so the test is skipped
    // instead of passing.
    if (!guard.lock(journal.rollbackFolder() + "/stuck"))
        QSKIP(kNoChattr);
    QVERIFY(!journal.prepare(&errorText));
    QCOMPARE(errorText, QStringLiteral("无法清理旧回滚目录：%1").arg(native(journal.rollbackFolder())));
}

// Install, replace, remove and create, then undo: the tree is exactly as before.
void RollbackJournalTest::performAndUndoRestoresEverything()
{
    // Each file stands for one case: app.exe and .hidden.cfg are replaced, core.dll is replaced
    // while read-only, obsolete.dll is removed, and readme.txt lies in a folder whose creation is
    // requested although it exists.
    QVERIFY(writeFile(path("app.exe"), "old exe"));
    QVERIFY(writeFile(path("lib/core.dll"), "old core"));
    QVERIFY(writeFile(path("lib/obsolete.dll"), "obsolete"));
    QVERIFY(writeFile(path("docs/readme.txt"), "readme"));
    QVERIFY(writeFile(path(".hidden.cfg"), "hidden"));
    QVERIFY(QFile::setPermissions(path("lib/core.dll"), QFile::ReadOwner));
    // Taken before prepare(), since the rollback folder lies inside the installation and would
    // show up in the tree. The comparison at the end therefore also requires that folder to be
    // gone.
    const QMap<QString, QString> before = treeState(m_install);

    RollbackJournal journal(m_install);
    QString errorText;
    QVERIFY(journal.prepare(&errorText));
    // Does one installation step in the required order: capture, check that the old file has left
    // its place, write the new one. It returns an error text, empty on success, because QVERIFY
    // expands to a bare return and cannot be used in a lambda that returns a value.
    const auto install = [&](const QString &relative, const QByteArray &content) {
        QString error;
        if (!journal.capture(path(relative), TargetOperation::InstallFile, &error))
            return error;
        if (QFileInfo::exists(path(relative)))
            return QStringLiteral("target still there after capture: ") + relative;
        return writeFile(path(relative), content) ? QString() : QStringLiteral("write failed");
    };
    QCOMPARE(install("app.exe", "new exe"), QString());
    QCOMPARE(install("lib/core.dll", "new core"), QString());
    QCOMPARE(install("lib/new/extra.dll", "extra"), QString());
    QCOMPARE(install(".hidden.cfg", "hidden v2"), QString());
    QVERIFY(journal.capture(path("lib/obsolete.dll"), TargetOperation::RemoveFile, &errorText));
    QVERIFY(!QFileInfo::exists(path("lib/obsolete.dll")));
    // Captured while "data", "data/empty" and "data/empty/deep" are all missing. The undo has to
    // remove all three levels, not just the one that was named.
    QVERIFY(journal.capture(path("data/empty/deep"), TargetOperation::CreateDirectory, &errorText));
    QVERIFY(QDir().mkpath(path("data/empty/deep")));
    QVERIFY(journal.capture(path("docs"), TargetOperation::CreateDirectory, &errorText));
    // Guards against an empty success: if the steps above had changed nothing, the comparison
    // after the undo would hold without any undo.
    QVERIFY(treeState(m_install) != before);

    QVERIFY2(journal.restoreAll(&errorText), qPrintable(errorText));
    QCOMPARE(treeState(m_install), before);
    QVERIFY(!QFileInfo::exists(journal.rollbackFolder()));
}

void RollbackJournalTest::firstCaptureWins()
{
    QVERIFY(writeFile(path("a.txt"), "v1"));
    RollbackJournal journal(m_install);
    QString errorText;
    QVERIFY(journal.prepare(&errorText));

    QVERIFY(journal.capture(path("a.txt"), TargetOperation::InstallFile, &errorText));
    QVERIFY(writeFile(path("a.txt"), "v2"));
    QVERIFY(journal.capture(path("a.txt"), TargetOperation::InstallFile, &errorText));
    QCOMPARE(readFile(path("a.txt")), QByteArray("v2")); // the second capture left it alone
    // A different operation on a captured target changes nothing either. There is still one entry,
    // and its backup holds v1, not the v2 that the update itself wrote.
    QVERIFY(journal.capture(path("a.txt"), TargetOperation::RemoveFile, &errorText));
    QCOMPARE(journal.entries().size(), 1);
    QCOMPARE(journal.entries().first().kind, int(JournalEntry::File));
    QCOMPARE(readFile(journal.entries().first().backupPath), QByteArray("v1"));
    QVERIFY(writeFile(path("a.txt"), "v3"));

    QVERIFY2(journal.restoreAll(&errorText), qPrintable(errorText));
    QCOMPARE(readFile(path("a.txt")), QByteArray("v1"));
}

void RollbackJournalTest::newFileInNewFolderLeavesNoEmptyFolder()
{
    QVERIFY(writeFile(path("keep/existing.txt"), "stay"));
    const QMap<QString, QString> before = treeState(m_install);
    RollbackJournal journal(m_install);
    QString errorText;
    QVERIFY(journal.prepare(&errorText));

    // The three targets differ in how many parent folders are missing: "new" and "new/sub" for the
    // first, "keep/added" below an existing folder for the second, none for the third.
    for (const QString &relative : {QStringLiteral("new/sub/file.bin"), QStringLiteral("keep/added/x.bin"),
                                    QStringLiteral("top.bin")}) {
        QVERIFY(journal.capture(path(relative), TargetOperation::InstallFile, &errorText));
        // Nothing was there to move aside, so the entry has no backup. Undoing it means deleting
        // whatever is at the target.
        QCOMPARE(journal.entries().last().kind, int(JournalEntry::Absent));
        QVERIFY(journal.entries().last().backupPath.isEmpty());
        QVERIFY(writeFile(path(relative), "fresh"));
    }

    QVERIFY2(journal.restoreAll(&errorText), qPrintable(errorText));
    QCOMPARE(treeState(m_install), before); // "new", "new/sub", "keep/added" pruned, "keep" kept
    QVERIFY(QFileInfo(m_install).isDir());

    // With nothing else in it, the installation folder itself still stays.
    QVERIFY(QFile::remove(path("keep/existing.txt")) && QDir().rmdir(path("keep")));
    RollbackJournal second(m_install);
    QVERIFY(second.prepare(&errorText));
    QVERIFY(second.capture(path("only.bin"), TargetOperation::InstallFile, &errorText));
    QVERIFY(writeFile(path("only.bin"), "x"));
    QVERIFY(second.restoreAll(&errorText));
    QVERIFY(QFileInfo(m_install).isDir());
    // only.bin has to be gone as well as the rollback folder, while the now empty installation
    // folder remains: pruning upwards stops there.
    QCOMPARE(QDir(m_install).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

void RollbackJournalTest::readOnlyFileReplaced()
{
    QVERIFY(writeFile(path("bin/locked.dll"), "original"));
    QVERIFY(QFile::setPermissions(path("bin/locked.dll"), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    RollbackJournal journal(m_install);
    QString errorText;
    QVERIFY(journal.prepare(&errorText));

    QVERIFY2(journal.capture(path("bin/locked.dll"), TargetOperation::InstallFile, &errorText), qPrintable(errorText));
    QVERIFY(!QFileInfo::exists(path("bin/locked.dll")));
    // value(0) yields a default entry when the list is empty, so a missing entry shows up as a
    // failed comparison below instead of an assertion inside the list.
    const JournalEntry entry = journal.entries().value(0);
    QCOMPARE(entry.backupPath, journal.rollbackFolder() + "/entry_0000");
    // The backup is made writable even though the original was not, as Windows refuses to delete a
    // read-only file. The original permissions must therefore be remembered apart from the backup,
    // which the last check relies on.
    QVERIFY(QFile::permissions(entry.backupPath) & QFile::WriteOwner);
    QVERIFY(writeFile(path("bin/locked.dll"), "replacement"));

    QVERIFY2(journal.restoreAll(&errorText), qPrintable(errorText));
    QCOMPARE(readFile(path("bin/locked.dll")), QByteArray("original"));
    // Given back read-only, as it was found.
    const QFile::Permissions modeBits = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
        | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    // Masked because permissions() also reports the User flags, which depend on who runs the test
    // and would upset a plain comparison.
    QCOMPARE(QFile::permissions(path("bin/locked.dll")) & modeBits,
             QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
}

void RollbackJournalTest::targetKindConflictMovesNothing_data()
{
    QTest::addColumn<QString>("target");
    // Passed as an int and cast back in the test, which avoids registering the enum as a meta type
    // for the data table.
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("message");

    // Rows hold a relative target and a message with %1 still open: Qt Test builds the table
    // before init() runs, so the installation path is not known yet.
    QTest::newRow("file install onto a folder") << "plugins" << int(TargetOperation::InstallFile)
                                                << QStringLiteral("下载目标路径已是目录，已拒绝：%1");
    QTest::newRow("file removal of a folder") << "plugins" << int(TargetOperation::RemoveFile)
                                              << QStringLiteral("更新清单要求移除目录，已拒绝：%1");
    QTest::newRow("folder creation onto a file") << "plugins/a.dll" << int(TargetOperation::CreateDirectory)
                                                 << QStringLiteral("目录操作目标路径不是目录，已拒绝：%1");
}

void RollbackJournalTest::targetKindConflictMovesNothing()
{
    QFETCH(QString, target);
    QFETCH(int, operation);
    QFETCH(QString, message);

    QVERIFY(writeFile(path("plugins/a.dll"), "a"));
    const QMap<QString, QString> before = treeState(m_install);
    RollbackJournal journal(m_install);
    QString errorText;
    QVERIFY(journal.prepare(&errorText));
    // A second snapshot, because the prepared tree already contains the rollback folder. The
    // refused capture is measured against this one, the final state against the one taken before
    // prepare().
    const QMap<QString, QString> prepared = treeState(m_install);

    QVERIFY(!journal.capture(path(target), TargetOperation(operation), &errorText));
    QCOMPARE(errorText, message.arg(native(path(target))));
    QVERIFY(journal.entries().isEmpty());
    QCOMPARE(treeState(m_install), prepared);
    // Restoring with no entries succeeds and still removes the rollback folder; otherwise the
    // comparison with the first snapshot would fail.
    QVERIFY(journal.restoreAll(&errorText));
    QCOMPARE(treeState(m_install), before);
}

void RollbackJournalTest::capturesWithoutEntries()
{
    QVERIFY(QDir().mkpath(path("existing/dir")));
    QVERIFY(writeFile(path("existing/dir/f"), "f"));
    RollbackJournal journal(m_install);
    QString errorText;
    QVERIFY(journal.prepare(&errorText));

    // A folder to be created that is already there stays, unrecorded.
    QVERIFY(journal.capture(path("existing/dir"), TargetOperation::CreateDirectory, &errorText));
    QVERIFY(QFileInfo::exists(path("existing/dir/f")));
    // Removing what is not there has nothing to undo.
    QVERIFY(journal.capture(path("gone.txt"), TargetOperation::RemoveFile, &errorText));
    QVERIFY(journal.entries().isEmpty());

    // A dangling link counts as existing: it is moved aside and comes back.
    QString why;
    // Kept to the end of the test so that a system that cannot create links skips only this part,
    // after the checks above have run.
    if (!makeLink(path("nowhere"), path("dangling"), &why))
        QSKIP(qPrintable(why));
    QVERIFY(journal.capture(path("dangling"), TargetOperation::RemoveFile, &errorText));
    QCOMPARE(journal.entries().size(), 1);
    // Asks for the link itself: exists() follows links and would report false for a dangling one
    // even if it had never been moved.
    QVERIFY(!QFileInfo(path("dangling")).isSymLink());
    QVERIFY(journal.restoreAll(&errorText));
    QCOMPARE(QFileInfo(path("dangling")).symLinkTarget(), path("nowhere"));
}

void RollbackJournalTest::twelveThousandEntries()
{
    QVERIFY(writeFile(path("first.bin"), "first"));
    QVERIFY(writeFile(path("tenth.bin"), "tenth"));
    QVERIFY(writeFile(path("last.bin"), "last"));
    const QMap<QString, QString> before = treeState(m_install);
    RollbackJournal journal(m_install);
    QString errorText;
    QVERIFY(journal.prepare(&errorText));

    // Absent entries count towards the number too.
    QVERIFY(journal.capture(path("first.bin"), TargetOperation::InstallFile, &errorText));
    // Runs i from 1 to 11998, one capture each. With first.bin before and last.bin after, that
    // makes 12000 entries at indexes 0 to 11999, and tenth.bin lands at index 10.
    for (int i = 1; i < 11999; ++i) {
        const QString target = i == 10 ? path("tenth.bin") : path(QStringLiteral("new/f%1.bin").arg(i));
        QVERIFY(journal.capture(target, TargetOperation::InstallFile, &errorText));
    }
    QVERIFY(journal.capture(path("last.bin"), TargetOperation::InstallFile, &errorText));

    QCOMPARE(journal.entries().size(), 12000);
    // A backup is named after the entry's index, padded to at least four digits: 0 gives
    // entry_0000, 10 gives entry_0010 and 11999 simply grows to entry_11999. Index 11 had no file
    // to move, so its path is empty although its number is used up.
    QCOMPARE(journal.entries().at(0).backupPath, journal.rollbackFolder() + "/entry_0000");
    QCOMPARE(journal.entries().at(10).backupPath, journal.rollbackFolder() + "/entry_0010");
    QCOMPARE(journal.entries().at(11).backupPath, QString());
    QCOMPARE(journal.entries().last().backupPath, journal.rollbackFolder() + "/entry_11999");
    QCOMPARE(readFile(journal.entries().last().backupPath), QByteArray("last"));

    // Only one of the 11997 absent targets is really created. The undo has to accept that the
    // other 11996 never appeared and not report them as failures.
    QVERIFY(writeFile(path("new/f5.bin"), "created"));
    QVERIFY2(journal.restoreAll(&errorText), qPrintable(errorText));
    QCOMPARE(treeState(m_install), before);
}

void RollbackJournalTest::failedRestoreKeepsGoingAndKeepsBackups()
{
    QVERIFY(writeFile(path("a.txt"), "a old"));
    QVERIFY(writeFile(path("b.txt"), "b old"));
    QVERIFY(writeFile(path("c.txt"), "c old"));
    QVERIFY(writeFile(path("locked/d.txt"), "d old"));
    ImmutableGuard guard;
    {
        // Tried on a throwaway file first, so that a system without support skips before any
        // capture has moved something.
        QVERIFY(writeFile(path("probe"), "p"));
        ImmutableGuard probe;
        if (!probe.lock(path("probe")))
            QSKIP(kNoChattr);
    }
    RollbackJournal journal(m_install);
    QString errorText;
    QVERIFY(journal.prepare(&errorText));
    for (const QString &name : QStringList{"a.txt", "b.txt", "c.txt", "locked/d.txt"}) {
        QVERIFY(journal.capture(path(name), TargetOperation::InstallFile, &errorText));
        QVERIFY(writeFile(path(name), "new"));
    }
    // With the new file already gone, the only thing left to fail for this entry is putting the
    // old one back. That yields a different message from b.txt, whose new content cannot be
    // removed.
    QVERIFY(QFile::remove(path("locked/d.txt")));
    // b.txt's new content cannot be removed; locked/ takes no entry back.
    QVERIFY(guard.lock(path("b.txt")));
    QVERIFY(guard.lock(path("locked")));

    QVERIFY(!journal.restoreAll(&errorText));
    // locked/d.txt comes first although it was captured last, because entries are undone in
    // reverse order. The text in brackets is the system's reason, which varies, so anything but a
    // closing bracket is accepted there.
    const QRegularExpression expected(
        QStringLiteral("^无法恢复文件：%1（[^）]+）；无法移除文件：%2（[^）]+）$")
            .arg(QRegularExpression::escape(native(path("locked/d.txt"))),
                 QRegularExpression::escape(native(path("b.txt")))));
    QVERIFY2(expected.match(errorText).hasMatch(), qPrintable(errorText));

    // The others were put back.
    QCOMPARE(readFile(path("a.txt")), QByteArray("a old"));
    // Undone as entries 3, 2, 1, 0: d fails, c works, b fails, a works. Both successes come after
    // a failure, which shows that one failure does not stop the rest.
    QCOMPARE(readFile(path("c.txt")), QByteArray("c old"));
    // The rollback folder stays, as the only copy of what was not restored.
    const QString folder = journal.rollbackFolder();
    // entry_0000 and entry_0002 were moved back to a.txt and c.txt, so just the two failed backups
    // and the journal file remain.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
             (QStringList{"entry_0001", "entry_0003", QLatin1String(kRollbackJournalFileName)}));
    // ...and is never replayed by a later run.
    QCOMPARE(RollbackJournal::interruptedRollbackFolders(m_install), QStringList());
    QCOMPARE(readFile(folder + "/entry_0001"), QByteArray("b old"));
    QCOMPARE(readFile(folder + "/entry_0003"), QByteArray("d old"));
}

void RollbackJournalTest::failedCaptureLeavesTargetInPlace()
{
    QVERIFY(writeFile(path("pinned.dll"), "pinned"));
    ImmutableGuard guard;
    if (!guard.lock(path("pinned.dll")))
        QSKIP(kNoChattr);
    RollbackJournal journal(m_install);
    QString errorText;
    QVERIFY(journal.prepare(&errorText));

    QVERIFY(!journal.capture(path("pinned.dll"), TargetOperation::InstallFile, &errorText));
    // Only the start and the end are fixed; the system's reason in between differs from platform
    // to platform.
    QVERIFY2(errorText.startsWith(QStringLiteral("无法创建文件回滚备份：%1（").arg(native(path("pinned.dll")))),
             qPrintable(errorText));
    QVERIFY(errorText.endsWith(QStringLiteral("）")));
    // A refused capture must leave no trace: no entry that a later restore would act on, the
    // target unchanged and no partial backup.
    QVERIFY(journal.entries().isEmpty());
    QCOMPARE(readFile(path("pinned.dll")), QByteArray("pinned"));
    QVERIFY(!QFileInfo::exists(journal.rollbackFolder() + "/entry_0000"));
}

// A process that dies half-way leaves its journal; another one puts back
// everything from it: moved-aside files, removed files, new folders. A line
// recorded just before a move that never happened, and a line cut short by
// the death, change nothing.
void RollbackJournalTest::interruptedJournalIsReplayedLater()
{
    QVERIFY(writeFile(path("app.exe"), "old exe"));
    QVERIFY(writeFile(path("lib/core.dll"), "old core"));
    QVERIFY(writeFile(path("lib/obsolete.dll"), "obsolete"));
    QVERIFY(writeFile(path("untouched.txt"), "untouched"));
    QVERIFY(QFile::setPermissions(path("lib/core.dll"), QFile::ReadOwner | QFile::ExeOwner));
    const QMap<QString, QString> before = treeState(m_install);

    QString folder;
    {
        // The inner block stands for the lifetime of the process. Its end destroys the journal
        // object, and the test relies on that neither restoring anything nor deleting the folder.
        RollbackJournal journal(m_install);
        QString errorText;
        QVERIFY(journal.prepare(&errorText));
        folder = journal.rollbackFolder();
        for (const QString &relative : {QStringLiteral("app.exe"), QStringLiteral("lib/core.dll"),
                                        QStringLiteral("lib/new/extra.dll")}) {
            QVERIFY2(journal.capture(path(relative), TargetOperation::InstallFile, &errorText), qPrintable(errorText));
            QVERIFY(writeFile(path(relative), "new " + relative.toUtf8()));
        }
        QVERIFY(journal.capture(path("lib/obsolete.dll"), TargetOperation::RemoveFile, &errorText));
        QVERIFY(journal.capture(path("data/empty"), TargetOperation::CreateDirectory, &errorText));
        QVERIFY(QDir().mkpath(path("data/empty")));
    } // dies here: no restore, no discard
    // The five captures above used the numbers 0 to 4, absent targets included, so the lines
    // written by hand go on with entry_0005 and entry_0006.
    QFile journalFile(folder + QLatin1Char('/') + QLatin1String(kRollbackJournalFileName));
    // Append keeps the real lines; opening for plain writing would truncate them and leave nothing
    // to replay. There is no file called entry_0005, so the replay must notice the missing backup
    // and leave untouched.txt where it is.
    QVERIFY(journalFile.open(QIODevice::Append));
    // The capture of untouched.txt was recorded, then the process died before the move.
    journalFile.write(QStringLiteral("{\"backup\":\"entry_0005\",\"kind\":1,\"mode\":1536,\"target\":\"%1\"}\n")
                          .arg(path("untouched.txt"))
                          .toUtf8());
    // Breaks off inside a key and has no line end, so it is not valid JSON. The replay has to
    // ignore it and still report success.
    journalFile.write("{\"backup\":\"entry_0006\",\"kind\":1,\"tar");
    journalFile.close();
    QVERIFY(treeState(m_install) != before);

    // A journal without a closing line counts as interrupted, which is how a later run finds the
    // folder.
    QCOMPARE(RollbackJournal::interruptedRollbackFolders(m_install), QStringList{folder});
    QString errorText;
    QVERIFY2(RollbackJournal::restoreFromJournal(m_install, folder, &errorText), qPrintable(errorText));
    // The first snapshot was taken before there was a rollback folder, so the folder has to be
    // gone before the trees are compared.
    QVERIFY(QDir(folder).removeRecursively());
    QCOMPARE(treeState(m_install), before);
#ifdef Q_OS_WIN
    // Windows keeps a read-only state, no execute permission.
    const QFile::Permissions kept = QFile::ReadOwner | QFile::WriteOwner;
#else
    const QFile::Permissions kept = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
#endif
    // Both sides are masked the same way. On Windows the expected value shrinks to ReadOwner,
    // elsewhere it is ReadOwner with ExeOwner, and write permission must be missing on either.
    QCOMPARE(QFile::permissions(path("lib/core.dll")) & kept, (QFile::ReadOwner | QFile::ExeOwner) & kept);
}

void RollbackJournalTest::finishedJournalsAreNotReplayed()
{
    QVERIFY(writeFile(path("app.exe"), "old exe"));
    QString errorText;
    RollbackJournal restored(m_install);
    QVERIFY(restored.prepare(&errorText));
    QVERIFY(restored.capture(path("app.exe"), TargetOperation::InstallFile, &errorText));
    QVERIFY(writeFile(path("app.exe"), "new exe"));
    // A rollback folder that could not be deleted keeps its journal, marked finished.
    QVERIFY(restored.restoreAll(&errorText));
    RollbackJournal discarded(m_install);
    QVERIFY(discarded.prepare(&errorText));
    QVERIFY(discarded.capture(path("app.exe"), TargetOperation::InstallFile, &errorText));
    QVERIFY(writeFile(path("app.exe"), "new exe"));
    const QString discardedJournal = discarded.rollbackFolder() + QLatin1Char('/') + QLatin1String(kRollbackJournalFileName);
    // Read before discard(), which deletes the folder along with the journal in it. The next write
    // brings the folder back with the same lines plus an end mark, as if the deletion had failed.
    const QByteArray discardedLines = readFile(discardedJournal);
    discarded.discard();
    QVERIFY(writeFile(discardedJournal, discardedLines + "{\"end\":\"discarded\"}\n"));
    // Neither journal may be offered for replay: the restored one has lost its folder, and the
    // discarded one carries the end mark. Replaying it would put the old app.exe back over the new
    // one.
    QCOMPARE(RollbackJournal::interruptedRollbackFolders(m_install), QStringList());
    QCOMPARE(readFile(path("app.exe")), QByteArray("new exe"));
}

void RollbackJournalTest::discardAndStaleCleanup()
{
    QVERIFY(writeFile(path("a.txt"), "a"));
    RollbackJournal journal(m_install);
    QString errorText;
    QVERIFY(journal.prepare(&errorText));
    QVERIFY(journal.capture(path("a.txt"), TargetOperation::RemoveFile, &errorText));
    journal.discard();
    QVERIFY(!QFileInfo::exists(journal.rollbackFolder()));
    QVERIFY(!QFileInfo::exists(path("a.txt"))); // a discarded journal undoes nothing

    const QString outside = QDir::cleanPath(m_dir->path()) + "/outside";
    QVERIFY(writeFile(outside + "/precious.txt", "keep me"));
    // This folder and the next are the ones to be cleaned up. The short "_x" name shows that the
    // prefix is enough and the 32 hex digits are not required.
    QVERIFY(writeFile(path(".incremental_update_rollback_0123456789abcdef0123456789abcdef/entry_0000"), "old"));
    QVERIFY(QDir().mkpath(path(".incremental_update_rollback_x")));
    QVERIFY(QFile::link(outside, path(".incremental_update_rollback_link")));
    QVERIFY(writeFile(path(".incremental_update_rollback_file"), "not a folder"));
    QVERIFY(writeFile(path("sub/.incremental_update_rollback_deeper/f"), "not directly inside"));
    QVERIFY(writeFile(path("incremental_update_rollback_nodot/f"), "other name"));

    // The trailing backslash checks that the static function brings the installation path into
    // clean form as well.
    RollbackJournal::cleanupStaleRollbackFolders(m_install + "\\");
    QStringList left = QDir(m_install).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    left.sort();
    // What stays is a file and a link that carry the prefix, a folder without the leading dot, and
    // "sub". So only real folders with the prefix, directly inside the installation, are removed.
    QCOMPARE(left, (QStringList{".incremental_update_rollback_file", ".incremental_update_rollback_link",
                                "incremental_update_rollback_nodot", "sub"}));
    QVERIFY(QFileInfo::exists(path("sub/.incremental_update_rollback_deeper/f")));
    QCOMPARE(readFile(outside + "/precious.txt"), QByteArray("keep me"));
}

void RollbackJournalTest::journalLinesLeadingOutsideAreNotReplayed_data()
{
    QTest::addColumn<QString>("target"); // below the installation; <outside> is the folder beside it

    // Climbs one level from the installation and down into its neighbour, where precious.txt lies.
    QTest::newRow("dot-dot") << "../outside/precious.txt";
    // From "a" it takes two steps up to leave the installation. Where a backslash is an ordinary
    // character this is a single odd file name, so the rule cannot rest on the platform's
    // separator alone.
    QTest::newRow("backslashed dot-dot") << "a\\..\\..\\outside\\precious.txt";
    // Windows drops trailing blanks from names, which turns ".. " into "..". Taken literally, "..
    // " is a folder that the following ".." cancels, and the path seems to stay inside at
    // a/outside/precious.txt.
    QTest::newRow("dot-dot with blanks") << "a/.. /../outside/precious.txt";
    // No part of this text climbs anywhere; it leaves the installation only because "link" points
    // outside, so checking the text is not enough.
    QTest::newRow("through a folder link") << "link/precious.txt";
    // On NTFS a colon after a name selects a data stream, here one attached to the folder "a"
    // rather than a file inside it.
    QTest::newRow("a stream of the folder") << "a:precious.txt";
}

// The journal is a file in the installation: a line naming a path the path
// rules would never give is not replayed, nor anything after it.
void RollbackJournalTest::journalLinesLeadingOutsideAreNotReplayed()
{
    QFETCH(QString, target);
    const QString outside = QDir::cleanPath(m_dir->path()) + "/outside";
    QVERIFY(writeFile(outside + "/precious.txt", "keep me"));
    QString why;
    QVERIFY2(makeLink(outside, path("link"), &why), qPrintable(why));
    // An ordinary file inside the installation, named by the second journal line. Whether it
    // survives tells if the replay went on after the first line.
    QVERIFY(writeFile(path("a/kept.txt"), "kept"));

    QString folder;
    {
        RollbackJournal journal(m_install);
        QString errorText;
        QVERIFY(journal.prepare(&errorText));
        folder = journal.rollbackFolder();
    } // dies here
    QFile journalFile(folder + QLatin1Char('/') + QLatin1String(kRollbackJournalFileName));
    QVERIFY(journalFile.open(QIODevice::Append));
    // "Nothing was there": a replay removes what is there now.
    const QString absent = QStringLiteral("{\"kind\":0,\"target\":\"%1\"}\n");
    // Backslashes are doubled because the target goes into a JSON string. Otherwise the line could
    // be refused as malformed, and the path rules would not be tested. replace() works in place,
    // hence the copy.
    journalFile.write(absent.arg(m_install + QLatin1Char('/') + QString(target).replace("\\", "\\\\")).toUtf8());
    journalFile.write(absent.arg(path("a/kept.txt")).toUtf8());
    journalFile.close();

    QString errorText;
    (void)RollbackJournal::restoreFromJournal(m_install, folder, &errorText);
    // The return value is ignored above; the two files on disk decide. kept.txt would have been
    // deleted by its own line, which is valid by itself, had the replay carried on past the
    // refused one.
    QCOMPARE(readFile(outside + "/precious.txt"), QByteArray("keep me"));
    QCOMPARE(readFile(path("a/kept.txt")), QByteArray("kept"));
}

// The moc output included after this is needed because the Q_OBJECT class is defined in a source
// file and not in a header.
LOOM_TEST_MAIN(RollbackJournalTest)
#include "tst_rollbackjournal.moc"
