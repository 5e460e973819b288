#include "platform/shortcutfile.h"

#include "tests/support/testmain.h"
#include "tests/support/testtools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

// Shortcut files as the system keeps them: shell links on Windows, desktop
// entries on Linux, written and read back through the same calls.
class ShortcutFileTest : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void writtenShortcutReadsBack_data();
    void writtenShortcutReadsBack();
    void existingShortcutIsReplaced();
    void shortcutInAMissingFolderFails();
    void existenceIsTheFilesNotItsTargets();

private:
    QString program(const QString &relative) const;
    ShortcutFileFields fieldsFor(const QString &target) const;

    // Owned through a pointer so that init can swap in a new folder; the old one is deleted with
    // its contents at that moment.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void ShortcutFileTest::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

// Creates an empty file and returns its path with forward slashes. The parent folders come first
// because QFile does not create them.
QString ShortcutFileTest::program(const QString &relative) const
{
    const QString path = m_dir->path() + QLatin1Char('/') + relative;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    return path;
}

// Derives the fields from one path: for new/New.exe the working directory is the new folder and
// the comment is "New". Paths get native separators here because the tests compare them as plain
// strings with what is read back.
ShortcutFileFields ShortcutFileTest::fieldsFor(const QString &target) const
{
    ShortcutFileFields fields;
    fields.name = QStringLiteral("Tandrel Loom");
    fields.target = QDir::toNativeSeparators(target);
    fields.workingDirectory = QDir::toNativeSeparators(QFileInfo(target).path());
    fields.icon = fields.target;
    fields.comment = QFileInfo(target).completeBaseName();
    return fields;
}

void ShortcutFileTest::writtenShortcutReadsBack_data()
{
    QTest::addColumn<QString>("relative");
    QTest::newRow("plain") << QStringLiteral("app/Loom.exe");
    // In a desktop entry's command a blank separates arguments and a percent sign starts a field
    // code, so this path survives only if it is escaped on writing and restored on reading.
    QTest::newRow("blanks, percent and quote-worthy characters")
        << QStringLiteral("Program Files/Tandrel 100% (x64)/Tandrel Loom.exe");
    QTest::newRow("beyond ASCII") << QStringLiteral("应用/键盘 Loom.exe");
}

void ShortcutFileTest::writtenShortcutReadsBack()
{
    QFETCH(QString, relative);
    const ShortcutComponentScope component;
    QCOMPARE(component.failure(), 0u);
    const ShortcutFileFields fields = fieldsFor(program(relative));
    // The file's base name equals fields.name, so the name comparison below holds for a name taken
    // from the file or from its contents.
    const QString link = m_dir->path() + QStringLiteral("/Tandrel Loom") + shortcutFileSuffix();
    // Starts as true, so the check after the call proves that a successful write clears it.
    bool objectNotCreated = true;
    QCOMPARE(writeShortcutFile(link, fields, &objectNotCreated), 0u);
    QVERIFY(!objectNotCreated);
    QVERIFY(shortcutFileExists(link));

    ShortcutFileFields read;
    QCOMPARE(readShortcutFile(link, &read), 0u);
    QCOMPARE(read.name, fields.name);
    // The mark applies to the next comparison only. Abort ends this row there, so the fields after
    // the target are not compared, and an unexpected match is reported as a failure.
    if (runningUnderWine() && QString(QTest::currentDataTag()) == QLatin1String("beyond ASCII"))
        QEXPECT_FAIL("", "Wine's shell links keep the target in the ANSI code page", Abort);
    QCOMPARE(read.target, fields.target);
    QCOMPARE(read.workingDirectory, fields.workingDirectory);
    QCOMPARE(read.icon, fields.icon);
    QCOMPARE(read.comment, fields.comment);
}

void ShortcutFileTest::existingShortcutIsReplaced()
{
    const ShortcutComponentScope component;
    const QString link = m_dir->path() + QStringLiteral("/Tandrel Loom") + shortcutFileSuffix();
    // Both writes go to the same link but with different programs, so the target and comment read
    // back show which write won.
    QCOMPARE(writeShortcutFile(link, fieldsFor(program(QStringLiteral("old/Old.exe")))), 0u);
    const ShortcutFileFields fields = fieldsFor(program(QStringLiteral("new/New.exe")));
    QCOMPARE(writeShortcutFile(link, fields), 0u);
    ShortcutFileFields read;
    QCOMPARE(readShortcutFile(link, &read), 0u);
    QCOMPARE(read.target, fields.target);
    QCOMPARE(read.comment, QStringLiteral("New"));
}

void ShortcutFileTest::shortcutInAMissingFolderFails()
{
    const ShortcutComponentScope component;
    // Nothing creates the "missing" folder. The target does exist, which leaves the link's own
    // folder as the reason for the failure.
    const QString link = m_dir->path() + QStringLiteral("/missing/Tandrel Loom") + shortcutFileSuffix();
    bool objectNotCreated = true;
    QVERIFY(writeShortcutFile(link, fieldsFor(program(QStringLiteral("Loom.exe"))), &objectNotCreated) != 0u);
    // The write failed, yet the flag must be cleared: this kind of failure has to stay distinct
    // from the one the flag reports.
    QVERIFY(!objectNotCreated);
    QVERIFY(!shortcutFileExists(link));
    ShortcutFileFields read;
    QVERIFY(readShortcutFile(link, &read) != 0u);
}

void ShortcutFileTest::existenceIsTheFilesNotItsTargets()
{
    const ShortcutComponentScope component;
    const QString target = program(QStringLiteral("gone/Loom.exe"));
    const QString link = m_dir->path() + QStringLiteral("/Loom") + shortcutFileSuffix();
    QVERIFY(!shortcutFileExists(link));
    QCOMPARE(writeShortcutFile(link, fieldsFor(target)), 0u);
    // The program has to exist while the link is written and disappear afterwards; only then does
    // the next check separate the link from its target.
    QVERIFY(QFile::remove(target));
    QVERIFY(shortcutFileExists(link)); // a link whose program is gone is still there
    QVERIFY(QFile::remove(link));
    QVERIFY(!shortcutFileExists(link));
}

LOOM_TEST_MAIN(ShortcutFileTest)
#include "tst_shortcutfile.moc"
