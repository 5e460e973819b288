/*
 * Checks that InstallationLock gives a lock file to one holder at a time and says why when it
 * cannot create the file. tryLock() has three outcomes that the tests keep apart: Acquired, Busy
 * when another holder has the file, and Failed with an error text.
 */
#include "platform/installationlock.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include <cerrno>
#include <cstring>

class InstallationLockTest : public QObject
{
    Q_OBJECT

private slots:
    void secondHolderIsRefusedUntilReleased();
    void neverCreatedThroughALink();
    void missingFolderFailsWithTheReason();
};

void InstallationLockTest::secondHolderIsRefusedUntilReleased()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("sync.lock"));
    InstallationLock first;
    InstallationLock second;
    QString error;
    QVERIFY(first.tryLock(path, &error) == InstallationLock::Result::Acquired);
    QVERIFY(first.isLocked());
    // Another open of the file conflicts, in this process too.
    QVERIFY(second.tryLock(path, &error) == InstallationLock::Result::Busy);
    QVERIFY(!second.isLocked());
    first.unlock();
    // The object refused above tries again, which shows that Busy leaves it usable.
    QVERIFY(second.tryLock(path, &error) == InstallationLock::Result::Acquired);
}

void InstallationLockTest::neverCreatedThroughALink()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("elsewhere"));
    const QString path = dir.filePath(QStringLiteral("sync.lock"));
    // The link leads to a file that does not exist; an ordinary create would follow the link and
    // make that file in the wrong place.
    LOOM_MAKE_SYMBOLIC_LINK(target, path);
    InstallationLock lock;
    QString error;
    QVERIFY(lock.tryLock(path, &error) == InstallationLock::Result::Failed);
    QVERIFY(!error.isEmpty());
    QVERIFY(!QFileInfo::exists(target));
}

void InstallationLockTest::missingFolderFailsWithTheReason()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    InstallationLock lock;
    QString error;
    // Only the folder "gone" stands in the way, so a tryLock() that made parent folders would
    // succeed here.
    QVERIFY(lock.tryLock(dir.filePath(QStringLiteral("gone/sync.lock")), &error) == InstallationLock::Result::Failed);
#ifdef Q_OS_WIN
    QCOMPARE(error, qt_error_string(ERROR_PATH_NOT_FOUND)); // the system's own wording
#else
    QCOMPARE(error, QString::fromLocal8Bit(strerror(ENOENT)));
#endif
}

LOOM_TEST_MAIN(InstallationLockTest)
#include "tst_installationlock.moc"
