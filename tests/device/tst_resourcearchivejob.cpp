/*
 * Runs a ResourceArchiveJob against real folders on disk and compares its report and the
 * destination's contents with what is expected, for archives that install, are refused, fail
 * halfway, are paused or are cancelled. The archives are made once for the whole run, while init()
 * gives each test a new work folder whose cache already holds an old readme.txt. A test copies an
 * archive in, attaches a signal spy before starting the job, since a report can come from within
 * start() itself, and then reads the outcome from the spy and the disk. Tests that need the moment
 * between expansion and commit hold the job there by pausing it.
 */
#include "device/resourcearchivejob.h"
#include "tests/device/archivefixtures.h"
#include "tests/support/testmain.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

// Holds a process where it is, so that it cannot end on its own: SIGSTOP,
// on Windows every thread of it suspended.
bool stopProcess(qint64 pid)
{
#ifdef Q_OS_WIN
    using Suspend = LONG(NTAPI *)(HANDLE);
    // ntdll is loaded in every Windows process, so GetModuleHandleW finds it without loading
    // anything. The cast goes through void (*)() because compilers may warn about a direct cast
    // between unlike function types.
    const auto suspend = reinterpret_cast<Suspend>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtSuspendProcess")));
    // Suspending needs this right; asking for no more keeps the open from being refused over
    // rights that are not used.
    HANDLE process = OpenProcess(PROCESS_SUSPEND_RESUME, FALSE, DWORD(pid));
    // The call returns an NTSTATUS, where 0 is success. The checks before it keep a missing
    // function or a null handle from being used.
    const bool stopped = suspend && process && suspend(process) == 0;
    if (process)
        CloseHandle(process);
    return stopped;
#else
    // execute() gives kill's exit code, or a negative number when kill cannot be started or
    // crashes, so those cases count as not stopped too.
    return QProcess::execute(QStringLiteral("kill"), {QStringLiteral("-STOP"), QString::number(pid)}) == 0;
#endif
}

// Looks once and does not wait, so a caller learns whether the process is gone at this very
// moment.
bool processEnded(qint64 pid)
{
#ifdef Q_OS_WIN
    // SYNCHRONIZE is the right that the wait below needs.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
    // Any other error, such as denied access, means the process may still exist, so it is not
    // reported as ended.
    if (!process)
        return GetLastError() == ERROR_INVALID_PARAMETER; // no such process any more
    // Opening the process proves little, since its kernel object outlives it while somebody holds
    // a handle. The object is signalled once the process has ended, and a timeout of 0 merely
    // polls it.
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
#else
    // A killed child keeps its /proc entry until its parent has collected it, so true here means
    // both killed and reaped.
    return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
#endif
}

} // namespace

// A destination folder with one old file; the job installs an archive into it.
class ResourceArchiveJobTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void refusedArchiveLeavesDestination_data();
    void refusedArchiveLeavesDestination();
    void goodArchiveReplacesWithBackup();
    void laterCommitFailureRestoresEverything();
    void destinationThroughALinkIsRefused();
    void destinationBelowALinkedFolderInstalls();
    void linkedFolderInsideDestinationIsRolledBack();
    void entryNamedLikeTheArchiveIsRefused();
    void undeletableArchiveRollsBack();
    void failedRollbackKeepsTheRecoveryFiles();
    void pauseHoldsTheReportUntilResumed();
    void cancelKillsTheChildSilently();
    void cancelDuringTheCommitRestoresTheDestination();
    void missingDestinationFailsAtStart();

private:
    // Copies a test archive into the work folder (the job deletes it on success).
    QString archiveCopy(const QString &name, const QString &folder = QString());
    QStringList tree(const QString &root) const;
    QStringList destinationTree() const { return tree(m_destination); }
    bool runToEnd(ResourceArchiveJob *job, QSignalSpy *spy);
    // Starts the job paused and waits until its expansion child has ended.
    bool expandWhilePaused(ResourceArchiveJob *job);

    QTemporaryDir m_archives;
    // Replaced before every test; the old folder is deleted with its object, which clears away
    // whatever the previous test left.
    QScopedPointer<QTemporaryDir> m_work;
    // The cache folder inside m_work, set anew by init() along with it.
    QString m_destination;
};

void ResourceArchiveJobTest::initTestCase()
{
    QVERIFY(m_archives.isValid());
    QString error;
    QVERIFY2(makeTestArchives(m_archives.path(), &error), qPrintable(error));
}

void ResourceArchiveJobTest::init()
{
    m_work.reset(new QTemporaryDir);
    QVERIFY(m_work->isValid());
    m_destination = m_work->filePath(QStringLiteral("cache"));
    // This write also brings the cache folder into being; the old text lets a test tell an
    // untouched or restored file from an installed one, which would read "content of readme.txt".
    QVERIFY(writeFile(m_destination + QStringLiteral("/readme.txt"), "old readme"));
}

QString ResourceArchiveJobTest::archiveCopy(const QString &name, const QString &folder)
{
    const QString target = (folder.isEmpty() ? m_work->path() : folder) + QLatin1Char('/') + name;
    // QFile::copy does not overwrite, so a file of that name already in the folder gives an empty
    // path as well.
    if (!QFile::copy(m_archives.filePath(name), target))
        return QString();
    return target;
}

// Lists files and folders relative to root. Hidden entries are included so that a leftover
// .resource-extract- folder shows up in every comparison. Links to folders are listed but not
// entered, as FollowSymlinks is not set.
QStringList ResourceArchiveJobTest::tree(const QString &root) const
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(root).relativeFilePath(it.next());
    // The iterator promises no order; sorting lets callers compare with a fixed list, in which a
    // folder comes before its contents.
    entries.sort();
    return entries;
}

// True means exactly one report came; what it says is left to the caller to check.
bool ResourceArchiveJobTest::runToEnd(ResourceArchiveJob *job, QSignalSpy *spy)
{
    job->start();
    // wait() notices only signals sent after it begins. A job that fails inside start() has
    // reported by then, so the wait runs out its 30 seconds and the spy's contents decide.
    if (!spy->wait(30000) && spy->isEmpty())
        return false;
    QTest::qWait(50); // a second report would show up here
    return spy->count() == 1;
}

bool ResourceArchiveJobTest::expandWhilePaused(ResourceArchiveJob *job)
{
    job->start();
    // Set before control returns to the event loop, so the end of the expansion finds the job
    // already paused.
    job->setPaused(true);
    // The process is reached as a QObject child of the job; if the job failed before creating one,
    // there is nothing to wait for and the result is false.
    QProcess *child = job->findChild<QProcess *>();
    if (!child || !child->waitForFinished(60000))
        return false;
    QTest::qWait(50); // the job hears of the end
    return true;
}

void ResourceArchiveJobTest::refusedArchiveLeavesDestination_data()
{
    QTest::addColumn<QString>("archive");
    // A message ending in ": " is compared as a beginning, any other one in full.
    QTest::addColumn<QString>("message");

    QTest::newRow("climbs out") << "dotdot.zip" << "Unsafe ZIP path: ../evil.txt";
    QTest::newRow("rooted at a drive") << "drive.zip" << "Invalid ZIP path.";
    QTest::newRow("dot segment") << "dot-segment.zip" << "Unsafe ZIP path: a/./b.txt";
    QTest::newRow("segment ends in a dot") << "trailing-dot.zip" << "Unsafe ZIP path: folder./b.txt";
    // The child's message is passed on trimmed.
    QTest::newRow("segment ends in a space") << "trailing-space.zip" << "Unsafe ZIP path: b.txt";
    QTest::newRow("device name") << "device-con.zip" << "Unsafe ZIP path: docs/con.txt";
    QTest::newRow("device name alone") << "device-lpt1.zip" << "Unsafe ZIP path: LPT1";
    // The part before the first dot decides: nul.tar.gz is refused for "nul", although its last
    // extension is .gz.
    QTest::newRow("device name, two extensions") << "device-nul.zip" << "Unsafe ZIP path: nul.tar.gz";
    QTest::newRow("invalid character") << "invalid-char.zip" << "Unsafe ZIP path: what?.txt";
    QTest::newRow("duplicate ignoring case") << "duplicate.zip" << "Duplicate ZIP path: a/X.TXT";
    QTest::newRow("symbolic link") << "symlink.zip" << "ZIP links are not supported: link";
    QTest::newRow("reparse-point attribute") << "reparse.zip" << "ZIP links are not supported: point";
    // Expects the same message as the plain "climbs out" row, so the zip64 form must not get round
    // the path check.
    QTest::newRow("zip64 archive climbing out") << "zip64-dotdot.zip" << "Unsafe ZIP path: ../evil.txt";
    QTest::newRow("declared size lies") << "size-larger.zip" << "Incomplete ZIP entry: big.bin";
    QTest::newRow("not a zip") << "not-a-zip" << "Cannot open ZIP: ";
}

void ResourceArchiveJobTest::refusedArchiveLeavesDestination()
{
    QFETCH(QString, archive);
    QFETCH(QString, message);
    QString archivePath;
    // This row has no archive to copy; its input is a text file written on the spot.
    if (archive == QLatin1String("not-a-zip")) {
        archivePath = m_work->filePath(archive);
        QVERIFY(writeFile(archivePath, "plain text"));
    } else {
        archivePath = archiveCopy(archive);
        QVERIFY(!archivePath.isEmpty());
    }
    ResourceArchiveJob job(archivePath, m_destination);
    QSignalSpy finished(&job, &ResourceArchiveJob::finished);
    QVERIFY(runToEnd(&job, &finished));
    QCOMPARE(finished.at(0).at(0).toBool(), false);
    const QString error = finished.at(0).at(1).toString();
    // What follows the colon here is a detail the test does not fix.
    if (message.endsWith(QLatin1String(": ")))
        QVERIFY2(error.startsWith(message), qPrintable(error));
    else
        QCOMPARE(error, message);
    // Nothing reached the destination, the staging folder is gone, the ZIP stays.
    QCOMPARE(destinationTree(), QStringList{"readme.txt"});
    // The listing compares names alone; the content shows that the old file was not overwritten.
    QCOMPARE(readFile(m_destination + QStringLiteral("/readme.txt")), QByteArray("old readme"));
    QVERIFY(QFile::exists(archivePath));
}

void ResourceArchiveJobTest::goodArchiveReplacesWithBackup()
{
    const QString archivePath = archiveCopy(QStringLiteral("good.zip"));
    // No entry of the archive has this name, so the file must come through the install unchanged.
    QVERIFY(writeFile(m_destination + QStringLiteral("/mine.txt"), "kept"));
    ResourceArchiveJob job(archivePath, m_destination);
    QSignalSpy finished(&job, &ResourceArchiveJob::finished);
    QVERIFY(runToEnd(&job, &finished));
    // The report is a success flag and a message, which is empty on success.
    QCOMPARE(finished.at(0), (QList<QVariant>{true, QString()}));

    // An exact list: it shows that missing parent folders were created and also that no staging
    // folder remained.
    QCOMPARE(destinationTree(), (QStringList{"mine.txt", "nested", "nested/deep", "nested/deep/file.txt",
                                             "readme.txt", "sub", "sub/data.bin"}));
    QCOMPARE(readFile(m_destination + QStringLiteral("/readme.txt")), archivedContent(QStringLiteral("readme.txt")));
    QCOMPARE(readFile(m_destination + QStringLiteral("/sub/data.bin")), archivedContent(QStringLiteral("sub/data.bin")));
    QCOMPARE(readFile(m_destination + QStringLiteral("/mine.txt")), QByteArray("kept"));
    QVERIFY(!QFile::exists(archivePath));
}

void ResourceArchiveJobTest::laterCommitFailureRestoresEverything()
{
    // "zz-blocker" is a file in the archive but a folder in the destination:
    // it cannot be backed up, after readme.txt was replaced and nested/ made.
    const QString archivePath = archiveCopy(QStringLiteral("blocked.zip"));
    // Made before the job starts, so that the commit runs into it.
    QVERIFY(QDir().mkpath(m_destination + QStringLiteral("/zz-blocker")));
    ResourceArchiveJob job(archivePath, m_destination);
    QSignalSpy finished(&job, &ResourceArchiveJob::finished);
    QVERIFY(runToEnd(&job, &finished));
    QCOMPARE(finished.at(0).at(0).toBool(), false);
    QCOMPARE(finished.at(0).at(1).toString(),
             QStringLiteral("Cannot back up resource: ") + m_destination + QStringLiteral("/zz-blocker"));
    QCOMPARE(job.errorKind(), ErrorKind::Storage);

    // No nested/ in the list: folders made by the commit are taken away again, not just files.
    QCOMPARE(destinationTree(), (QStringList{"readme.txt", "zz-blocker"}));
    QCOMPARE(readFile(m_destination + QStringLiteral("/readme.txt")), QByteArray("old readme"));
    QVERIFY(QFile::exists(archivePath));
}

void ResourceArchiveJobTest::destinationThroughALinkIsRefused()
{
    const QString linked = m_work->filePath(QStringLiteral("linked-cache"));
    LOOM_MAKE_SYMBOLIC_LINK(m_destination, linked);
    const QString archivePath = archiveCopy(QStringLiteral("good.zip"));
    ResourceArchiveJob job(archivePath, linked);
    QSignalSpy finished(&job, &ResourceArchiveJob::finished);
    QVERIFY(runToEnd(&job, &finished));
    QCOMPARE(finished.at(0).at(0).toBool(), false);
    // The message names the path as the job was given it, not the folder the link leads to.
    QCOMPARE(finished.at(0).at(1).toString(), QStringLiteral("Resource destination contains a link: ") + linked);
    // A link counts as unsafe content, unlike the failed backup at zz-blocker, which is a storage
    // error.
    QCOMPARE(job.errorKind(), ErrorKind::UnsafeContent);
    QCOMPARE(destinationTree(), QStringList{"readme.txt"});
    QCOMPARE(readFile(m_destination + QStringLiteral("/readme.txt")), QByteArray("old readme"));
    QVERIFY(QFile::exists(archivePath));
}

void ResourceArchiveJobTest::destinationBelowALinkedFolderInstalls()
{
    // A home reached through a link: the folders above the destination are
    // the user's business, only links at or below it are refused.
    const QString home = m_work->filePath(QStringLiteral("home-link"));
    // The link leads to the work folder itself, so home-link/cache and m_destination are the same
    // folder, and the results can be read through the direct path below.
    LOOM_MAKE_SYMBOLIC_LINK(m_work->path(), home);
    const QString destination = home + QStringLiteral("/cache");
    const QString archivePath = archiveCopy(QStringLiteral("good.zip"));
    ResourceArchiveJob job(archivePath, destination);
    QSignalSpy finished(&job, &ResourceArchiveJob::finished);
    QVERIFY(runToEnd(&job, &finished));
    QCOMPARE(finished.at(0), (QList<QVariant>{true, QString()}));
    QCOMPARE(readFile(m_destination + QStringLiteral("/sub/data.bin")), archivedContent(QStringLiteral("sub/data.bin")));
    QVERIFY(!QFile::exists(archivePath));
}

void ResourceArchiveJobTest::linkedFolderInsideDestinationIsRolledBack()
{
    // readme.txt is installed first; sub/ is a link leading elsewhere.
    const QString elsewhere = m_work->filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(elsewhere));
    LOOM_MAKE_SYMBOLIC_LINK(elsewhere, m_destination + QStringLiteral("/sub"));
    const QString archivePath = archiveCopy(QStringLiteral("linked-sub.zip"));
    ResourceArchiveJob job(archivePath, m_destination);
    QSignalSpy finished(&job, &ResourceArchiveJob::finished);
    QVERIFY(runToEnd(&job, &finished));
    QCOMPARE(finished.at(0).at(1).toString(),
             QStringLiteral("Resource destination contains a link: ") + m_destination + QStringLiteral("/sub"));
    QCOMPARE(readFile(m_destination + QStringLiteral("/readme.txt")), QByteArray("old readme"));
    // Nothing was written through the link into the folder it leads to.
    QCOMPARE(tree(elsewhere), QStringList());
    // The link itself is still there, listed as a single entry.
    QCOMPARE(destinationTree(), (QStringList{"readme.txt", "sub"}));
}

void ResourceArchiveJobTest::entryNamedLikeTheArchiveIsRefused()
{
    // The archive lies in the destination and holds an entry of its own name.
    QVERIFY(QFile::copy(m_archives.filePath(QStringLiteral("self.zip")), m_destination + QStringLiteral("/pack.zip")));
    const QString archivePath = m_destination + QStringLiteral("/pack.zip");
    ResourceArchiveJob job(archivePath, m_destination);
    QSignalSpy finished(&job, &ResourceArchiveJob::finished);
    QVERIFY(runToEnd(&job, &finished));
    // Installing this entry would replace the very archive it came from, so the job refuses it.
    QCOMPARE(finished.at(0), (QList<QVariant>{false, QStringLiteral("Invalid resource entry: pack.zip")}));
    // Compared byte for byte with the source, as an entry of that name could have replaced it
    // while the listing stayed the same.
    QCOMPARE(readFile(archivePath), readFile(m_archives.filePath(QStringLiteral("self.zip"))));
    QCOMPARE(destinationTree(), (QStringList{"pack.zip", "readme.txt"}));
}

void ResourceArchiveJobTest::undeletableArchiveRollsBack()
{
    const QString archivePath = archiveCopy(QStringLiteral("good.zip"));
#ifdef Q_OS_WIN
    // Open through a QFile, which shares no deletion, the archive cannot go.
    QFile holder(archivePath);
    // The holder stays open until the test returns, and so throughout the job.
    QVERIFY(holder.open(QIODevice::ReadOnly));
#else
    if (!immutableFilesSupported())
        QSKIP("the immutable mark is not available here");
    ImmutableGuard guard;
    QVERIFY(guard.lock(archivePath));
#endif
    ResourceArchiveJob job(archivePath, m_destination);
    QSignalSpy finished(&job, &ResourceArchiveJob::finished);
    QVERIFY(runToEnd(&job, &finished));
    QCOMPARE(finished.at(0), (QList<QVariant>{false, QStringLiteral("Cannot remove extracted ZIP: ") + archivePath}));
    // The sub/ and nested/ entries of good.zip are absent: without the archive's removal the
    // install does not stand.
    QCOMPARE(destinationTree(), QStringList{"readme.txt"});
    QCOMPARE(readFile(m_destination + QStringLiteral("/readme.txt")), QByteArray("old readme"));
}

void ResourceArchiveJobTest::failedRollbackKeepsTheRecoveryFiles()
{
    // keep/ is append-only: the commit may add keep/new.txt, but the rollback
    // after the failure at zz-blocker cannot take it away again.
    const QString keep = m_destination + QStringLiteral("/keep");
    QVERIFY(QDir().mkpath(keep));
    QVERIFY(QDir().mkpath(m_destination + QStringLiteral("/zz-blocker")));
    // Fails without the needed privilege, on a file system lacking the mark, or where chattr does
    // not exist; the test is then skipped.
    if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+a"), keep}) != 0)
        QSKIP("the append-only mark is not available here");
    // Takes the mark off however the test ends, since a failed check returns early. While it
    // stands, keep/ cannot be emptied and the work folder could not be deleted.
    struct Unmark
    {
        QString path;
        ~Unmark() { QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-a"), path}); }
    } unmark{keep};

    const QString archivePath = archiveCopy(QStringLiteral("append-only.zip"));
    ResourceArchiveJob job(archivePath, m_destination);
    QSignalSpy finished(&job, &ResourceArchiveJob::finished);
    QVERIFY(runToEnd(&job, &finished));
    QCOMPARE(finished.at(0).at(0).toBool(), false);
    const QString error = finished.at(0).at(1).toString();
    // The path is escaped because it goes into a pattern, and it fills both %1 places. Group 1
    // takes the staging folder without the trailing /backup.
    const QRegularExpression expected(
        QStringLiteral("^Cannot back up resource: %1/zz-blocker Recovery files retained at: (%1/\\.resource-extract-[^/]+)/backup$")
            .arg(QRegularExpression::escape(m_destination)));
    const QRegularExpressionMatch match = expected.match(error);
    QVERIFY2(match.hasMatch(), qPrintable(error));
    QVERIFY(QFileInfo(match.captured(1)).isDir()); // the staging folder stays for recovery
    QVERIFY(QFile::exists(archivePath));
}

void ResourceArchiveJobTest::pauseHoldsTheReportUntilResumed()
{
    const QString archivePath = archiveCopy(QStringLiteral("good.zip"));
    ResourceArchiveJob job(archivePath, m_destination);
    QSignalSpy finished(&job, &ResourceArchiveJob::finished);
    QVERIFY(expandWhilePaused(&job)); // the expansion ends while paused ...
    QCOMPARE(finished.count(), 0); // ... but neither commit nor report follow
    QVERIFY(!QFileInfo::exists(m_destination + QStringLiteral("/nested")));
    QCOMPARE(readFile(m_destination + QStringLiteral("/readme.txt")), QByteArray("old readme"));

    // The commit runs beside the caller's event loop, which is never held up
    // by it: the report comes through that loop once the commit has ended.
    job.setPaused(false);
    // Checked before the event loop runs again: resuming must return without having reported.
    QCOMPARE(finished.count(), 0);
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0), (QList<QVariant>{true, QString()}));
    QCOMPARE(readFile(m_destination + QStringLiteral("/readme.txt")), archivedContent(QStringLiteral("readme.txt")));
    // A pause and resume after the end must not bring the report a second time.
    job.setPaused(true);
    job.setPaused(false);
    QCOMPARE(finished.count(), 1);
}

void ResourceArchiveJobTest::cancelDuringTheCommitRestoresTheDestination()
{
    const QString archivePath = archiveCopy(QStringLiteral("thousand.zip"));
    ResourceArchiveJob job(archivePath, m_destination);
    QSignalSpy finished(&job, &ResourceArchiveJob::finished);
    // With the expansion finished first, the cancel below meets the commit and not the child
    // process.
    QVERIFY(expandWhilePaused(&job));
    job.setPaused(false); // the commit of 1 000 entries starts ...
    job.cancel();         // ... and is stopped and rolled back
    QTest::qWait(100);
    QCOMPARE(finished.count(), 0);
    // Holds however many entries had been installed when the cancel took effect.
    QCOMPARE(destinationTree(), QStringList{"readme.txt"});
    QCOMPARE(readFile(m_destination + QStringLiteral("/readme.txt")), QByteArray("old readme"));
    QVERIFY(QFile::exists(archivePath));
}

void ResourceArchiveJobTest::cancelKillsTheChildSilently()
{
    // The child is stopped as soon as it runs, so it cannot end on its own
    // before the cancel; the archive is long to expand in any case.
    const QString archivePath = archiveCopy(QStringLiteral("many.zip"));
    ResourceArchiveJob job(archivePath, m_destination);
    QSignalSpy finished(&job, &ResourceArchiveJob::finished);
    job.start();
    // The child must exist as soon as start() returns, before any event is handled.
    QProcess *child = job.findChild<QProcess *>();
    QVERIFY(child);
    QVERIFY(child->waitForStarted(10000));
    // Read while the child runs, because processId() gives 0 once it has ended.
    const qint64 pid = child->processId();
    QVERIFY(stopProcess(pid));
    QCOMPARE(child->state(), QProcess::Running);
    // Shows that the staging folder exists at this point, so its absence after the cancel means it
    // was removed.
    QVERIFY(!tree(m_destination).filter(QStringLiteral(".resource-extract-")).isEmpty());

    job.cancel();
    // No event loop runs in between, so cancel() itself must see the child's end. A stopped
    // process would leave SIGTERM pending on Unix, but SIGKILL ends it.
    QVERIFY(processEnded(pid));
    QCOMPARE(destinationTree(), QStringList{"readme.txt"});
    QVERIFY(QFile::exists(archivePath));
    // Gives a late report time to arrive; a cancelled job must stay silent.
    QTest::qWait(100);
    QCOMPARE(finished.count(), 0);
}

void ResourceArchiveJobTest::missingDestinationFailsAtStart()
{
    ResourceArchiveJob job(archiveCopy(QStringLiteral("good.zip")), m_work->filePath(QStringLiteral("absent")));
    QSignalSpy finished(&job, &ResourceArchiveJob::finished);
    job.start();
    // The report is already there when start() returns, with no event loop needed.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0), (QList<QVariant>{false, QStringLiteral("Cannot create resource staging directory.")}));
}

LOOM_TEST_MAIN(ResourceArchiveJobTest)
#include "tst_resourcearchivejob.moc"
