/*
 * Table-driven checks of two functions that clean up an install path typed by the user: one
 * rewrites the text alone, the other also resolves relative input against the current folder. Qt
 * Test runs a slot once per row of the table that its _data partner fills, so the column names and
 * types there must match the QFETCH lines.
 */
#include "app/installdirectory.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"

#include <QDir>
#include <QtTest>

class InstallDirectoryTest : public QObject
{
    Q_OBJECT

private slots:
    void normalize_data();
    void normalize();
    void absolute_data();
    void absolute();
};

void InstallDirectoryTest::normalize_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << "" << "";
    QTest::newRow("blank") << " \t " << "";
    QTest::newRow("bare drive is its root") << "C:" << "C:/";
    QTest::newRow("bare drive, lower case, blanks") << "  d: " << "d:/";
    QTest::newRow("drive root, backslash") << "C:\\" << "C:/";
    QTest::newRow("drive root, slashes") << "C://" << "C:/";
    // In Windows terms "C:Data" is relative to the drive's own current folder; here it is rooted
    // at the drive instead.
    QTest::newRow("drive-relative") << "C:Data" << "C:/Data";
    // Rooting comes before the parent step is resolved: "D:Apps\..\x" becomes "D:/Apps/../x", then
    // "D:/x".
    QTest::newRow("drive-relative with parent step") << "D:Apps\\..\\x" << "D:/x";
    QTest::newRow("step above the drive root") << "C:\\..\\x" << "C:/x";
    QTest::newRow("windows path, trailing separator") << " C:\\Program Files\\ " << "C:/Program Files";
    QTest::newRow("drive path unchanged") << "E:/Games/Loom" << "E:/Games/Loom";
    QTest::newRow("not a drive letter") << "1:x" << "1:x";
    // The drive test has to accept A to Z only; a general "is a letter" test would turn this into
    // "é:/x".
    QTest::newRow("non-ASCII letter is no drive") << QStringLiteral("é:x") << QStringLiteral("é:x");
    QTest::newRow("posix path collapsed") << "/opt//a/./b/" << "/opt/a/b";
    QTest::newRow("posix root") << "/" << "/";
    QTest::newRow("relative") << "sub\\dir" << "sub/dir";
    QTest::newRow("dot") << "." << ".";
}

void InstallDirectoryTest::normalize()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(normalizeInstallDirectory(input), expected);
    // Normalising twice changes nothing.
    QCOMPARE(normalizeInstallDirectory(normalizeInstallDirectory(input)), expected);
}

void InstallDirectoryTest::absolute_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    // Taken at run time, because the relative rows depend on the folder the test is started from.
    const QString current = QDir::currentPath();
    QTest::newRow("empty") << "" << "";
    QTest::newRow("bare drive counts as absolute") << "C:" << "C:/";
    QTest::newRow("drive-relative counts as absolute") << "C:app" << "C:/app";
    QTest::newRow("drive path") << "E:\\Games\\Loom\\" << "E:/Games/Loom";
#ifdef Q_OS_WIN
    // A leading slash is the root of the current drive there.
    QTest::newRow("posix absolute") << "  /opt/Tandrel\\Loom\\  " << current.left(2) + "/opt/Tandrel/Loom";
#else
    QTest::newRow("posix absolute") << "  /opt/Tandrel\\Loom\\  " << "/opt/Tandrel/Loom";
#endif
    QTest::newRow("relative from the current folder") << "sub/dir" << QDir::cleanPath(current + "/sub/dir");
    QTest::newRow("dot is the current folder") << "." << current;
}

void InstallDirectoryTest::absolute()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(absoluteInstallDirectory(input), expected);
}

LOOM_TEST_MAIN(InstallDirectoryTest)
#include "tst_installdirectory.moc"
