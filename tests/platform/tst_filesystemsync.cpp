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
};

void FileSystemSyncTest::flushesOrSaysWhy()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(writeFile(dir.filePath(QStringLiteral("a/written.bin")), QByteArray(1 << 20, 'w')));
    QString error;
    QVERIFY2(syncFileSystemOf(dir.path(), &error), qPrintable(error));
    QVERIFY2(syncFileSystemOf(dir.filePath(QStringLiteral("a/written.bin")), &error), qPrintable(error));

    const QString missing = dir.filePath(QStringLiteral("missing"));
    QVERIFY(!syncFileSystemOf(missing, &error));
    QVERIFY2(error.contains(missing), qPrintable(error));
}

LOOM_TEST_MAIN(FileSystemSyncTest)
#include "tst_filesystemsync.moc"
