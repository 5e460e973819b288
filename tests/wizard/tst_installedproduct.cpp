/*
 * Checks how the installed program is found from its registered open command: first cutting the
 * path out of a command string, then searching the registry views and confirming that the file is
 * there. The string cases need no registration, while installedExecutableInAnyView changes
 * registry and disk step by step, with later checks relying on earlier steps.
 */
#include "platform/registryvalue.h"
#include "tests/support/testmain.h"
#include "tests/ui/wizard/wizardfixture.h"
#include "wizard/installedproduct.h"

#include <QFile>
#include <QtTest>

// Finding the installed product through its registered open command.
class InstalledProductTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before every test and every data row, so the fixture is started anew for
    // each.
    void init();
    void executableFromCommand_data();
    void executableFromCommand();
    void installedExecutableInAnyView();

private:
    WizardFixture m_fixture;
};

void InstalledProductTest::init()
{
    QVERIFY(m_fixture.start());
}

void InstalledProductTest::executableFromCommand_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("path");
    // The blank before the quote is skipped and the path ends at the closing quote, so blanks
    // inside it survive.
    QTest::newRow("quoted") << R"( "/opt/Program Files/Loom/Tandrel Loom.exe" "%1")" << "/opt/Program Files/Loom/Tandrel Loom.exe";
    // Without quotes the path runs through the .exe ending, matched in either case, so the blank
    // in the name does not cut it.
    QTest::newRow("unquoted exe") << R"(/opt/Loom/Tandrel Loom.EXE --x)" << "/opt/Loom/Tandrel Loom.EXE";
    QTest::newRow("up to blank") << "/opt/loom/run --open" << "/opt/loom/run";
    // With no closing quote the text is treated as unquoted: it is cut at the first blank and
    // keeps its quote.
    QTest::newRow("lone quote") << R"("/opt/a b)" << R"("/opt/a)";
}

void InstalledProductTest::executableFromCommand()
{
    QFETCH(QString, command);
    QFETCH(QString, path);
    QCOMPARE(::executableFromCommand(command), path);
}

// The 32-bit view is searched too; an expandable command is expanded; a
// registered program that is gone counts as not installed.
void InstalledProductTest::installedExecutableInAnyView()
{
    QCOMPARE(findInstalledExecutable(), QString());
    const QString folder = m_fixture.path(QStringLiteral("Programs/TandrelLoom"));
    const QString exe = m_fixture.installProduct(folder, RegistryView::View32);
    QVERIFY(!exe.isEmpty());
    QCOMPARE(findInstalledExecutable(), exe);

    qputenv("LOOM_TEST_PROGRAMS", QFile::encodeName(m_fixture.path(QStringLiteral("Programs"))));
    QVERIFY(m_fixture.registerOpenCommand(QStringLiteral("\"%LOOM_TEST_PROGRAMS%/TandrelLoom/Tandrel Loom.exe\""),
                                          RegistryView::Default, RegistryType::ExpandSz));
    // The variable is expanded on reading but the quotes remain; removing them is the job of
    // executableFromCommand.
    QCOMPARE(readRegisteredOpenCommand(RegistryView::Default),
             QStringLiteral("\"%1\"").arg(m_fixture.path(QStringLiteral("Programs/TandrelLoom/Tandrel Loom.exe"))));
    // Both registrations now lead to the same file, so the comparison above is the one that proves
    // the expansion.
    QCOMPARE(findInstalledExecutable(), exe);

    // Only the file goes; both registrations stay and must not be enough on their own.
    QVERIFY(QFile::remove(exe));
    QCOMPARE(findInstalledExecutable(), QString());
}

LOOM_TEST_MAIN(InstalledProductTest)
#include "tst_installedproduct.moc"
