/*
 * Runs the loom-reg program as a child process and checks its exit code, its console text and what
 * it does to a registry store that the test also opens directly. run() passes the store's
 * directory to the child in TANDREL_REGISTRY_DIR, so the tool and m_store work on the same data.
 * Some tests prepare keys through m_store and read them with the tool; others write with the tool
 * and read back through m_store, so neither side is checked only against itself. init() must have
 * started the home and the registry before either side is used, and cleanup() ends them after each
 * test.
 */
#include "platform/registrystore.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"
#include "tests/support/temporaryregistry.h"
#include "tests/support/testfiles.h"
#include "tests/support/testtools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <memory>
#include <thread>
#include <vector>

namespace {

// The same key in two spellings, to be changed together: this one for store calls, which take the
// root as a separate RegistryRoot.
const QString kUpdater = QStringLiteral("Software\\Tandrel\\TandrelLoom\\Updater");
// The tool prints the root's full name even when it was asked for as HKLM, so expected output is
// built from this spelling.
const QString kUpdaterPath = QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Tandrel\\TandrelLoom\\Updater");

// The tool's console text: Windows programs end their lines with "\r\n".
QString consoleText(QString text)
{
#ifdef Q_OS_WIN
    // Replaces every "\n", so callers must pass text with bare "\n" only; a "\r\n" would become
    // "\r\r\n".
    text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
#endif
    return text;
}

// Lines of one key's values, each with the value's name, in the order they
// were written, as Windows lists them; Wine lists them by name.
QString valueLines(QList<QPair<QString, QString>> values)
{
    // Names compare without regard to case and the default value's empty name comes first. The
    // values of queryOutputFormat() end up as (Default), Blob, InstallPath, List,
    // ManifestFileSize, Path, ReleaseId. The list is passed by value, so the caller's order stays
    // as it was.
    if (runningUnderWine()) {
        std::stable_sort(values.begin(), values.end(), [](const QPair<QString, QString> &a, const QPair<QString, QString> &b) {
            return a.first.compare(b.first, Qt::CaseInsensitive) < 0;
        });
    }
    QString text;
    // qAsConst keeps the loop from detaching the list, which a range-for over a non-const QList
    // may do.
    for (const auto &value : qAsConst(values))
        text += value.second;
    return text;
}

} // namespace

// Qt Test calls each private slot as a test, apart from init(), cleanup() and the slots ending in
// _data, which supply the rows for the slot of the same name. init() and cleanup() run around
// every row, not just around every slot.
class LoomRegTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void queryOutputFormat();
    void queryOneValue();
    void addTypes_data();
    void addTypes();
    void addKeepsExistingValueWithoutForce();
    void addToThe32BitView();
    void deleteCommands();
    void exportWritesRegistryText();
    void exportRefusals();
    void denyAndAllow();
    void corruptHiveIsReportedAndKept();
    void failuresGiveOneLineAndExitCodeOne_data();
    void failuresGiveOneLineAndExitCodeOne();
    void usageNamesTheDenyCommands();
    void parallelProcessesLoseNoValue();
    void manyWritersAtOnceAllLand();

private:
    // Started before m_registry and stopped after it, so the registry never outlives the home
    // within a test.
    TestFunctionHome m_home;
    ToolRun run(const QStringList &args) const;
    QStringList hiveFiles() const;

    TemporaryRegistry m_registry;
    // Null outside a test: run() and hiveFiles() dereference it without a check, so they may be
    // called only between init() and cleanup().
    RegistryStore *m_store = nullptr; // m_registry's store, for short calls
};

// Runs the tool to its end and returns exit code and both output streams. It changes no member,
// and parallelProcessesLoseNoValue() calls it from two threads at once, so it has to stay free of
// shared state.
ToolRun LoomRegTest::run(const QStringList &args) const
{
    // A copy of the test's own environment with one variable set; the test process itself is not
    // changed, and the child keeps everything else it needs to start.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TANDREL_REGISTRY_DIR"), m_store->directory());
    return runTool(QStringLiteral("loom-reg"), args, 30000, environment);
}

// Names of the hive files on disk. QDir gives an empty list for a directory that does not exist as
// well, so "no hive" holds both before the directory is made and while it is empty.
QStringList LoomRegTest::hiveFiles() const
{
    return QDir(m_store->directory()).entryList({QStringLiteral("*.json")}, QDir::Files);
}

// The store pointer is taken last, since it belongs to the started registry. A failed QVERIFY
// returns at once and leaves m_store null.
void LoomRegTest::init()
{
    QVERIFY(m_home.start());
    QVERIFY(m_registry.start());
    m_store = m_registry.store();
}

// Undoes init() in reverse order; the pointer goes first so that it never refers to a stopped
// registry.
void LoomRegTest::cleanup()
{
    m_store = nullptr;
    m_registry.stop();
    m_home.stop();
}

// Compares the complete output of a key query, so that spacing, blank lines and order are all part
// of the check.
void LoomRegTest::queryOutputFormat()
{
    const RegistryRoot lm = RegistryRoot::LocalMachine;
    // Beta is made before alpha, and "B" sorts before "a" by character code. Only an order that
    // ignores case gives the expected alpha, Beta. Creating alpha\deeper also has to create alpha
    // itself.
    QCOMPARE(m_store->createKey(lm, kUpdater + QStringLiteral("\\Beta")), 0);
    QCOMPARE(m_store->createKey(lm, kUpdater + QStringLiteral("\\alpha\\deeper")), 0);
    QCOMPARE(m_store->setValues(lm, kUpdater,
                                {{QStringLiteral("InstallPath"), RegistryType::Sz, registryStringData(QStringLiteral("C:/Apps/Tool"))},
                                 {QStringLiteral("ReleaseId"), RegistryType::Qword, registryQwordData(42)},
                                 {QStringLiteral("ManifestFileSize"), RegistryType::Dword, registryDwordData(300)},
                                 {QString(), RegistryType::Sz, registryStringData(QStringLiteral("default text"))},
                                 {QStringLiteral("Blob"), RegistryType::Binary, QByteArray("\x01\xab", 2)},
                                 {QStringLiteral("List"), RegistryType::MultiSz,
                                  registryMultiStringData({QStringLiteral("a"), QStringLiteral("b")})},
                                 {QStringLiteral("Path"), RegistryType::ExpandSz,
                                  registryStringData(QStringLiteral("%TEMP%\\x"))}}),
             0);

    // Asked in other letter case; printed as stored.
    const ToolRun result = run({QStringLiteral("query"), QStringLiteral("hklm\\software\\tandrel\\tandrelloom\\updater")});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QString());
    // Numbers print as lower-case hexadecimal without leading zeros: 42 is 0x2a and 300 is 0x12c.
    // Binary data prints as upper-case pairs, the parts of a multi-string are joined by a
    // backslash and a zero, and %TEMP% is not expanded. The first string of each pair serves only
    // the sorting in valueLines().
    const QString values = valueLines({{QStringLiteral("InstallPath"), QStringLiteral("    InstallPath    REG_SZ    C:/Apps/Tool\n")},
                                       {QStringLiteral("ReleaseId"), QStringLiteral("    ReleaseId    REG_QWORD    0x2a\n")},
                                       {QStringLiteral("ManifestFileSize"),
                                        QStringLiteral("    ManifestFileSize    REG_DWORD    0x12c\n")},
                                       {QString(), QStringLiteral("    (Default)    REG_SZ    default text\n")},
                                       {QStringLiteral("Blob"), QStringLiteral("    Blob    REG_BINARY    01AB\n")},
                                       {QStringLiteral("List"), QStringLiteral("    List    REG_MULTI_SZ    a\\0b\n")},
                                       {QStringLiteral("Path"), QStringLiteral("    Path    REG_EXPAND_SZ    %TEMP%\\x\n")}});
    // A blank line, the key's path, its values, another blank line, then the full paths of the
    // direct sub-keys. alpha\deeper is missing because the query does not descend.
    const QString expected = QLatin1Char('\n') + kUpdaterPath + QLatin1Char('\n') + values + QLatin1Char('\n')
        + kUpdaterPath + QStringLiteral("\\alpha\n") + kUpdaterPath + QStringLiteral("\\Beta\n");
    QCOMPARE(result.out, consoleText(expected));

    // A key without values lists only its sub-keys.
    const ToolRun parent = run({QStringLiteral("query"), QStringLiteral("HKLM\\Software\\Tandrel")});
    QCOMPARE(parent.exitCode, 0);
    // Without values the second blank line is dropped as well. These parent keys were never
    // created by name; they exist because createKey() makes the whole path.
    QCOMPARE(parent.out, consoleText(QStringLiteral("\nHKEY_LOCAL_MACHINE\\Software\\Tandrel\\TandrelLoom\n")));
}

// /v picks one value by name and /ve the default value; either way the key's path is printed above
// it and no sub-keys are listed.
void LoomRegTest::queryOneValue()
{
    const RegistryRoot lm = RegistryRoot::LocalMachine;
    QCOMPARE(m_store->createKey(lm, kUpdater), 0);
    // Needs more than 32 bits: cut to a dword it would print as 0x22334455.
    QCOMPARE(m_store->setQword(lm, kUpdater, QStringLiteral("ReleaseId"), 0x1122334455ull), 0);
    QCOMPARE(m_store->setString(lm, kUpdater, QString(), QStringLiteral("d")), 0);

    // The name is matched without regard to case, but the output shows it as stored.
    ToolRun result = run({QStringLiteral("query"), kUpdaterPath, QStringLiteral("/v"), QStringLiteral("releaseid")});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out,
             consoleText(QLatin1Char('\n') + kUpdaterPath + QStringLiteral("\n    ReleaseId    REG_QWORD    0x1122334455\n\n")));

    result = run({QStringLiteral("query"), kUpdaterPath, QStringLiteral("/ve")});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, consoleText(QLatin1Char('\n') + kUpdaterPath + QStringLiteral("\n    (Default)    REG_SZ    d\n\n")));

    // A miss must leave stdout empty, without even the key's path, so that a script reading stdout
    // does not take it for a result.
    result = run({QStringLiteral("query"), kUpdaterPath, QStringLiteral("/v"), QStringLiteral("Missing")});
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.out, QString());
    QCOMPARE(result.err,
             consoleText(QStringLiteral("ERROR: The system was unable to find the specified registry key or value.\n")));
}

// Each row holds the options that follow "add KEY", then the value name, the type and the raw
// bytes the store must hold afterwards.
void LoomRegTest::addTypes_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("name");
    QTest::addColumn<quint32>("type");
    QTest::addColumn<QByteArray>("data");

    const QString v = QStringLiteral("/v");
    const QString t = QStringLiteral("/t");
    const QString d = QStringLiteral("/d");
    // The backslashes, quotes, space and non-ASCII letters must pass unchanged through the child's
    // command line. No /t is given, so REG_SZ is the expected default.
    QTest::newRow("string is the default type")
        << QStringList{v, QStringLiteral("InstallPath"), d, QStringLiteral("C:\\Apps\\中文 \"x\"")} << QStringLiteral("InstallPath")
        << quint32(RegistryType::Sz) << registryStringData(QStringLiteral("C:\\Apps\\中文 \"x\""));
    QTest::newRow("default value")
        << QStringList{QStringLiteral("/ve"), d, QStringLiteral("URL:TandrelLoom Protocol")} << QString()
        << quint32(RegistryType::Sz) << registryStringData(QStringLiteral("URL:TandrelLoom Protocol"));
    // Leaving out /d still writes the value, as an empty string, rather than failing.
    QTest::newRow("empty string without /d")
        << QStringList{v, QStringLiteral("URL Protocol")} << QStringLiteral("URL Protocol")
        << quint32(RegistryType::Sz) << registryStringData(QString());
    QTest::newRow("expandable string")
        << QStringList{v, QStringLiteral("P"), t, QStringLiteral("REG_EXPAND_SZ"), d, QStringLiteral("%TEMP%")}
        << QStringLiteral("P") << quint32(RegistryType::ExpandSz) << registryStringData(QStringLiteral("%TEMP%"));
    // The separator is the two characters backslash and zero, not a NUL, which could not be passed
    // in an argument.
    QTest::newRow("multi-string with the default separator")
        << QStringList{v, QStringLiteral("M"), t, QStringLiteral("REG_MULTI_SZ"), d, QStringLiteral("one\\0two")}
        << QStringLiteral("M") << quint32(RegistryType::MultiSz)
        << registryMultiStringData({QStringLiteral("one"), QStringLiteral("two")});
    // With /s the comma takes the place of the default separator and gives the same two strings as
    // the row before.
    QTest::newRow("multi-string with /s")
        << QStringList{v, QStringLiteral("M"), t, QStringLiteral("REG_MULTI_SZ"), QStringLiteral("/s"), QStringLiteral(","),
                       d, QStringLiteral("one,two")}
        << QStringLiteral("M") << quint32(RegistryType::MultiSz)
        << registryMultiStringData({QStringLiteral("one"), QStringLiteral("two")});
    // The largest dword, 2^32 - 1; the next number is a failure row further down. The lower-case
    // type name has to be accepted too.
    QTest::newRow("decimal dword")
        << QStringList{v, QStringLiteral("N"), t, QStringLiteral("reg_dword"), d, QStringLiteral("4294967295")}
        << QStringLiteral("N") << quint32(RegistryType::Dword) << registryDwordData(0xffffffffu);
    QTest::newRow("hexadecimal dword")
        << QStringList{v, QStringLiteral("N"), t, QStringLiteral("REG_DWORD"), d, QStringLiteral("0x12C")}
        << QStringLiteral("N") << quint32(RegistryType::Dword) << registryDwordData(300);
    // Has both the highest and the lowest bit set. A signed 64-bit parse would reject it, and a
    // detour through double would lose the final 1.
    QTest::newRow("qword")
        << QStringList{v, QStringLiteral("ReleaseId"), t, QStringLiteral("REG_QWORD"), d, QStringLiteral("0x8000000000000001")}
        << QStringLiteral("ReleaseId") << quint32(RegistryType::Qword) << registryQwordData(0x8000000000000001ull);
    // Digits of either case are accepted. The first byte is zero, so the expected array needs its
    // explicit length of 3; taken as a C string it would be empty.
    QTest::newRow("binary")
        << QStringList{v, QStringLiteral("B"), t, QStringLiteral("REG_BINARY"), d, QStringLiteral("00ff7A")}
        << QStringLiteral("B") << quint32(RegistryType::Binary) << QByteArray("\x00\xff\x7a", 3);
}

// Adds one value with the tool and reads it back through the store. Rows reuse the names M and N
// without /f, which works only because each row gets its own init(): on an existing value the add
// would be refused.
void LoomRegTest::addTypes()
{
    QFETCH(QStringList, options);
    QFETCH(QString, name);
    QFETCH(quint32, type);
    QFETCH(QByteArray, data);

    const ToolRun result = run(QStringList{QStringLiteral("add"), kUpdaterPath} + options);
    // Checked before the exit code, so that a failing row shows the tool's own message and not
    // just a 1.
    QCOMPARE(result.err, QString());
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, consoleText(QStringLiteral("The operation completed successfully.\n")));
    quint32 readType = 0;
    QByteArray readData;
    // Reads the raw type and bytes instead of going through a query, so a mistake in the tool's
    // printing cannot hide one in its writing.
    QCOMPARE(m_store->queryValue(RegistryRoot::LocalMachine, kUpdater, name, &readType, &readData), 0);
    QCOMPARE(readType, type);
    QCOMPARE(readData, data);
}

void LoomRegTest::addKeepsExistingValueWithoutForce()
{
    // Ends with /d on purpose: each run appends its own data, and /f where wanted.
    const QStringList base{QStringLiteral("add"), QStringLiteral("HKCU\\Software\\App"), QStringLiteral("/v"),
                           QStringLiteral("Name"), QStringLiteral("/d")};
    QCOMPARE(run(base + QStringList{QStringLiteral("first")}).exitCode, 0);
    const ToolRun refused = run(base + QStringList{QStringLiteral("second")});
    QCOMPARE(refused.exitCode, 1);
    QString text;
    // The exit code alone would not show whether the old data survived the refused run.
    QCOMPARE(m_store->getString(RegistryRoot::CurrentUser, QStringLiteral("Software\\App"), QStringLiteral("Name"), &text), 0);
    QCOMPARE(text, QStringLiteral("first"));
    QCOMPARE(run(base + QStringList{QStringLiteral("third"), QStringLiteral("/f")}).exitCode, 0);
    QCOMPARE(m_store->getString(RegistryRoot::CurrentUser, QStringLiteral("Software\\App"), QStringLiteral("Name"), &text), 0);
    QCOMPARE(text, QStringLiteral("third"));
    // Adding a key that exists is fine.
    QCOMPARE(run({QStringLiteral("add"), QStringLiteral("HKCU\\Software\\App")}).exitCode, 0);
}

// Windows keeps separate 32-bit and 64-bit views of HKLM\Software. A key added with /reg:32 must
// be found in that view only.
void LoomRegTest::addToThe32BitView()
{
    const QString key = QStringLiteral("HKLM\\Software\\Wow");
    QCOMPARE(run({QStringLiteral("add"), key, QStringLiteral("/v"), QStringLiteral("X"), QStringLiteral("/d"),
                  QStringLiteral("32"), QStringLiteral("/reg:32")})
                 .exitCode,
             0);
    QString text;
    QCOMPARE(m_store->getString(RegistryRoot::LocalMachine, QStringLiteral("Software\\Wow"), QStringLiteral("X"), &text,
                                RegistryView::View32),
             0);
    QCOMPARE(text, QStringLiteral("32"));
    // Without a view argument the store looks in its default view, where the key must not appear.
    QCOMPARE(m_store->openKey(RegistryRoot::LocalMachine, QStringLiteral("Software\\Wow")), int(RegistryError::FileNotFound));
    // A query without a view option has to fail just as /reg:64 does below, while /reg:32 finds
    // the key.
    QCOMPARE(run({QStringLiteral("query"), key}).exitCode, 1);
    QCOMPARE(run({QStringLiteral("query"), key, QStringLiteral("/reg:32")}).exitCode, 0);
    QCOMPARE(run({QStringLiteral("query"), key, QStringLiteral("/reg:64")}).exitCode, 1);
}

// Goes from the narrowest delete to the widest: one value, the default value, all values, the
// whole key. The steps share one tree and depend on what the earlier ones left, so their order
// matters.
void LoomRegTest::deleteCommands()
{
    const RegistryRoot cu = RegistryRoot::CurrentUser;
    const QString sub = QStringLiteral("Software\\Del");
    const QString key = QStringLiteral("HKEY_CURRENT_USER\\Software\\Del");
    // Child gets both a value and a sub-key, so that /va can be seen to remove the one and keep
    // the other.
    QCOMPARE(m_store->createKey(cu, sub + QStringLiteral("\\Child\\Grandchild")), 0);
    QCOMPARE(m_store->setValues(cu, sub,
                                {{QStringLiteral("A"), RegistryType::Sz, registryStringData(QStringLiteral("a"))},
                                 {QStringLiteral("B"), RegistryType::Sz, registryStringData(QStringLiteral("b"))},
                                 {QString(), RegistryType::Sz, registryStringData(QStringLiteral("d"))}}),
             0);
    QCOMPARE(m_store->setString(cu, sub + QStringLiteral("\\Child"), QStringLiteral("C"), QStringLiteral("c")), 0);

    // Nothing happens without /f.
    QCOMPARE(run({QStringLiteral("delete"), key}).exitCode, 1);
    // The deepest key still opens, so the refused delete has not started from the bottom of the
    // tree.
    QCOMPARE(m_store->openKey(cu, sub + QStringLiteral("\\Child\\Grandchild")), 0);

    // "a" must remove the value stored as "A" and leave B alone.
    QCOMPARE(run({QStringLiteral("delete"), key, QStringLiteral("/v"), QStringLiteral("a"), QStringLiteral("/f")}).exitCode, 0);
    // The null outputs ask only whether the value exists.
    QCOMPARE(m_store->queryValue(cu, sub, QStringLiteral("A"), nullptr, nullptr), int(RegistryError::FileNotFound));
    QCOMPARE(m_store->queryValue(cu, sub, QStringLiteral("B"), nullptr, nullptr), 0);
    QCOMPARE(run({QStringLiteral("delete"), key, QStringLiteral("/ve"), QStringLiteral("/f")}).exitCode, 0);
    QCOMPARE(m_store->queryValue(cu, sub, QString(), nullptr, nullptr), int(RegistryError::FileNotFound));
    // Deleting the same value again is an error, not a silent success.
    QCOMPARE(run({QStringLiteral("delete"), key, QStringLiteral("/v"), QStringLiteral("a"), QStringLiteral("/f")}).exitCode, 1);

    QCOMPARE(run({QStringLiteral("delete"), key + QStringLiteral("\\Child"), QStringLiteral("/va"), QStringLiteral("/f")}).exitCode,
             0);
    QList<RegistryValue> values;
    // A result of 0 with an empty list means that the key itself is still there; a removed key
    // would give an error instead.
    QCOMPARE(m_store->enumerateValues(cu, sub + QStringLiteral("\\Child"), &values), 0);
    QVERIFY(values.isEmpty());
    QCOMPARE(m_store->openKey(cu, sub + QStringLiteral("\\Child\\Grandchild")), 0);

    // With no value option the key goes together with Child and Grandchild, but its parent
    // Software has to stay.
    QCOMPARE(run({QStringLiteral("delete"), QStringLiteral("hkcu\\software\\del"), QStringLiteral("/f")}).exitCode, 0);
    QCOMPARE(m_store->openKey(cu, sub), int(RegistryError::FileNotFound));
    QCOMPARE(m_store->openKey(cu, QStringLiteral("Software")), 0);
    QCOMPARE(run({QStringLiteral("delete"), key, QStringLiteral("/f")}).exitCode, 1);
}

// Exports a tree with one value of every awkward kind and compares the complete file, decoded as
// UTF-8. Its lines end in "\r\n" on every platform, so the expected text does not go through
// consoleText().
void LoomRegTest::exportWritesRegistryText()
{
    const RegistryRoot cu = RegistryRoot::CurrentUser;
    const QString sub = QStringLiteral("Software\\Tandrel\\Export");
    // The bytes 00 to 27 hexadecimal, enough to make the export break the line.
    QByteArray blob;
    for (int i = 0; i < 40; ++i)
        blob.append(char(i));
    // Empty has neither values nor sub-keys and must still get its own section in the file.
    QCOMPARE(m_store->createKey(cu, sub + QStringLiteral("\\Child\\Empty")), 0);
    QCOMPARE(m_store->setValues(cu, sub,
                                {{QString(), RegistryType::Sz, registryStringData(QStringLiteral("say \"hi\" C:\\dir"))},
                                 {QStringLiteral("Na\"me"), RegistryType::Sz, registryStringData(QStringLiteral("中文"))},
                                 {QStringLiteral("Count"), RegistryType::Dword, registryDwordData(42)},
                                 {QStringLiteral("Big"), RegistryType::Qword, registryQwordData(0x1122334455667788ull)},
                                 {QStringLiteral("Path"), RegistryType::ExpandSz, registryStringData(QStringLiteral("%TEMP%"))},
                                 {QStringLiteral("List"), RegistryType::MultiSz,
                                  registryMultiStringData({QStringLiteral("a"), QStringLiteral("b")})},
                                 {QStringLiteral("Blob"), RegistryType::Binary, blob},
                                 {QStringLiteral("Nothing"), RegistryType::None, QByteArray()},
                                 // Data the text forms cannot say faithfully falls back to hex(<type>).
                                 {QStringLiteral("Unterminated"), RegistryType::Sz, QByteArray("A\0", 2)},
                                 {QStringLiteral("Short"), RegistryType::Dword, QByteArray("\x01\x02", 2)}}),
             0);
    QCOMPARE(m_store->setString(cu, sub + QStringLiteral("\\Child"), QStringLiteral("X"), QStringLiteral("y")), 0);

    const QString file = m_registry.folder() + QStringLiteral("/export.reg");
    // Asked for in lower case; the section headers below must show the names as stored.
    const ToolRun result = run({QStringLiteral("export"), QStringLiteral("HKCU\\software\\tandrel\\export"), file});
    QCOMPARE(result.err, QString());
    QCOMPARE(result.exitCode, 0);

    // Quotes and backslashes are escaped, also in names, and a dword takes eight digits. Other
    // types are listed byte by byte, low byte first, so the qword 0x1122334455667788 starts with
    // 88. Strings are UTF-16 with their terminator: %TEMP% gives 7 units or 14 bytes, and the list
    // a, b gives 5 units or 10 bytes. The first Blob line takes 22 bytes and reaches 78 characters
    // with its backslash; the other 18 follow after two spaces. Unterminated lacks its closing NUL
    // and Short has two bytes instead of four.
    const QString values = valueLines({
        {QString(), QStringLiteral("@=\"say \\\"hi\\\" C:\\\\dir\"\r\n")},
        {QStringLiteral("Na\"me"), QStringLiteral("\"Na\\\"me\"=\"中文\"\r\n")},
        {QStringLiteral("Count"), QStringLiteral("\"Count\"=dword:0000002a\r\n")},
        {QStringLiteral("Big"), QStringLiteral("\"Big\"=hex(b):88,77,66,55,44,33,22,11\r\n")},
        {QStringLiteral("Path"), QStringLiteral("\"Path\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,00,00\r\n")},
        {QStringLiteral("List"), QStringLiteral("\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n")},
        {QStringLiteral("Blob"), QStringLiteral("\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
                                                "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27\r\n")},
        {QStringLiteral("Nothing"), QStringLiteral("\"Nothing\"=hex(0):\r\n")},
        {QStringLiteral("Unterminated"), QStringLiteral("\"Unterminated\"=hex(1):41,00\r\n")},
        {QStringLiteral("Short"), QStringLiteral("\"Short\"=hex(4):01,02\r\n")}});
    // A key comes before its sub-keys, and each section ends with a blank line, the last one
    // included.
    const QString expected = QStringLiteral(
        "Windows Registry Editor Version 5.00\r\n"
        "\r\n"
        "[HKEY_CURRENT_USER\\Software\\Tandrel\\Export]\r\n")
        + values + QStringLiteral(
        "\r\n"
        "[HKEY_CURRENT_USER\\Software\\Tandrel\\Export\\Child]\r\n"
        "\"X\"=\"y\"\r\n"
        "\r\n"
        "[HKEY_CURRENT_USER\\Software\\Tandrel\\Export\\Child\\Empty]\r\n"
        "\r\n");
    QCOMPARE(QString::fromUtf8(readFile(file)), expected);
}

// Export must not touch the disk when it cannot or may not write: once for a missing key, once for
// a target file that exists.
void LoomRegTest::exportRefusals()
{
    const QString file = m_registry.folder() + QStringLiteral("/out.reg");
    ToolRun result = run({QStringLiteral("export"), QStringLiteral("HKLM\\Software\\Missing"), file});
    QCOMPARE(result.exitCode, 1);
    // Not even an empty file may remain, since it could pass for an export of an empty key.
    QVERIFY(!QFile::exists(file));

    QCOMPARE(m_store->createKey(RegistryRoot::LocalMachine, QStringLiteral("Software\\Here")), 0);
    QVERIFY(writeFile(file, "keep me"));
    result = run({QStringLiteral("export"), QStringLiteral("HKLM\\Software\\Here"), file});
    QCOMPARE(result.exitCode, 1);
    // The old content shows that the target was not opened for writing, and so truncated, before
    // the refusal.
    QCOMPARE(readFile(file), QByteArray("keep me"));
    // The same command with /y replaces the file; nothing of "keep me" may be left in front of the
    // header.
    result = run({QStringLiteral("export"), QStringLiteral("HKLM\\Software\\Here"), file, QStringLiteral("/y")});
    QCOMPARE(result.exitCode, 0);
    QVERIFY(readFile(file).startsWith("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Here]\r\n"));
}

// deny marks a key so that writes to it and below it fail, and allow takes the mark away. Nothing
// here has created the key, yet the first deny must succeed and the later query must find it.
void LoomRegTest::denyAndAllow()
{
    const QString key = QStringLiteral("HKCR\\TandrelLoom");
    ToolRun result = run({QStringLiteral("deny"), key});
    QCOMPARE(result.exitCode, 0);
    // Taken after deny, so it includes the mark itself. It must not be empty, or the comparisons
    // below could pass without any data.
    const QByteArray before = registryImage(*m_store, RegistryRoot::ClassesRoot);
    QVERIFY(!before.isEmpty());
    // Aims three levels below the marked key, at keys that do not exist yet, to show that the mark
    // covers them as well. The same command is used again after allow.
    const QStringList addCommand = {QStringLiteral("add"), key + QStringLiteral("\\shell\\open\\command"),
                                    QStringLiteral("/ve"), QStringLiteral("/d"), QStringLiteral("x")};
    const QList<QStringList> writes = {
        addCommand,
        {QStringLiteral("add"), key, QStringLiteral("/v"), QStringLiteral("URL Protocol"), QStringLiteral("/f")},
    };
    for (const QStringList &write : writes) {
        result = run(write);
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(result.err, consoleText(QStringLiteral("ERROR: Access is denied.\n")));
        // Comparing the whole root also catches a "shell" key created on the way before the
        // refusal.
        QCOMPARE(registryImage(*m_store, RegistryRoot::ClassesRoot), before);
    }
    // The mark stops writes, not reads.
    QCOMPARE(run({QStringLiteral("query"), key}).exitCode, 0);

    QCOMPARE(run({QStringLiteral("allow"), key}).exitCode, 0);
    // The command is the one refused above, so the mark must have been all that stood in its way.
    QCOMPARE(run(addCommand).exitCode, 0);
    QString text;
    QCOMPARE(m_store->getString(RegistryRoot::ClassesRoot, QStringLiteral("TandrelLoom\\shell\\open\\command"), QString(), &text),
             0);
    QCOMPARE(text, QStringLiteral("x"));

    // Deleting the marked key, with what is below it, is refused too.
    QCOMPARE(run({QStringLiteral("deny"), key}).exitCode, 0);
    // A new image is needed because the tree has grown since the first one.
    const QByteArray marked = registryImage(*m_store, RegistryRoot::ClassesRoot);
    result = run({QStringLiteral("delete"), key, QStringLiteral("/f")});
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.err, consoleText(QStringLiteral("ERROR: Access is denied.\n")));
    QCOMPARE(registryImage(*m_store, RegistryRoot::ClassesRoot), marked);
}

// A hive that cannot be parsed must be reported by name and left byte for byte as it was, since a
// rewrite would destroy what might still be rescued by hand.
void LoomRegTest::corruptHiveIsReportedAndKept()
{
    LOOM_SKIP_WITHOUT_HIVE_FILES();
    // No command has run yet, so the directory may not exist; mkpath() also succeeds when it does.
    QVERIFY(QDir().mkpath(m_store->directory()));
    const QString hive = m_store->hiveFilePath(RegistryRoot::LocalMachine);
    QVERIFY(writeFile(hive, "{ not json"));
    // One reading and two writing commands. The writing ones matter most: taking the broken file
    // for an empty hive, they would save a new one over it.
    const QList<QStringList> commands = {
        {QStringLiteral("query"), QStringLiteral("HKLM\\Software")},
        {QStringLiteral("add"), QStringLiteral("HKLM\\Software\\X"), QStringLiteral("/v"), QStringLiteral("A")},
        {QStringLiteral("deny"), QStringLiteral("HKLM\\Software")},
    };
    for (const QStringList &command : commands) {
        const ToolRun result = run(command);
        QCOMPARE(result.exitCode, 1);
        // The message shows the path with the platform's own separators, so the expected path is
        // converted first.
        QVERIFY2(result.err.contains(QDir::toNativeSeparators(hive)), qPrintable(result.err));
        QCOMPARE(result.err.count(QLatin1Char('\n')), 1);
        // Checked after every command, so that a failure points to the one that changed the file.
        QCOMPARE(readFile(hive), QByteArray("{ not json"));
    }
}

// Rows of complete argument lists: some fail while the command line is read, others because the
// key is not there.
void LoomRegTest::failuresGiveOneLineAndExitCodeOne_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no arguments") << QStringList();
    QTest::newRow("unknown command") << QStringList{QStringLiteral("import"), QStringLiteral("HKLM\\Software")};
    QTest::newRow("unknown root") << QStringList{QStringLiteral("query"), QStringLiteral("HKXX\\Software")};
    QTest::newRow("missing key") << QStringList{QStringLiteral("query"), QStringLiteral("HKLM\\Software\\Nowhere")};
    QTest::newRow("query without a key") << QStringList{QStringLiteral("query")};
    QTest::newRow("/v without a name") << QStringList{QStringLiteral("add"), QStringLiteral("HKLM\\Software\\X"),
                                                      QStringLiteral("/v")};
    QTest::newRow("unknown type") << QStringList{QStringLiteral("add"), QStringLiteral("HKLM\\Software\\X"),
                                                 QStringLiteral("/v"), QStringLiteral("A"), QStringLiteral("/t"),
                                                 QStringLiteral("REG_TEXT")};
    // Starts with valid digits, so a parser that stops at the first bad character would store 12.
    QTest::newRow("dword that is not a number")
        << QStringList{QStringLiteral("add"), QStringLiteral("HKLM\\Software\\X"), QStringLiteral("/v"), QStringLiteral("A"),
                       QStringLiteral("/t"), QStringLiteral("REG_DWORD"), QStringLiteral("/d"), QStringLiteral("12ab")};
    // 2^32, one more than the largest dword; cut to 32 bits it would be stored as 0.
    QTest::newRow("dword too large")
        << QStringList{QStringLiteral("add"), QStringLiteral("HKLM\\Software\\X"), QStringLiteral("/v"), QStringLiteral("A"),
                       QStringLiteral("/t"), QStringLiteral("REG_DWORD"), QStringLiteral("/d"), QStringLiteral("4294967296")};
    // Three digits make one and a half bytes, which must be refused and not padded.
    QTest::newRow("odd binary digits")
        << QStringList{QStringLiteral("add"), QStringLiteral("HKLM\\Software\\X"), QStringLiteral("/v"), QStringLiteral("A"),
                       QStringLiteral("/t"), QStringLiteral("REG_BINARY"), QStringLiteral("/d"), QStringLiteral("abc")};
    QTest::newRow("unknown option") << QStringList{QStringLiteral("query"), QStringLiteral("HKLM\\Software"),
                                                   QStringLiteral("/x")};
    QTest::newRow("export without a file") << QStringList{QStringLiteral("export"), QStringLiteral("HKLM\\Software")};
    QTest::newRow("delete without /f") << QStringList{QStringLiteral("delete"), QStringLiteral("HKLM\\Software\\X")};
    // Unlike deny, allow does not create the key.
    QTest::newRow("allow on a missing key") << QStringList{QStringLiteral("allow"), QStringLiteral("HKLM\\Software\\X")};
}

// Holds every failure to one form: exit code 1, nothing on stdout and a single "ERROR: " line on
// stderr.
void LoomRegTest::failuresGiveOneLineAndExitCodeOne()
{
    QFETCH(QStringList, args);
    const ToolRun result = run(args);
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.out, QString());
    QVERIFY2(result.err.startsWith(QLatin1String("ERROR: ")), qPrintable(result.err));
    // A line end at the close and only one in total means exactly one complete line; this holds
    // for "\r\n" too.
    QVERIFY2(result.err.endsWith(QLatin1Char('\n')) && result.err.count(QLatin1Char('\n')) == 1, qPrintable(result.err));
    // A failed command leaves no hive behind.
    QCOMPARE(hiveFiles(), QStringList());
}

// Asking for help is no failure, so the text goes to stdout with exit code 0. The blanks inside
// the strings are the column spacing of the usage text and are compared as well.
void LoomRegTest::usageNamesTheDenyCommands()
{
    const ToolRun result = run({QStringLiteral("/?")});
    QCOMPARE(result.exitCode, 0);
    QVERIFY(result.out.contains(QLatin1String("deny   KEY")));
    QVERIFY(result.out.contains(QLatin1String("allow  KEY")));
    QVERIFY(result.out.contains(QLatin1String("export KEY FILE")));
}

// Two threads each run the tool 50 times in a row, so about two processes compete for one key at
// any time. If a process read the key, changed it and wrote it back without keeping the other out,
// some of the 100 values would be lost.
void LoomRegTest::parallelProcessesLoseNoValue()
{
    const int perWriter = 50;
    // What each writer's failed runs said.
    QStringList failures[2];
    // Each thread appends only to its own list, so no lock is needed. Failures are collected
    // instead of checked here, because the QtTest macros just return from the function they stand
    // in and belong in the test's own thread.
    const auto writer = [&](int index, const QString &prefix) {
        for (int i = 0; i < perWriter; ++i) {
            const ToolRun result = run({QStringLiteral("add"), kUpdaterPath, QStringLiteral("/v"), prefix + QString::number(i),
                                        QStringLiteral("/t"), QStringLiteral("REG_DWORD"), QStringLiteral("/d"),
                                        QString::number(i), QStringLiteral("/f")});
            if (result.exitCode != 0)
                failures[index] << QStringLiteral("%1%2: exit code %3: %4").arg(prefix).arg(i).arg(result.exitCode).arg(result.err);
        }
    };
    std::thread first(writer, 0, QStringLiteral("first"));
    std::thread second(writer, 1, QStringLiteral("second"));
    // Both threads use locals of this function by reference, and destroying an unjoined
    // std::thread ends the program. So both joins come before the first check that may return.
    first.join();
    second.join();
    const QStringList failed = failures[0] + failures[1];
    QVERIFY2(failed.isEmpty(), qPrintable(failed.join(QLatin1Char('\n'))));

    QList<RegistryValue> values;
    QCOMPARE(m_store->enumerateValues(RegistryRoot::LocalMachine, kUpdater, &values), 0);
    // The prefixes keep the names apart: first0 to first49 and second0 to second49 make 100. The
    // loops below then check each name with its own number.
    QCOMPARE(values.size(), 2 * perWriter);
    for (const QString &prefix : {QStringLiteral("first"), QStringLiteral("second")}) {
        for (int i = 0; i < perWriter; ++i) {
            quint32 value = 0;
            QCOMPARE(m_store->getDword(RegistryRoot::LocalMachine, kUpdater, prefix + QString::number(i), &value), 0);
            QCOMPARE(value, quint32(i));
        }
    }
}

void LoomRegTest::manyWritersAtOnceAllLand()
{
    // Writers of one key started together: each waits its turn, none gives up.
    const int writers = 32;
    // The same environment as in run(), which cannot be used here: it returns only when the tool
    // has ended, and so would run the writers one by one.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TANDREL_REGISTRY_DIR"), m_store->directory());
    // QProcess can be neither copied nor moved, hence the pointers. If a check below returns
    // early, the destructors kill the writers that are still running.
    std::vector<std::unique_ptr<QProcess>> processes;
    for (int i = 0; i < writers; ++i) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        // start() does not wait, so the loop goes on to the next writer at once. No /f is needed
        // because every writer adds a name of its own.
        process->start(toolPath(QStringLiteral("loom-reg")),
                       {QStringLiteral("add"), kUpdaterPath, QStringLiteral("/v"), QStringLiteral("writer%1").arg(i),
                        QStringLiteral("/t"), QStringLiteral("REG_QWORD"), QStringLiteral("/d"), QString::number(i)});
        processes.push_back(std::move(process));
    }
    for (int i = 0; i < writers; ++i) {
        QProcess &process = *processes[size_t(i)];
        // The limit is 60 seconds for each writer in turn, not for all of them together.
        QVERIFY2(process.waitForFinished(60000), qPrintable(QStringLiteral("writer %1 did not end").arg(i)));
        // The exit code means something only after a normal exit, so the status is tested first.
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
                 qPrintable(QStringLiteral("writer %1: %2").arg(i).arg(QString::fromUtf8(process.readAllStandardError()))));
    }

    QList<RegistryValue> values;
    QCOMPARE(m_store->enumerateValues(RegistryRoot::LocalMachine, kUpdater, &values), 0);
    // A lost update would show as fewer than 32 values even though every process reported success.
    QCOMPARE(values.size(), writers);
    for (int i = 0; i < writers; ++i) {
        quint64 value = 0;
        QCOMPARE(m_store->getQword(RegistryRoot::LocalMachine, kUpdater, QStringLiteral("writer%1").arg(i), &value), 0);
        QCOMPARE(value, quint64(i));
    }
}

// The class with Q_OBJECT is defined in a .cpp file, so the moc output has to be included at the
// end of that same file.
LOOM_TEST_MAIN(LoomRegTest)
#include "tst_loomreg.moc"
