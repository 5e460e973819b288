/*
 * Checks that registering the product from an installation folder writes the expected registry
 * values and two shortcuts, and that calls that fail leave the registry and shortcuts as they
 * were. Each test gets a fresh home from init(), builds a stand-alone installation folder in it
 * with installDirectory(), calls the registration or shortcut functions, and reads the result back
 * through the helpers at the top. Those helpers turn registry trees, values, shell links and
 * desktop entries into plain strings, with marker texts such as "<missing>" for what cannot be
 * read, so one string comparison covers both content and presence. The platform decides how
 * shortcuts are checked: by link fields on Windows, elsewhere by the lines of the desktop entry.
 */
#include "app/productprofile.h"
#include "platform/registrystore.h"
#include "platform/shortcutfile.h"
#include "update/productregistration.h"
#include "update/productshortcuts.h"
#include "update/registrytemplate.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"
#include "tests/support/testtools.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <memory>

namespace {

const QString kUninstall = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TandrelLoom");

// The product's shortcuts: desktop entries here, shell links on Windows.
QString desktopEntry()
{
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) + QStringLiteral("/Tandrel Loom")
        + shortcutFileSuffix();
}
QString menuEntry()
{
    return QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation) + QStringLiteral("/Tandrel Loom")
        + shortcutFileSuffix();
}

#ifdef Q_OS_WIN
// The program a shell link starts, as read back ("<none>" without one).
QString shortcutTarget(const QString &path)
{
    // Declared first so that it is alive for the whole read of the link.
    const ShortcutComponentScope component;
    ShortcutFileFields fields;
    // A missing link and an unreadable one give the same marker. It cannot begin with a folder
    // path, so the startsWith() checks of the callers come out false for both.
    if (!shortcutFileExists(path) || readShortcutFile(path, &fields) != 0)
        return QStringLiteral("<none>");
    return fields.target;
}
#endif

// Whether no desktop shortcut leads into folder. On Windows the desktop is the
// system's, where other tests put links of the same name: only one to a
// program below folder counts there.
bool noDesktopShortcut(const QString &folder)
{
#ifdef Q_OS_WIN
    // The target is compared in native form, because a folder spelled with forward slashes would
    // never be a prefix of a path with backslashes.
    return !shortcutTarget(desktopEntry()).startsWith(QDir::toNativeSeparators(folder));
#else
    Q_UNUSED(folder)
    return !QFileInfo::exists(desktopEntry());
#endif
}

// Every key and value of one root, as lines, to show a tree is unchanged.
QStringList treeOf(RegistryRoot root)
{
    QList<RegistryKeySnapshot> keys;
    // An unreadable root becomes a line of its own, so it cannot pass for a root that is merely
    // empty.
    if (RegistryStore().readKeyTree(root, QString(), &keys) != RegistryError::Success)
        return {QStringLiteral("<unreadable>")};
    QStringList lines;
    for (const RegistryKeySnapshot &key : qAsConst(keys)) {
        // The key gets a line even without values, so an added or lost empty key shows up too. A
        // key A holding value n of type 1 with the bytes 41 00 gives the lines "A" and
        // "A|n|1|4100".
        lines << key.subKey;
        for (const RegistryValue &value : key.values)
            lines << key.subKey + QLatin1Char('|') + value.name + QLatin1Char('|') + QString::number(value.type)
                    + QLatin1Char('|') + QString::fromLatin1(value.data.toHex());
    }
    return lines;
}

QString stringValue(RegistryRoot root, const QString &subKey, const QString &name)
{
    // The marker keeps a missing value apart from one that exists with empty text, which the check
    // of "URL Protocol" depends on. An empty name asks for the key's default value.
    QString text = QStringLiteral("<missing>");
    if (RegistryStore().getString(root, subKey, name, &text) != RegistryError::Success)
        return QStringLiteral("<missing>");
    return text;
}

// "root|subKey|name=data", lower-casing nothing: the spelling must survive too.
QStringList describe(const QList<RegistryTemplateValue> &values)
{
    QStringList lines;
    // The last three fields go in through one arg() call, which does not scan inserted text again.
    // The data of the open commands contains a literal "%1", and chained single calls could take
    // such text for a placeholder.
    for (const RegistryTemplateValue &value : values)
        lines << QStringLiteral("%1|%2|%3=%4").arg(int(value.root)).arg(value.subKey, value.name, value.data);
    return lines;
}

// Lines of values in the order the registry lists them: Windows keeps the
// order they were written in, Wine lists them by name, so there both sides of
// a comparison are sorted.
QStringList asListed(QStringList lines)
{
    if (runningUnderWine())
        lines.sort(Qt::CaseInsensitive);
    return lines;
}

// desktop-file-validate's verdict: empty when the entry is valid (warnings allowed).
QString validationErrors(const QString &path)
{
    QProcess validator;
    validator.start(QStringLiteral("desktop-file-validate"), {path});
    // Also false when the program could not be started or needs more than 30 seconds. The text
    // returned is never empty, so a machine without the tool fails the test instead of passing it.
    if (!validator.waitForFinished(30000))
        return QStringLiteral("desktop-file-validate did not run: ") + validator.errorString();
    const QString output = QString::fromUtf8(validator.readAllStandardOutput() + validator.readAllStandardError());
    // An "error:" in the output counts even with exit code 0. Since an empty result means valid, a
    // silent failure is given a text: exit code 1 without output returns "exit code 1".
    if (validator.exitStatus() != QProcess::NormalExit || validator.exitCode() != 0 || output.contains(QLatin1String("error:")))
        return output.isEmpty() ? QStringLiteral("exit code %1").arg(validator.exitCode()) : output;
    return QString();
}

// Returns the value of the first line that starts with the key and an equals sign, whatever group
// it is in. The sign is part of the match, so Name does not pick up a line like Name[de]=. For
// "Exec=/a" the key has 4 characters and the value starts at index 5.
QString entryLine(const QString &path, const QString &key)
{
    const QStringList lines = QString::fromUtf8(readFile(path)).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.startsWith(key + QLatin1Char('=')))
            return line.mid(key.size() + 1);
    }
    return QStringLiteral("<missing>");
}

} // namespace

// Qt Test runs the private slots as tests, except init() and cleanup(), which it calls around each
// test and each data row, and the _data slots, which supply the rows. A helper such as
// installDirectory() must stay out of the slots section or it would be run as a test.
class ProductRegistrationTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void registrationWritesTheTable();
    void wizardFindsTheExecutable();
    void registeringTwiceCreatesNothingNew();
    void missingExecutableFails_data();
    void missingExecutableFails();
    void exportReadsBackAsTheRegistration();
    void shortcutsFailBeforeWritingWithoutTheProgram();
    void shortcutExecQuoting_data();
    void shortcutExecQuoting();
    void existingShortcutIsReplaced();
    void unwritableMenuFolderUndoesTheDesktopEntry_data();
    void unwritableMenuFolderUndoesTheDesktopEntry();

private:
    // An installation folder below the home, with the product executable.
    QString installDirectory(const QString &name = QStringLiteral("Program Files/Tandrel Loom"), bool withExe = true);

    std::unique_ptr<TemporaryHome> m_home; // fresh home, registry store and shortcut folders per function
};

// A failed check here makes Qt Test skip the test function, so the tests can use m_home without
// checking it.
void ProductRegistrationTest::init()
{
    m_home = std::make_unique<TemporaryHome>();
    QVERIFY(m_home->isValid());
}

void ProductRegistrationTest::cleanup()
{
#ifdef Q_OS_WIN
    // Shell links go to the user's real desktop and Start menu, not into the home.
    for (const QString &link : {desktopEntry(), menuEntry()}) {
        // Only links to a program below this test's home are removed. A user's own link of the
        // same name has another target and stays.
        if (shortcutTarget(link).startsWith(QDir::toNativeSeparators(m_home->path())))
            QFile::remove(link);
    }
#endif
    // Comes last because the loop above still needs the path of the home.
    m_home.reset();
}

// Creates the folder with all its parents and returns its absolute path, or an empty string if the
// folder or the program could not be created, which callers check first. The program is a one-line
// script: the tests need the file to exist and do not start it.
QString ProductRegistrationTest::installDirectory(const QString &name, bool withExe)
{
    const QString folder = m_home->path() + QLatin1Char('/') + name;
    if (!QDir().mkpath(folder))
        return QString();
    if (withExe && !writeFile(folder + QStringLiteral("/Tandrel Loom.exe"), "#!/bin/sh\n"))
        return QString();
    return folder;
}

void ProductRegistrationTest::registrationWritesTheTable()
{
    const QString folder = installDirectory();
    QVERIFY(!folder.isEmpty());
    QString error;
    QVERIFY2(registerLoomProduct(folder, QStringLiteral("3.2.1"), &error), qPrintable(error));

    const QString exe = QDir::toNativeSeparators(folder + QStringLiteral("/Tandrel Loom.exe"));
    // Joined with plus and not with arg(), so the "%1" stays in the text as the literal
    // placeholder for the opened link or file.
    const QString command = QLatin1Char('"') + exe + QStringLiteral("\" \"%1\"");
    const RegistryRoot cr = RegistryRoot::ClassesRoot;
    QCOMPARE(stringValue(cr, QStringLiteral("TandrelLoom"), QString()), QStringLiteral("URL:TandrelLoom Protocol"));
    // Has to exist with empty text: a value that was not written would read as "<missing>" and
    // fail.
    QCOMPARE(stringValue(cr, QStringLiteral("TandrelLoom"), QStringLiteral("URL Protocol")), QString());
    QCOMPARE(stringValue(cr, QStringLiteral("TandrelLoom\\shell\\open\\command"), QString()), command);
    QCOMPARE(stringValue(cr, QStringLiteral(".zBoardPlugin\\shell\\open\\command"), QString()),
             command + QStringLiteral(" --LoomPlugin"));
    QCOMPARE(stringValue(cr, QStringLiteral(".zBoardTheme\\shell\\open\\command"), QString()),
             command + QStringLiteral(" --LoomTheme"));

    QList<RegistryValue> values;
    // The whole key is listed instead of asking for known names, so an extra value fails the
    // comparison below just as a missing one does.
    QCOMPARE(RegistryStore().enumerateValues(RegistryRoot::LocalMachine, kUninstall, &values), 0);
    QStringList entry;
    for (const RegistryValue &value : qAsConst(values)) {
        QCOMPARE(value.type, quint32(RegistryType::Sz));
        entry << value.name + QLatin1Char('=') + registryDataToString(value.data);
    }
    // Outside Wine this also fixes the order in which the values are written, since asListed()
    // then leaves both lists as they are.
    QCOMPARE(asListed(entry), asListed({QStringLiteral("DisplayName=Tandrel Loom"), QStringLiteral("DisplayVersion=3.2.1"),
                                 QStringLiteral("Publisher=Norwick"),
                                 QStringLiteral("InstallLocation=") + QDir::toNativeSeparators(folder),
                                 QStringLiteral("DisplayIcon=") + exe,
                                 QStringLiteral("UninstallString=")
                                     + QDir::toNativeSeparators(folder + QStringLiteral("/UnInstall.exe")),
                                 QStringLiteral("UninstallType=Uninstall")}));
    // Shortcuts are the registration's last step.
    for (const QString &shortcut : {desktopEntry(), menuEntry()}) {
#ifdef Q_OS_WIN
        QCOMPARE(shortcutTarget(shortcut), exe);
#else
        const QString problems = validationErrors(shortcut);
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
        // The default folder and the program name contain spaces, so the path must appear in
        // quotes.
        QCOMPARE(entryLine(shortcut, QStringLiteral("Exec")), QLatin1Char('"') + exe + QLatin1Char('"'));
#endif
    }
}

void ProductRegistrationTest::wizardFindsTheExecutable()
{
    // The wizard reads the protocol's open command and takes its first quoted token.
#ifdef Q_OS_WIN
    const QString folder = installDirectory(QStringLiteral("apps/Loom 'quoted' name")); // no '"' in Windows names
#else
    // Quotes inside the path are the hard case for finding where the quoted program ends.
    const QString folder = installDirectory(QStringLiteral("apps/Loom \"quoted\" name"));
#endif
    QVERIFY(!folder.isEmpty());
    QString error;
    // The two versions differ, so the check at the end can tell which of them reached the
    // uninstall entry.
    QVERIFY2(registerProduct(folder, QStringLiteral("9.9"), QStringLiteral("3.0"), &error), qPrintable(error));
    const QString command = stringValue(RegistryRoot::ClassesRoot, QStringLiteral("TandrelLoom\\shell\\open\\command"), QString());
    QVERIFY2(command.startsWith(QLatin1Char('"')), qPrintable(command));
    // Looks for quote, space, quote and not for the next quote, which could belong to the folder
    // name. In "/h/L.exe" "%1" the match is at index 9: the 8 characters from index 1 are the
    // path, and the rest from index 11 is the quoted "%1".
    const int close = command.indexOf(QStringLiteral("\" \""), 1);
    QVERIFY2(close > 0, qPrintable(command));
    const QString found = command.mid(1, close - 1);
    QCOMPARE(found, QDir::toNativeSeparators(folder + QStringLiteral("/Tandrel Loom.exe")));
    QVERIFY(QFileInfo(found).isFile());
    QCOMPARE(command.mid(close + 2), QStringLiteral("\"%1\""));
    // The uninstall entry shows the declared version, not the release's.
    QCOMPARE(stringValue(RegistryRoot::LocalMachine, kUninstall, QStringLiteral("DisplayVersion")), QStringLiteral("3.0"));
}

void ProductRegistrationTest::registeringTwiceCreatesNothingNew()
{
    const QString folder = installDirectory();
    QVERIFY(!folder.isEmpty());
    QString error;
    QVERIFY2(registerLoomProduct(folder, QStringLiteral("1.0"), &error), qPrintable(error));
    // Taken between the two calls. The lines hold keys, value names, types and data in listing
    // order, so a second registration that adds, changes or reorders anything shows up.
    const QStringList classes = treeOf(RegistryRoot::ClassesRoot);
    const QStringList machine = treeOf(RegistryRoot::LocalMachine);
    QVERIFY2(registerLoomProduct(folder, QStringLiteral("1.0"), &error), qPrintable(error));
    QCOMPARE(treeOf(RegistryRoot::ClassesRoot), classes);
    QCOMPARE(treeOf(RegistryRoot::LocalMachine), machine);
}

void ProductRegistrationTest::missingExecutableFails_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("relative");
    // In this row the folder exists but holds no program.
    QTest::newRow("no executable") << QStringLiteral("empty install") << false;
    QTest::newRow("relative folder") << QStringLiteral("relative") << true;
}

void ProductRegistrationTest::missingExecutableFails()
{
    QFETCH(QString, folder);
    QFETCH(bool, relative);
    // The flag serves twice: in the relative row the program is really created below the home, but
    // the call gets only the bare folder name.
    const QString absolute = installDirectory(folder, relative);
    QVERIFY(!absolute.isEmpty());
    const QString given = relative ? folder : absolute;
    QString error;
    QVERIFY(!registerLoomProduct(given, QStringLiteral("1.0"), &error));
    // The message must show an absolute path even for a relative folder, resolved against the
    // working directory: with /w as that directory, "relative" becomes /w/relative/Tandrel
    // Loom.exe.
    const QString exe = QFileInfo(given + QStringLiteral("/Tandrel Loom.exe")).absoluteFilePath();
    QCOMPARE(error, QStringLiteral("Loom executable missing: %1").arg(QDir::toNativeSeparators(QDir::cleanPath(exe))));
    // A root without content still yields one line, the empty path of the root itself, so the
    // expected list has one empty string and is not an empty list.
    QCOMPARE(treeOf(RegistryRoot::ClassesRoot), QStringList{QString()});
    QVERIFY(noDesktopShortcut(m_home->path()));
}

void ProductRegistrationTest::exportReadsBackAsTheRegistration()
{
    const QString folder = installDirectory();
    QVERIFY(!folder.isEmpty());
    QString error;
    QVERIFY2(registerLoomProduct(folder, QStringLiteral("2.5"), &error), qPrintable(error));

    // What the store shows for the registration's keys, read back through the same grammar.
    QList<RegistryTemplateValue> exported;
    // The order matters: the exports are appended in this order and, outside Wine, compared
    // unsorted with the registration's own list. A key added to the registration has to be added
    // here at the same place.
    const QStringList keys = {QStringLiteral("HKEY_CLASSES_ROOT\\TandrelLoom"),
                              QStringLiteral("HKEY_CLASSES_ROOT\\.zBoardPlugin"),
                              QStringLiteral("HKEY_CLASSES_ROOT\\.zBoardTheme"),
                              QStringLiteral("HKEY_LOCAL_MACHINE\\") + kUninstall};
    for (int i = 0; i < keys.size(); ++i) {
        const QString file = m_home->path() + QStringLiteral("/export%1.reg").arg(i);
        // The export is done by a separate program, so the values must be visible to another
        // process and not just to the one that wrote them.
        const ToolRun run = runTool(QStringLiteral("loom-reg"), {QStringLiteral("export"), keys.at(i), file}, 30000);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        RegistryTemplate parsed;
        QVERIFY2(parseRegistryText(QString::fromUtf8(readFile(file)), &parsed, &error), qPrintable(error));
        exported += parsed.values;
    }
    const QString exe = QDir::toNativeSeparators(folder + QStringLiteral("/Tandrel Loom.exe"));
    // The expected side comes from the list of registration values itself, so this checks that
    // writing, exporting and parsing lose nothing. The literal values are checked in
    // registrationWritesTheTable().
    QCOMPARE(asListed(describe(exported)), asListed(describe(loomRegistrationValues(folder, exe, QStringLiteral("2.5")))));
}

void ProductRegistrationTest::shortcutsFailBeforeWritingWithoutTheProgram()
{
    // The folder exists, so the missing program is the reason for the failure.
    const QString folder = installDirectory(QStringLiteral("no program"), false);
    QVERIFY(!folder.isEmpty());
    QString error;
    QVERIFY(!createShortcuts(folder, QStringLiteral("Tandrel Loom.exe"), QStringLiteral("Tandrel Loom"), &error));
    QCOMPARE(error, QStringLiteral("无法为不存在的 Corvelle 主程序创建快捷方式：%1")
                        .arg(QDir::toNativeSeparators(folder + QStringLiteral("/Tandrel Loom.exe"))));
#ifdef Q_OS_WIN
    // The desktop and the Start menu are the system's, with links of their own.
    QVERIFY(noDesktopShortcut(folder));
    QVERIFY(!shortcutTarget(menuEntry()).startsWith(QDir::toNativeSeparators(folder)));
#else
    // Not even the desktop folder may have been created, which shows that the program is checked
    // before anything is written.
    QVERIFY(!QFileInfo::exists(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation)));
    QVERIFY(!QFileInfo::exists(menuEntry()));
#endif
    // Relative and empty folders are refused as well.
    QVERIFY(!createShortcuts(QStringLiteral("relative/folder"), QStringLiteral("x"), QStringLiteral("y"), &error));
    QVERIFY(!createShortcuts(QString(), QStringLiteral("x"), QStringLiteral("y"), &error));
}

// Expected Exec values as they stand in the file. Two layers of escaping apply: quoting puts a
// backslash before a special character, then the rules for string values double each backslash.
void ProductRegistrationTest::shortcutExecQuoting_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("exec"); // {dir} = the home folder
    QTest::newRow("plain") << QStringLiteral("plain") << QStringLiteral("{dir}/plain/Loom.exe");
    QTest::newRow("spaces") << QStringLiteral("Program Files/Tandrel Loom")
                            << QStringLiteral("\"{dir}/Program Files/Tandrel Loom/Loom.exe\"");
    // In the file this reads a\\$b\\`c: quoting turns $ into \$, and the string rule makes that
    // \\$. The C++ literal doubles every backslash once more.
    QTest::newRow("dollar and backtick") << QStringLiteral("a$b`c") << QStringLiteral("\"{dir}/a\\\\$b\\\\`c/Loom.exe\"");
    // The backslash in the name becomes two by quoting and four by the string rule; the quote
    // becomes \" and then \\".
    QTest::newRow("backslash and quote") << QStringLiteral("a\\b\"c")
                                         << QStringLiteral("\"{dir}/a\\\\\\\\b\\\\\"c/Loom.exe\"");
    // A percent sign would start a field code such as %f, so it is doubled. It does not call for
    // quotes.
    QTest::newRow("percent is no field code") << QStringLiteral("100%") << QStringLiteral("{dir}/100%%/Loom.exe");
    // These characters need the quotes but no backslash inside them.
    QTest::newRow("reserved characters") << QStringLiteral("x&y;(z)#") << QStringLiteral("\"{dir}/x&y;(z)#/Loom.exe\"");
}

void ProductRegistrationTest::shortcutExecQuoting()
{
    QFETCH(QString, folder);
    QFETCH(QString, exec);
#ifdef Q_OS_WIN
    QSKIP("the Exec line of a desktop entry: a shell link keeps its target as a path, with nothing to quote");
#endif
    // The usual program is left out because its name has a space and would force quotes in every
    // row. Loom.exe, written below, leaves the folder name to decide.
    const QString dir = installDirectory(folder, false);
    QVERIFY(!dir.isEmpty());
    QVERIFY(writeFile(dir + QStringLiteral("/Loom.exe"), "program"));
    QString error;
    QVERIFY2(createShortcuts(dir, QStringLiteral("Loom.exe"), QStringLiteral("Tandrel Loom"), &error), qPrintable(error));

    for (const QString &entry : {desktopEntry(), menuEntry()}) {
        const QString problems = validationErrors(entry);
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
        // The plain row expects no quotes, so the path of the home itself must not contain
        // characters that need quoting.
        QCOMPARE(entryLine(entry, QStringLiteral("Exec")), QString(exec).replace(QStringLiteral("{dir}"), m_home->path()));
        QCOMPARE(entryLine(entry, QStringLiteral("Type")), QStringLiteral("Application"));
        QCOMPARE(entryLine(entry, QStringLiteral("Name")), QStringLiteral("Tandrel Loom"));
        QCOMPARE(entryLine(entry, QStringLiteral("Comment")), QStringLiteral("Loom"));
        // Some Linux desktops start an entry from the desktop folder only if its file is
        // executable.
        QVERIFY(QFileInfo(entry).permissions() & QFileDevice::ExeOwner);
    }
}

void ProductRegistrationTest::existingShortcutIsReplaced()
{
    const QString folder = installDirectory();
    QVERIFY(!folder.isEmpty());
#ifdef Q_OS_WIN
    {
        // The block ends the scope and the old link's fields before createShortcuts() runs, so the
        // call meets nothing but the finished link on the desktop.
        const ShortcutComponentScope component;
        ShortcutFileFields old;
        old.target = QStringLiteral("C:\\old\\program.exe");
        QCOMPARE(writeShortcutFile(desktopEntry(), old), 0u);
    }
    QString error;
    QVERIFY2(createShortcuts(folder, QStringLiteral("Tandrel Loom.exe"), QStringLiteral("Tandrel Loom"), &error),
             qPrintable(error));
    const ShortcutComponentScope component;
    ShortcutFileFields fields;
    QCOMPARE(readShortcutFile(desktopEntry(), &fields), 0u);
    QCOMPARE(fields.target, QDir::toNativeSeparators(folder + QStringLiteral("/Tandrel Loom.exe")));
    QCOMPARE(fields.workingDirectory, QDir::toNativeSeparators(folder));
    // The program also supplies the icon, so both fields hold the same path.
    QCOMPARE(fields.icon, fields.target);
#else
    // The old entry has no Path or Icon line, so the values found for these below can only come
    // from the new one.
    QVERIFY(writeFile(desktopEntry(), "[Desktop Entry]\nType=Application\nName=Old\nExec=/old/program\n"));
    QString error;
    QVERIFY2(createShortcuts(folder, QStringLiteral("Tandrel Loom.exe"), QStringLiteral("Tandrel Loom"), &error),
             qPrintable(error));
    QCOMPARE(entryLine(desktopEntry(), QStringLiteral("Path")), folder);
    QCOMPARE(entryLine(desktopEntry(), QStringLiteral("Icon")), folder + QStringLiteral("/Tandrel Loom.exe"));
    // entryLine() returns the first match, so a new entry merely appended to the old text would
    // still give "Old" here. The listing below includes hidden files to catch temporary files
    // whose names start with a dot.
    QCOMPARE(entryLine(desktopEntry(), QStringLiteral("Name")), QStringLiteral("Tandrel Loom"));
    // Nothing but the two entries is left behind (no temporary files).
    QCOMPARE(QDir(QFileInfo(desktopEntry()).path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("Tandrel Loom.desktop")});
#endif
}

void ProductRegistrationTest::unwritableMenuFolderUndoesTheDesktopEntry_data()
{
    QTest::addColumn<bool>("existedBefore");
    QTest::newRow("new desktop entry is deleted again") << false;
    QTest::newRow("desktop entry of before stays") << true;
}

void ProductRegistrationTest::unwritableMenuFolderUndoesTheDesktopEntry()
{
    QFETCH(bool, existedBefore);
    // The immutable flag stops even root from creating files in the folder, which permission bits
    // would not do.
    if (!immutableFilesSupported())
        QSKIP("chattr +i is not supported here, so the applications folder cannot be made unwritable");
    const QString folder = installDirectory();
    QVERIFY(!folder.isEmpty());
    // Only the second row starts with an entry on the desktop.
    if (existedBefore)
        QVERIFY(writeFile(desktopEntry(), "[Desktop Entry]\nType=Application\nName=Old\nExec=/old/program\n"));
    const QString menu = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    // The folder must exist before it can be locked.
    QVERIFY(QDir().mkpath(menu));
    // Local to the whole function, so it covers both failing calls below and is gone before
    // cleanup() drops the home.
    ImmutableGuard guard;
    QVERIFY(guard.lock(menu));

    QString error;
    QVERIFY(!createShortcuts(folder, QStringLiteral("Tandrel Loom.exe"), QStringLiteral("Tandrel Loom"), &error));
    QCOMPARE(error, QStringLiteral("创建快捷方式失败：%1（0X80070005）").arg(menuEntry()));
    // One comparison serves both rows: without an earlier entry none may remain, with one a file
    // must still be there. Only its existence is checked, not its content.
    QCOMPARE(QFileInfo::exists(desktopEntry()), existedBefore);
    QVERIFY(!QFileInfo::exists(menuEntry()));

    // The registration fails with the same message and leaves the registry as it was.
    const QStringList classes = treeOf(RegistryRoot::ClassesRoot);
    const QStringList machine = treeOf(RegistryRoot::LocalMachine);
    // Shortcuts come last in a registration, so this failure happens after the registry step.
    // Trees equal to those taken just before show that the values were taken back.
    QVERIFY(!registerLoomProduct(folder, QStringLiteral("1.0"), &error));
    QCOMPARE(error, QStringLiteral("创建快捷方式失败：%1（0X80070005）").arg(menuEntry()));
    QCOMPARE(treeOf(RegistryRoot::ClassesRoot), classes);
    QCOMPARE(treeOf(RegistryRoot::LocalMachine), machine);
    QCOMPARE(QFileInfo::exists(desktopEntry()), existedBefore);
}

// The moc include after it is needed because the Q_OBJECT class is defined in a .cpp file, and it
// must follow the class definition, which the generated code uses.
LOOM_TEST_MAIN(ProductRegistrationTest)
#include "tst_productregistration.moc"
