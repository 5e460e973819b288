/*
 * Checks on real files that applyExecuteBits() makes a file executable when its first bytes mark
 * it as a program, and that other data, links and missing paths succeed without a change. Each
 * data row gives a content, a umask and the mode before and after. The test writes the file, sets
 * its mode, changes the umask of the whole process and then compares the mode and the content that
 * result.
 */
#include "platform/executebits.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Uses lstat, so a link reports its own mode and not its target's. A failed call gives mode_t(-1),
// which cannot equal a real result because those are masked to at most 07777.
mode_t modeOf(const QString &path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return mode_t(-1);
    return info.st_mode & 07777;
}

bool setMode(const QString &path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Sets the process umask for one test and puts the old one back.
class UmaskGuard
{
public:
    explicit UmaskGuard(mode_t mask) : m_old(::umask(mask)) {}
    // Also runs when a failed QVERIFY or QCOMPARE returns early from the test, so the next row
    // does not inherit the mask.
    ~UmaskGuard() { ::umask(m_old); }

private:
    mode_t m_old;
};

} // namespace

class ExecuteBitsTest : public QObject
{
    Q_OBJECT

private slots:
    void bitsFollowTheContent_data();
    void bitsFollowTheContent();
    void linksAndMissingFilesAreNoPrograms();
};

void ExecuteBitsTest::bitsFollowTheContent_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<uint>("umask");
    QTest::addColumn<uint>("before");
    QTest::addColumn<uint>("after");

    // The literal is split after \x7f because the E would otherwise be read as another hex digit.
    // The 7 bytes and 57 zeros make 64, the size of a 64-bit ELF header.
    const QByteArray elf = QByteArray("\x7f" "ELF\x02\x01\x01", 7) + QByteArray(57, '\0');
    QTest::newRow("ELF image") << elf << 022u << 0644u << 0755u;
    QTest::newRow("script") << QByteArray("#!/bin/sh\necho hi\n") << 022u << 0644u << 0755u;
    QTest::newRow("script of two bytes") << QByteArray("#!") << 022u << 0644u << 0755u;
    // Of the execute bits 0111, umask 027 leaves 0110, so 0640 becomes 0750 and others gain
    // nothing.
    QTest::newRow("umask keeps others out") << QByteArray("#!/bin/sh\n") << 027u << 0640u << 0750u;
    QTest::newRow("read-only program") << elf << 022u << 0444u << 0555u;
    QTest::newRow("plain data") << QByteArray("just some bytes") << 022u << 0644u << 0644u;
    QTest::newRow("data starting with one hash") << QByteArray("# a comment\n") << 022u << 0644u << 0644u;
    QTest::newRow("ELF magic cut short") << QByteArray("\x7f" "EL") << 022u << 0644u << 0644u;
    QTest::newRow("ELF magic later in the file") << QByteArray("xx\x7f" "ELF") << 022u << 0644u << 0644u;
    QTest::newRow("empty file") << QByteArray() << 022u << 0644u << 0644u;
    // Bits a plain file already has are never taken away.
    QTest::newRow("executable data stays so") << QByteArray("data") << 022u << 0755u << 0755u;
}

void ExecuteBitsTest::bitsFollowTheContent()
{
    QFETCH(QByteArray, content);
    QFETCH(uint, umask);
    QFETCH(uint, before);
    QFETCH(uint, after);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("file"));
    QVERIFY(writeFile(path, content));
    QVERIFY(setMode(path, mode_t(before)));
    const UmaskGuard guard{mode_t(umask)};

    QString error;
    QVERIFY2(applyExecuteBits(path, &error), qPrintable(error));

    QCOMPARE(uint(modeOf(path)), after);
    QCOMPARE(readFile(path), content);
}

void ExecuteBitsTest::linksAndMissingFilesAreNoPrograms()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString script = dir.filePath(QStringLiteral("run.sh"));
    const QString link = dir.filePath(QStringLiteral("link"));
    QVERIFY(writeFile(script, "#!/bin/sh\n"));
    QVERIFY(setMode(script, 0644));
    QVERIFY(QFile::link(script, link));

    QVERIFY(!looksExecutable(link));
    QString error;
    QVERIFY(applyExecuteBits(link, &error));
    QCOMPARE(uint(modeOf(script)), 0644u); // the link's target is not changed through it
    QVERIFY(!looksExecutable(dir.filePath(QStringLiteral("missing"))));
    // A path with nothing behind it counts as nothing to do, not as an error.
    QVERIFY(applyExecuteBits(dir.filePath(QStringLiteral("missing")), &error));
}

LOOM_TEST_MAIN(ExecuteBitsTest)
#include "tst_executebits.moc"
