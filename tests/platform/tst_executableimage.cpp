#include "platform/executableimage.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"
#include "tests/support/testtools.h"

#include <QTemporaryDir>
#include <QtTest>

// Whole program images of this machine are told apart from cut-off
// downloads and from files that are no program of it, with the build's own
// programs as the images.
class ExecutableImageTest : public QObject
{
    Q_OBJECT

private slots:
    void images_data();
    void images();
};

void ExecutableImageTest::images_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("whole");
    const QByteArray program = readFile(toolPath(QStringLiteral("loom-sync")));
    QVERIFY(program.size() > 4096);
    QTest::newRow("built program") << program << true;
    QTest::newRow("cut in half") << program.left(program.size() / 2) << false;
    QTest::newRow("headers only") << program.left(1024) << false;
    QTest::newRow("one byte short") << program.left(program.size() - 1) << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("script") << QByteArray("#!/bin/sh\necho hello\n") << false;
#ifdef Q_OS_WIN
    // A library beside the programs is no program of its own.
    QTest::newRow("library") << readFile(QStringLiteral(LOOM_BIN_DIR "/libzstd.dll")) << false;
    QByteArray otherMachine = program;
    const int peOffset = int(quint8(program.at(0x3C))) | int(quint8(program.at(0x3D))) << 8;
    otherMachine[peOffset + 4] = char(0x4c); // IMAGE_FILE_MACHINE_I386
    otherMachine[peOffset + 5] = char(0x01);
    QTest::newRow("another machine") << otherMachine << false;
#else
    QByteArray otherMachine = program;
    otherMachine[18] = char(0x28); // EM_ARM
    otherMachine[19] = char(0x00);
    QTest::newRow("another machine") << otherMachine << false;
#endif
}

void ExecutableImageTest::images()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, whole);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("image"));
    QVERIFY(writeFile(path, bytes));
    QString reason;
    QCOMPARE(isWholeExecutableImage(path, &reason), whole);
    QCOMPARE(reason.isEmpty(), whole);
}

LOOM_TEST_MAIN(ExecutableImageTest)
#include "tst_executableimage.moc"
