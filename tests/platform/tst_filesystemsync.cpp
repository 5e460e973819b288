/*
 * Checks the calls that flush a whole file system, one file's data or one folder to disk. What the
 * tests observe is whether a call succeeds, that a failure names the path concerned, and that the
 * content reads back unchanged; whether the bytes have reached the disk is not tested. The
 * data-driven test builds the same folder for each row and picks the call by SyncCall.
 */
#include "platform/filesystemsync.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtTest>

class FileSystemSyncTest : public QObject
{
    Q_OBJECT

private slots:
    void flushesOrSaysWhy();
    void filesAndFoldersAreFlushedOneByOne_data();
    void filesAndFoldersAreFlushedOneByOne();
};

void FileSystemSyncTest::flushesOrSaysWhy()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(writeFile(dir.filePath(QStringLiteral("a/written.bin")), QByteArray(1 << 20, 'w')));
    QString error;
    QVERIFY2(syncFileSystemOf(dir.path(), &error), qPrintable(error));
    // A path to a file stands for the file system it lies on, just as a folder does.
    QVERIFY2(syncFileSystemOf(dir.filePath(QStringLiteral("a/written.bin")), &error), qPrintable(error));

    const QString missing = dir.filePath(QStringLiteral("missing"));
    QVERIFY(!syncFileSystemOf(missing, &error));
    QVERIFY2(error.contains(missing), qPrintable(error));
}

enum class SyncCall { FileData, Folder };
Q_DECLARE_METATYPE(SyncCall)

void FileSystemSyncTest::filesAndFoldersAreFlushedOneByOne_data()
{
    QTest::addColumn<SyncCall>("call");
    QTest::addColumn<QString>("relative");
    QTest::addColumn<bool>("succeeds");

    QTest::newRow("file data of a file") << SyncCall::FileData << QStringLiteral("a/written.bin") << true;
    QTest::newRow("file data of a missing file") << SyncCall::FileData << QStringLiteral("a/missing.bin") << false;
    // The link's target exists, so a failure in this row comes from the path being a link and not
    // from a missing file.
    QTest::newRow("file data through a link") << SyncCall::FileData << QStringLiteral("a/link.bin") << false;
    QTest::newRow("folder") << SyncCall::Folder << QStringLiteral("a") << true;
    QTest::newRow("folder that is a file") << SyncCall::Folder << QStringLiteral("a/written.bin") << false;
    QTest::newRow("missing folder") << SyncCall::Folder << QStringLiteral("b") << false;
}

void FileSystemSyncTest::filesAndFoldersAreFlushedOneByOne()
{
    QFETCH(SyncCall, call);
    QFETCH(QString, relative);
    QFETCH(bool, succeeds);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString written = dir.filePath(QStringLiteral("a/written.bin"));
    QVERIFY(writeFile(written, QByteArray(1 << 20, 'w')));
    // Only the link row gets a link; the row for missing.bin must find nothing at its path.
    if (relative.endsWith(QLatin1String("link.bin")))
        LOOM_MAKE_SYMBOLIC_LINK(written, dir.filePath(relative));
    {
        // Starting the write-back early changes nothing of what is read back.
        QFile file(written);
        QVERIFY(file.open(QIODevice::ReadWrite));
        startWriteBack(file);
        startWriteBack(file, 4096, 8192);
    }
    QCOMPARE(readFile(written), QByteArray(1 << 20, 'w'));

    const QString path = dir.filePath(relative);
    QString error;
    const bool synced = call == SyncCall::FileData ? syncFileData(path, &error) : syncFolder(path, &error);
    QVERIFY2(synced == succeeds, qPrintable(error));
    // The text is checked only on failure, as the rows that succeed expect none.
    if (!succeeds)
        QVERIFY2(error.contains(path), qPrintable(error));
}

LOOM_TEST_MAIN(FileSystemSyncTest)
#include "tst_filesystemsync.moc"
