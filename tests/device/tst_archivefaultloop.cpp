#include "device/resourcearchivejob.h"
#include "platform/fileoperationfaults.h"
#include "tests/device/archivefixtures.h"
#include "tests/support/logcapture.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstdio>

// Fails the Nth file operation of a pack's install into the resource cache,
// from the staging folder's creation through the commit to the staging
// folder's removal, for every N until a job gets through untouched, in both
// ways of failing and with each error. A failed job reports failure, leaves
// the cache byte for byte as before with the ZIP still there and no staging
// folder; only when the rollback itself is denied may the staging folder
// stay, and then the report says where, and every old file is in its place
// or in that folder's backup. A refused removal of the staging folder changes
// no outcome: it leaves that folder behind and says so in the log.
class ArchiveFaultLoopTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void everyFailingOperationLeavesTheCache_data();
    void everyFailingOperationLeavesTheCache();

private:
    QString cached(const QString &relative) const { return m_cache + QLatin1Char('/') + relative; }

    QTemporaryDir m_archives;
    QScopedPointer<QTemporaryDir> m_work;
    QString m_cache;
};

namespace {

// What the cache holds before every run: two files the pack replaces, one it
// leaves alone.
const FileTree kBefore{
    {QStringLiteral("readme.txt"), QByteArrayLiteral("old readme")},
    {QStringLiteral("sub/data.bin"), QByteArrayLiteral("old data")},
    {QStringLiteral("mine.txt"), QByteArrayLiteral("the user's own")},
};

const QStringList kPackFiles{QStringLiteral("readme.txt"), QStringLiteral("sub/data.bin"),
                             QStringLiteral("nested/deep/file.txt"), QStringLiteral("new/a.txt"),
                             QStringLiteral("new/b.txt")};

} // namespace

void ArchiveFaultLoopTest::initTestCase()
{
    QVERIFY(m_archives.isValid());
    QString error;
    QVERIFY2(makeTestArchives(m_archives.path(), &error), qPrintable(error));
}

void ArchiveFaultLoopTest::init()
{
#ifndef LOOM_FILE_FAULT_INJECTION
    QSKIP("built without the file fault injector (LOOM_TEST_HOOKS)");
#endif
    m_work.reset(new QTemporaryDir);
    QVERIFY(m_work->isValid());
    m_cache = m_work->filePath(QStringLiteral("cache"));
}

void ArchiveFaultLoopTest::cleanup()
{
#ifdef LOOM_FILE_FAULT_INJECTION
    disarmFileFault();
#endif
    m_work.reset();
}

void ArchiveFaultLoopTest::everyFailingOperationLeavesTheCache_data()
{
#ifdef LOOM_FILE_FAULT_INJECTION
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("error");
    const QList<QPair<FileFaultMode, const char *>> modes{{FileFaultMode::Once, "the Nth fails"},
                                                         {FileFaultMode::FromNthOn, "from the Nth on"}};
    const QList<QPair<InjectedFileError, const char *>> errors{{InjectedFileError::NoSpace, "disk full"},
                                                              {InjectedFileError::AccessDenied, "access denied"},
                                                              {InjectedFileError::InUse, "in use"}};
    for (const auto &mode : modes) {
        for (const auto &error : errors)
            QTest::addRow("%s, %s", mode.second, error.second) << int(mode.first) << int(error.first);
    }
#endif
}

void ArchiveFaultLoopTest::everyFailingOperationLeavesTheCache()
{
#ifdef LOOM_FILE_FAULT_INJECTION
    QFETCH(int, mode);
    QFETCH(int, error);
    const FileFaultMode faultMode = FileFaultMode(mode);
    const QRegularExpression commitFailure(
        QStringLiteral("^(Cannot back up resource: |Cannot install resource: |Cannot remove extracted ZIP: )"));
    const QRegularExpression recoveryNote(QStringLiteral(" Recovery files retained at: (.+)/backup$"));
    const QString stagingPrefix = QStringLiteral(".resource-extract-");

    int failedRuns = 0;
    int creationFailures = 0;
    int rollbackFailures = 0;
    int stagingLeftBehind = 0;
    QSet<QString> pointsHit;
    for (qint64 n = 1;; ++n) {
        QVERIFY2(n < 500, "the job never got through");
        QVERIFY(QDir(m_cache).removeRecursively());
        QVERIFY(writeTree(m_cache, kBefore));
        const QStringList before = treeListing(m_cache);
        const QString archivePath = m_work->filePath(QStringLiteral("pack.zip"));
        QFile::remove(archivePath);
        QVERIFY(QFile::copy(m_archives.filePath(QStringLiteral("fault-loop.zip")), archivePath));

        LogCapture log;
        ResourceArchiveJob job(archivePath, m_cache);
        QSignalSpy finished(&job, &ResourceArchiveJob::finished);
        // Counted from the staging folder's creation to its removal; the
        // child expands while the job is held, in a process of its own.
        armFileFault(n, faultMode, InjectedFileError(error));
        job.start();
        job.setPaused(true);
        if (QProcess *child = job.findChild<QProcess *>()) {
            QVERIFY(child->waitForFinished(60000));
            QTest::qWait(20); // the job hears of the end
            QCOMPARE(finished.count(), 0);
            job.setPaused(false);
        }
        const bool reported = finished.count() > 0 || finished.wait(30000);
        disarmFileFault();
        QVERIFY(reported);
        QTest::qWait(20); // a second report would show up here
        QCOMPARE(finished.count(), 1);
        const bool ok = finished.at(0).at(0).toBool();
        const QString message = finished.at(0).at(1).toString();
        const QStringList faults = injectedFileFaults();
        const QString context = QStringLiteral("N=%1 faults=%2 message=%3").arg(n).arg(faults.join(QStringLiteral(", ")), message);
        for (const QString &fault : faults)
            pointsHit.insert(fault.section(QLatin1Char(' '), 0, 0) + QLatin1Char(' ')
                             + QDir(m_work->path()).relativeFilePath(fault.section(QLatin1Char(' '), 1)));
        const QStringList stagingFolders = QDir(m_cache).entryList(
            {stagingPrefix + QLatin1Char('*')}, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        // Removing the staging folder is the job's last step, after its outcome is known.
        const bool cleanupRefused = std::any_of(faults.cbegin(), faults.cend(), [&](const QString &fault) {
            return fault.startsWith(QStringLiteral("remove ") + m_cache + QLatin1Char('/') + stagingPrefix);
        });
        if (cleanupRefused) {
            ++stagingLeftBehind;
            QVERIFY2(!log.containing(QStringLiteral("[Resource ZIP] Staging folder not removed:")).isEmpty(),
                     qPrintable(context));
        } else if (!recoveryNote.match(message).hasMatch()) {
            QVERIFY2(stagingFolders.isEmpty(), qPrintable(context + QStringLiteral(" left: ") + stagingFolders.join(',')));
        }

        if (ok) {
            // Every denied operation but the clean-up's fails the job.
            QVERIFY2(faults.isEmpty() || cleanupRefused, qPrintable(context));
            for (const QString &file : kPackFiles)
                QVERIFY2(readFile(cached(file)) == archivedContent(file), qPrintable(file));
            QCOMPARE(readFile(cached(QStringLiteral("mine.txt"))), kBefore.value(QStringLiteral("mine.txt")));
            QVERIFY(QFileInfo(cached(QStringLiteral("empty"))).isDir());
            QVERIFY(!QFile::exists(archivePath));
            if (faults.isEmpty())
                break; // N is past the last operation
            continue;
        }
        ++failedRuns;
        QVERIFY2(!faults.isEmpty(), qPrintable(context));
        QCOMPARE(job.errorKind(), ErrorKind::Storage);
        QVERIFY2(QFile::exists(archivePath), qPrintable(context)); // the pack can be tried again
        if (message == QLatin1String("Cannot create resource staging directory.")) {
            ++creationFailures;
            QVERIFY2(faults.first().startsWith(QStringLiteral("create-folder ")), qPrintable(context));
            QVERIFY2(treeListing(m_cache) == before, qPrintable(context));
            continue;
        }
        QVERIFY2(commitFailure.match(message).hasMatch(), qPrintable(context));
        const QRegularExpressionMatch recovery = recoveryNote.match(message);
        if (!recovery.hasMatch()) {
            const QStringList after = treeListing(m_cache, {stagingPrefix});
            QVERIFY2(after == before, qPrintable(context + QStringLiteral("\n") + after.join(QLatin1Char('\n'))));
            continue;
        }
        // The rollback was denied too: possible only when later operations fail as well.
        ++rollbackFailures;
        QVERIFY2(faultMode == FileFaultMode::FromNthOn, qPrintable(context));
        const QString staging = recovery.captured(1);
        QCOMPARE(stagingFolders.size(), 1);
        QCOMPARE(staging, cached(stagingFolders.first()));
        for (auto it = kBefore.constBegin(); it != kBefore.constEnd(); ++it) {
            const bool inPlace = readFile(cached(it.key())) == it.value();
            const bool inBackup = readFile(staging + QStringLiteral("/backup/") + it.key()) == it.value();
            QVERIFY2(inPlace || inBackup, qPrintable(context + QStringLiteral(" lost: ") + it.key()));
        }
    }
    std::printf("archive fault loop (%s): %d injection points, %d failed runs (%d at the staging folder's "
                "creation), %d with the rollback denied too, %d leaving the staging folder behind\n",
                QTest::currentDataTag(), int(pointsHit.size()), failedRuns, creationFailures, rollbackFailures,
                stagingLeftBehind);
    QVERIFY(failedRuns >= 8);
    QVERIFY(creationFailures == 1);
    if (faultMode == FileFaultMode::Once)
        QVERIFY(stagingLeftBehind > 0);
#endif
}

LOOM_TEST_MAIN(ArchiveFaultLoopTest)
#include "tst_archivefaultloop.moc"
