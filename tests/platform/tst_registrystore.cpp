/*
 * Checks a registry store from the byte layout of its values up to its behaviour when a hive file
 * is damaged, locked or cannot grow. init() gives each test a home and a registry of its own, and
 * the tests work through m_store; many open a second RegistryStore on the same directory to show
 * that the state lives in the store and not in one object. Store calls return an int code, 0 for
 * success, and hand results back through pointers. Tests that need the hive files themselves begin
 * with a macro that skips them where there are none.
 */
#include "platform/filelock.h"
#include "platform/registrystore.h"
#include "platform/registrytext.h"
#include "tests/support/filesizelimit.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"
#include "tests/support/temporaryregistry.h"
#include "tests/support/testfiles.h"
#include "tests/support/testtools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <atomic>
#include <thread>

// addColumn() and QFETCH need both enums known as metatypes, and the macro has to stand outside
// the unnamed namespace, ahead of the first use.
Q_DECLARE_METATYPE(RegistryRoot)
Q_DECLARE_METATYPE(RegistryView)

namespace {

// Four levels deep, so creating it under an empty root also has to create three parents.
const QString kUpdaterKey = QStringLiteral("Software\\Tandrel\\TandrelLoom\\Updater");

} // namespace

// A slot ending in _data fills the rows for the slot of the same name without the ending. Qt Test
// runs init() and cleanup() around each row, so rows do not share a registry.
class RegistryStoreTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void windowsByteLayout();
    void typedRoundTrip_data();
    void typedRoundTrip();
    void typedGetters();
    void createdVersusOpened();
    void caseInsensitiveKeepsSpelling();
    void rootsAndViewsAreSeparate_data();
    void rootsAndViewsAreSeparate();
    void deleteKeyWithSubKeys();
    void deleteValues();
    void enumerationOrder();
    void denyWriteRefusesAndChangesNothing_data();
    void denyWriteRefusesAndChangesNothing();
    void denyWriteMarkCanBeCleared();
    void corruptHiveIsAnErrorAndKept_data();
    void corruptHiveIsAnErrorAndKept();
    void handWrittenHiveIsRead();
    void unreadableHiveIsAnError();
    void deepKeysStayReadable();
    void heldLockTimesOutWithoutWriting();
    void fullDiskKeepsTheHive();
    void lockOfAnotherProcess();
    void threadsWritingOneKeyLoseNothing();
    void namesTheExportCannotCarry_data();
    void namesTheExportCannotCarry();
    void keyPathParsing_data();
    void keyPathParsing();
    void defaultDirectory();

private:
    // Declared before m_registry and therefore destroyed after it, the same order that cleanup()
    // keeps.
    TestFunctionHome m_home;
    TemporaryRegistry m_registry;
    // Not owned here. Valid only between init() and cleanup().
    RegistryStore *m_store = nullptr; // m_registry's store, for short calls
};

void RegistryStoreTest::init()
{
    // If this or the next step fails, Qt Test does not run the test function, so m_store is not
    // used while null.
    QVERIFY(m_home.start());
    QVERIFY(m_registry.start());
    m_store = m_registry.store();
}

void RegistryStoreTest::cleanup()
{
    // Cleared first, since it points into m_registry; the rest is undone in the reverse order of
    // init().
    m_store = nullptr;
    m_registry.stop();
    m_home.stop();
}

void RegistryStoreTest::windowsByteLayout()
{
    // The lengths are spelled out because the literals contain NUL bytes, at which a plain
    // conversion from a C string would stop. Two characters and the terminator, two bytes each,
    // make 6.
    QCOMPARE(registryStringData(QStringLiteral("Ab")), QByteArray("A\0b\0\0\0", 6));
    // An empty string is not empty data: its two-byte terminator is still stored.
    QCOMPARE(registryStringData(QString()), QByteArray("\0\0", 2));
    // U+4E2D as UTF-16LE.
    QCOMPARE(registryStringData(QStringLiteral("\u4e2d")), QByteArray("\x2d\x4e\0\0", 4));
    // Each string has its own terminator and one more ends the list: 4 bytes for "a", 6 for "bc"
    // and 2 for the end make 12.
    QCOMPARE(registryMultiStringData({QStringLiteral("a"), QStringLiteral("bc")}),
             QByteArray("a\0\0\0b\0c\0\0\0\0\0", 12));
    // Numbers are stored with the lowest byte first, so 0x11223344 begins with 0x44.
    QCOMPARE(registryDwordData(0x11223344u), QByteArray("\x44\x33\x22\x11", 4));
    QCOMPARE(registryQwordData(0x1122334455667788ull), QByteArray("\x88\x77\x66\x55\x44\x33\x22\x11", 8));

    QCOMPARE(registryDataToString(QByteArray("A\0b\0\0\0", 6)), QStringLiteral("Ab"));
    QCOMPARE(registryDataToString(QByteArray("A\0b\0", 4)), QStringLiteral("Ab")); // stored without NUL
    QCOMPARE(registryDataToMultiString(QByteArray("a\0\0\0b\0c\0\0\0\0\0", 12)),
             (QStringList{QStringLiteral("a"), QStringLiteral("bc")}));
    quint32 dword = 0;
    // Three bytes are too few for a DWORD and are refused rather than padded.
    QVERIFY(!registryDataToDword(QByteArray("\1\2\3", 3), &dword));
    quint64 qword = 0;
    // Four bytes are not widened to a QWORD either.
    QVERIFY(!registryDataToQword(registryDwordData(5), &qword));
}

void RegistryStoreTest::typedRoundTrip_data()
{
    QTest::addColumn<quint32>("type");
    QTest::addColumn<QByteArray>("data");

    // Quotes, slashes, backslashes and non-ASCII characters in one value show up any escaping that
    // goes wrong on the way to storage and back.
    QTest::newRow("REG_SZ") << quint32(RegistryType::Sz) << registryStringData(QStringLiteral("C:/Apps/\"Tool\"\\中文"));
    QTest::newRow("REG_SZ empty") << quint32(RegistryType::Sz) << registryStringData(QString());
    // Must come back without a terminator being added: the store keeps the bytes it was given, and
    // only the text conversion is lenient.
    QTest::newRow("REG_SZ without its NUL") << quint32(RegistryType::Sz) << QByteArray("A\0", 2);
    QTest::newRow("REG_EXPAND_SZ") << quint32(RegistryType::ExpandSz)
                                   << registryStringData(QStringLiteral("%SystemRoot%\\system32"));
    // Above the largest signed 32-bit number, so a detour through a signed int would show.
    QTest::newRow("REG_DWORD") << quint32(RegistryType::Dword) << registryDwordData(0xfffffffeu);
    // Needs all 64 bits. A JSON number held as a double has 53 bits of precision and would lose
    // the final 1.
    QTest::newRow("REG_QWORD") << quint32(RegistryType::Qword) << registryQwordData(0x8000000000000001ull);
    QTest::newRow("REG_BINARY with NULs") << quint32(RegistryType::Binary) << QByteArray("\0\xff\0\x01", 4);
    QTest::newRow("REG_BINARY empty") << quint32(RegistryType::Binary) << QByteArray();
    QTest::newRow("REG_MULTI_SZ") << quint32(RegistryType::MultiSz)
                                  << registryMultiStringData({QStringLiteral("one"), QStringLiteral("two")});
    // Both the type number and the bytes must survive, although the type has no name here.
    QTest::newRow("unknown type keeps raw bytes") << quint32(0x4242) << QByteArray("\x01\x02\x03", 3);
    // Three bytes are not a whole number of UTF-16 units. Storing them as text would change them,
    // so they have to be carried as raw bytes.
    QTest::newRow("REG_SZ with odd byte count") << quint32(RegistryType::Sz) << QByteArray("A\0b", 3);
}

void RegistryStoreTest::typedRoundTrip()
{
    QFETCH(quint32, type);
    QFETCH(QByteArray, data);

    QCOMPARE(m_store->createKey(RegistryRoot::LocalMachine, kUpdaterKey), int(RegistryError::Success));
    QCOMPARE(m_store->setValue(RegistryRoot::LocalMachine, kUpdaterKey, QStringLiteral("Value"), type, data),
             int(RegistryError::Success));

    // A second store object reads the file afresh.
    RegistryStore reader(m_store->directory());
    quint32 readType = 0;
    // Filled beforehand so that the empty REG_BINARY row proves something: the call has to
    // overwrite the buffer with empty data, not just leave it alone.
    QByteArray readData("sentinel");
    QCOMPARE(reader.queryValue(RegistryRoot::LocalMachine, kUpdaterKey, QStringLiteral("Value"), &readType, &readData),
             int(RegistryError::Success));
    QCOMPARE(readType, type);
    QCOMPARE(readData, data);
}

void RegistryStoreTest::typedGetters()
{
    const RegistryRoot lm = RegistryRoot::LocalMachine;
    QCOMPARE(m_store->createKey(lm, kUpdaterKey), int(RegistryError::Success));
    QCOMPARE(m_store->setString(lm, kUpdaterKey, QStringLiteral("InstallPath"), QStringLiteral("c:/apps/tool")), 0);
    QCOMPARE(m_store->setDword(lm, kUpdaterKey, QStringLiteral("ManifestFileSize"), 1234u), 0);
    // 0x100000000 is one more than 32 bits can hold and would turn into 0 if it were cut down to a
    // DWORD.
    QCOMPARE(m_store->setQword(lm, kUpdaterKey, QStringLiteral("ReleaseId"), 0x100000000ull), 0);
    QCOMPARE(m_store->setValue(lm, kUpdaterKey, QStringLiteral("Expand"), RegistryType::ExpandSz,
                               registryStringData(QStringLiteral("%TEMP%"))),
             0);
    // Writing does not check the size against the type. The two bytes are accepted here and only
    // rejected by getDword() further down.
    QCOMPARE(m_store->setValue(lm, kUpdaterKey, QStringLiteral("ShortDword"), RegistryType::Dword, QByteArray("\1\2", 2)),
             0);

    QString text;
    quint32 dword = 0;
    quint64 qword = 0;
    QCOMPARE(m_store->getString(lm, kUpdaterKey, QStringLiteral("InstallPath"), &text), 0);
    QCOMPARE(text, QStringLiteral("c:/apps/tool"));
    // getString() accepts the expandable type too, but returns the text as stored: %TEMP% is not
    // replaced.
    QCOMPARE(m_store->getString(lm, kUpdaterKey, QStringLiteral("Expand"), &text), 0);
    QCOMPARE(text, QStringLiteral("%TEMP%"));
    QCOMPARE(m_store->getDword(lm, kUpdaterKey, QStringLiteral("ManifestFileSize"), &dword), 0);
    QCOMPARE(dword, 1234u);
    QCOMPARE(m_store->getQword(lm, kUpdaterKey, QStringLiteral("ReleaseId"), &qword), 0);
    QCOMPARE(qword, 0x100000000ull);

    // Wrong type, wrong size, missing value, missing key.
    QCOMPARE(m_store->getString(lm, kUpdaterKey, QStringLiteral("ReleaseId"), &text), int(RegistryError::UnsupportedType));
    // The stored DWORD would fit into a QWORD, yet the getter insists on the exact type.
    QCOMPARE(m_store->getQword(lm, kUpdaterKey, QStringLiteral("ManifestFileSize"), &qword),
             int(RegistryError::UnsupportedType));
    // The type matches and the size does not, which gives InvalidData instead of UnsupportedType.
    QCOMPARE(m_store->getDword(lm, kUpdaterKey, QStringLiteral("ShortDword"), &dword), int(RegistryError::InvalidData));
    // A missing value and a missing key give the same code, so a caller that has to tell them
    // apart needs openKey().
    QCOMPARE(m_store->getDword(lm, kUpdaterKey, QStringLiteral("Missing"), &dword), int(RegistryError::FileNotFound));
    QCOMPARE(m_store->getString(lm, QStringLiteral("Software\\Nowhere"), QStringLiteral("X"), &text),
             int(RegistryError::FileNotFound));
    // Setting a value never creates its key.
    QCOMPARE(m_store->setString(lm, QStringLiteral("Software\\Nowhere"), QStringLiteral("X"), QStringLiteral("y")),
             int(RegistryError::FileNotFound));
    // Confirms that the refused write left no key behind.
    QCOMPARE(m_store->openKey(lm, QStringLiteral("Software\\Nowhere")), int(RegistryError::FileNotFound));
}

void RegistryStoreTest::createdVersusOpened()
{
    bool created = false;
    QCOMPARE(m_store->createKey(RegistryRoot::ClassesRoot, QStringLiteral("TandrelLoom\\shell\\open\\command"), &created),
             0);
    QVERIFY(created);
    // The same call again still succeeds; only the flag tells that nothing was new.
    QCOMPARE(m_store->createKey(RegistryRoot::ClassesRoot, QStringLiteral("TandrelLoom\\shell\\open\\command"), &created),
             0);
    QVERIFY(!created);
    // The parents were created on the way and now only open.
    QCOMPARE(m_store->createKey(RegistryRoot::ClassesRoot, QStringLiteral("TandrelLoom\\shell"), &created), 0);
    QVERIFY(!created);
    // The topmost parent exists as well, although no call named it on its own.
    QCOMPARE(m_store->openKey(RegistryRoot::ClassesRoot, QStringLiteral("TandrelLoom")), 0);
    // A bare root always exists.
    QCOMPARE(m_store->createKey(RegistryRoot::CurrentUser, QString(), &created), 0);
    QVERIFY(!created);
    // The literal stands for a\\b, whose middle component is empty. It is refused, not silently
    // shortened to a\b.
    QCOMPARE(m_store->createKey(RegistryRoot::CurrentUser, QStringLiteral("a\\\\b"), &created),
             int(RegistryError::InvalidParameter));
    // One character more than the 255 that Windows allows in a key name.
    QCOMPARE(m_store->createKey(RegistryRoot::CurrentUser, QString(256, QLatin1Char('k')), &created),
             int(RegistryError::InvalidParameter));
}

void RegistryStoreTest::caseInsensitiveKeepsSpelling()
{
    const RegistryRoot lm = RegistryRoot::LocalMachine;
    QCOMPARE(m_store->createKey(lm, QStringLiteral("Software\\Tandrel\\MyApp")), 0);
    // Starts true and must stay true, because the last component is new even though its parents
    // are found under another spelling.
    bool created = true;
    QCOMPARE(m_store->createKey(lm, QStringLiteral("SOFTWARE\\tandrel\\MYAPP\\Updater"), &created), 0);
    QVERIFY(created);
    QCOMPARE(m_store->setString(lm, QStringLiteral("software\\TANDREL\\myapp\\updater"), QStringLiteral("InstallPath"),
                                QStringLiteral("old")),
             0);
    // Differs from the stored name only in case, so it replaces the data of InstallPath and adds
    // no second value.
    QCOMPARE(m_store->setString(lm, QStringLiteral("Software\\Tandrel\\MyApp\\Updater"), QStringLiteral("INSTALLPATH"),
                                QStringLiteral("new")),
             0);

    QString text;
    QCOMPARE(m_store->getString(lm, QStringLiteral("SoFtWaRe\\TaNdReL\\mYaPp\\uPdAtEr"), QStringLiteral("installpath"), &text),
             0);
    QCOMPARE(text, QStringLiteral("new"));

    QList<RegistryValue> values;
    QCOMPARE(m_store->enumerateValues(lm, QStringLiteral("software\\tandrel\\myapp\\updater"), &values), 0);
    QCOMPARE(values.size(), 1);
    // The first spelling wins: overwriting through INSTALLPATH changed the data but not the name.
    QCOMPARE(values.first().name, QStringLiteral("InstallPath"));

    QList<RegistryKeySnapshot> tree;
    // The tree includes the key it starts from and lists parents before children, in the spelling
    // used at creation and not the one asked for here.
    QCOMPARE(m_store->readKeyTree(lm, QStringLiteral("SOFTWARE"), &tree), 0);
    QStringList paths;
    for (const RegistryKeySnapshot &key : qAsConst(tree))
        paths << key.subKey;
    QCOMPARE(paths, (QStringList{QStringLiteral("Software"), QStringLiteral("Software\\Tandrel"),
                                 QStringLiteral("Software\\Tandrel\\MyApp"),
                                 QStringLiteral("Software\\Tandrel\\MyApp\\Updater")}));
}

void RegistryStoreTest::rootsAndViewsAreSeparate_data()
{
    // Each row writes to one root and view; the test then reads through all nine combinations of
    // three roots and three views.
    QTest::addColumn<RegistryRoot>("root");
    QTest::addColumn<RegistryView>("view");
    QTest::newRow("HKLM 64") << RegistryRoot::LocalMachine << RegistryView::View64;
    QTest::newRow("HKLM 32") << RegistryRoot::LocalMachine << RegistryView::View32;
    QTest::newRow("HKCU 32") << RegistryRoot::CurrentUser << RegistryView::View32;
    QTest::newRow("HKCR default") << RegistryRoot::ClassesRoot << RegistryView::Default;
}

void RegistryStoreTest::rootsAndViewsAreSeparate()
{
    QFETCH(RegistryRoot, root);
    QFETCH(RegistryView, view);

    // The flag for a newly created key is optional, and null is passed where it is of no interest.
    QCOMPARE(m_store->createKey(root, QStringLiteral("Software\\Shared"), nullptr, view), 0);
    QCOMPARE(m_store->setString(root, QStringLiteral("Software\\Shared"), QStringLiteral("Where"), QStringLiteral("here"),
                                view),
             0);

    const bool is32 = view == RegistryView::View32;
    for (RegistryRoot otherRoot : {RegistryRoot::ClassesRoot, RegistryRoot::CurrentUser, RegistryRoot::LocalMachine}) {
        for (RegistryView otherView : {RegistryView::Default, RegistryView::View64, RegistryView::View32}) {
            // Default and View64 are the same place and View32 is another. The row "HKLM 64" is
            // therefore found twice, through LocalMachine with Default and with View64, while
            // "HKLM 32" is found once.
            const bool same = otherRoot == root && (otherView == RegistryView::View32) == is32;
            QString text;
            const int result = m_store->getString(otherRoot, QStringLiteral("Software\\Shared"), QStringLiteral("Where"),
                                                  &text, otherView);
            QCOMPARE(result, same ? int(RegistryError::Success) : int(RegistryError::FileNotFound));
        }
    }
#ifndef Q_OS_WIN
    // Checked only off Windows, where a root and view are kept in a file.
    QVERIFY(QFile::exists(m_store->hiveFilePath(root, view)));
#endif
    // Two views may share a file only if they are meant to share their content, so this has to
    // agree with the lookups above.
    QCOMPARE(m_store->hiveFilePath(root, RegistryView::Default), m_store->hiveFilePath(root, RegistryView::View64));
    QVERIFY(m_store->hiveFilePath(root, RegistryView::View32) != m_store->hiveFilePath(root, RegistryView::View64));
}

void RegistryStoreTest::deleteKeyWithSubKeys()
{
    const RegistryRoot cu = RegistryRoot::CurrentUser;
    QCOMPARE(m_store->createKey(cu, QStringLiteral("Software\\App\\A\\Deep\\Deeper")), 0);
    QCOMPARE(m_store->createKey(cu, QStringLiteral("Software\\App\\B")), 0);
    // Begins with the same text as Software\App but is its sibling. Work below App must not touch
    // it, which a comparison of paths as plain text prefixes could get wrong.
    QCOMPARE(m_store->createKey(cu, QStringLiteral("Software\\Application")), 0);
    QCOMPARE(m_store->setString(cu, QStringLiteral("Software\\App\\A\\Deep"), QStringLiteral("v"), QStringLiteral("x")), 0);

    // Without sub-keys allowed, a key that has them stays.
    QCOMPARE(m_store->deleteKey(cu, QStringLiteral("Software\\App\\A"), RegistryView::Default, false),
             int(RegistryError::AccessDenied));
    // The refusal must come before anything is removed, so the deepest key is the one to look for.
    QCOMPARE(m_store->openKey(cu, QStringLiteral("Software\\App\\A\\Deep\\Deeper")), 0);

    // By default the sub-keys go too, and the key is found in a different case.
    QCOMPARE(m_store->deleteKey(cu, QStringLiteral("software\\app\\a")), 0);
    QCOMPARE(m_store->openKey(cu, QStringLiteral("Software\\App\\A")), int(RegistryError::FileNotFound));
    QCOMPARE(m_store->openKey(cu, QStringLiteral("Software\\App\\A\\Deep\\Deeper")), int(RegistryError::FileNotFound));
    QStringList names;
    QCOMPARE(m_store->enumerateSubKeys(cu, QStringLiteral("Software\\App"), &names), 0);
    // Only direct children are listed, by name and not by path, and Application does not appear
    // among them.
    QCOMPARE(names, QStringList{QStringLiteral("B")});
    QCOMPARE(m_store->openKey(cu, QStringLiteral("Software\\Application")), 0);

    // B has no sub-keys, so it can be deleted even when sub-keys are not allowed.
    QCOMPARE(m_store->deleteKey(cu, QStringLiteral("Software\\App\\B"), RegistryView::Default, false), 0);
    QCOMPARE(m_store->deleteKey(cu, QStringLiteral("Software\\App\\A")), int(RegistryError::FileNotFound));
    // An empty path means the root itself, which can never be deleted.
    QCOMPARE(m_store->deleteKey(cu, QString()), int(RegistryError::AccessDenied));

    // A created-then-deleted key is reported as created again.
    bool created = false;
    QCOMPARE(m_store->createKey(cu, QStringLiteral("Software\\App\\A"), &created), 0);
    QVERIFY(created);
    QList<RegistryValue> values;
    QCOMPARE(m_store->enumerateValues(cu, QStringLiteral("Software\\App\\A"), &values), 0);
    QVERIFY(values.isEmpty());
}

void RegistryStoreTest::deleteValues()
{
    const RegistryRoot lm = RegistryRoot::LocalMachine;
    QCOMPARE(m_store->createKey(lm, kUpdaterKey), 0);
    QCOMPARE(m_store->createKey(lm, kUpdaterKey + QStringLiteral("\\Child")), 0);
    // One call writes several values. The empty name stands for the key's default value, a value
    // like the others.
    QCOMPARE(m_store->setValues(lm, kUpdaterKey,
                                {{QStringLiteral("A"), RegistryType::Sz, registryStringData(QStringLiteral("1"))},
                                 {QString(), RegistryType::Sz, registryStringData(QStringLiteral("default"))},
                                 {QStringLiteral("B"), RegistryType::Dword, registryDwordData(2)}}),
             0);

    QCOMPARE(m_store->deleteValue(lm, kUpdaterKey, QStringLiteral("a")), 0);
    // The value went with the call above, whatever case it was named in, so a second attempt finds
    // nothing.
    QCOMPARE(m_store->deleteValue(lm, kUpdaterKey, QStringLiteral("A")), int(RegistryError::FileNotFound));
    // Null for both outputs turns the query into a plain check that the value exists.
    QCOMPARE(m_store->queryValue(lm, kUpdaterKey, QString(), nullptr, nullptr), 0);

    // Takes the default value along, but leaves the key and its sub-keys in place, as the check on
    // Child shows.
    QCOMPARE(m_store->deleteAllValues(lm, kUpdaterKey), 0);
    QList<RegistryValue> values;
    QCOMPARE(m_store->enumerateValues(lm, kUpdaterKey, &values), 0);
    QVERIFY(values.isEmpty());
    QCOMPARE(m_store->openKey(lm, kUpdaterKey + QStringLiteral("\\Child")), 0);
    QCOMPARE(m_store->deleteAllValues(lm, QStringLiteral("Software\\Missing")), int(RegistryError::FileNotFound));
}

void RegistryStoreTest::enumerationOrder()
{
    if (runningUnderWine())
        QSKIP("Wine lists a key's values by name, Windows and the file-backed store in the order written");
    const RegistryRoot lm = RegistryRoot::LocalMachine;
    // Created out of alphabetical order on purpose: sub-keys have to come back sorted by name,
    // whereas values keep the order in which they were written.
    for (const QString &name : {QStringLiteral("zeta"), QStringLiteral("Alpha"), QStringLiteral("beta")})
        QCOMPARE(m_store->createKey(lm, QStringLiteral("Software\\") + name), 0);
    QCOMPARE(m_store->setString(lm, QStringLiteral("Software"), QStringLiteral("Z"), QStringLiteral("1")), 0);
    QCOMPARE(m_store->setString(lm, QStringLiteral("Software"), QStringLiteral("A"), QStringLiteral("2")), 0);
    // Rewrites Z under another spelling. The value keeps its name and its first place and takes
    // the new data, so two values remain and not three.
    QCOMPARE(m_store->setString(lm, QStringLiteral("Software"), QStringLiteral("z"), QStringLiteral("3")), 0);

    QStringList names;
    QCOMPARE(m_store->enumerateSubKeys(lm, QStringLiteral("Software"), &names), 0);
    QCOMPARE(names, (QStringList{QStringLiteral("Alpha"), QStringLiteral("beta"), QStringLiteral("zeta")}));
    QList<RegistryValue> values;
    QCOMPARE(m_store->enumerateValues(lm, QStringLiteral("Software"), &values), 0);
    QCOMPARE(values.size(), 2);
    QCOMPARE(values.at(0).name, QStringLiteral("Z"));
    QCOMPARE(registryDataToString(values.at(0).data), QStringLiteral("3"));
    QCOMPARE(values.at(1).name, QStringLiteral("A"));
}

void RegistryStoreTest::denyWriteRefusesAndChangesNothing_data()
{
    // The text selects a branch in the test function; a new row needs a branch of the same name
    // there.
    QTest::addColumn<QString>("operation");
    QTest::newRow("create sub-key") << QStringLiteral("createChild");
    QTest::newRow("create existing key for writing") << QStringLiteral("createSelf");
    QTest::newRow("create below a denied parent") << QStringLiteral("createGrandchild");
    QTest::newRow("set value") << QStringLiteral("setValue");
    QTest::newRow("set value below") << QStringLiteral("setValueBelow");
    QTest::newRow("set several values") << QStringLiteral("setValues");
    QTest::newRow("delete value") << QStringLiteral("deleteValue");
    QTest::newRow("delete all values") << QStringLiteral("deleteAllValues");
    QTest::newRow("delete the key") << QStringLiteral("deleteSelf");
    QTest::newRow("delete a key below") << QStringLiteral("deleteChild");
    QTest::newRow("delete a parent") << QStringLiteral("deleteParent");
}

void RegistryStoreTest::denyWriteRefusesAndChangesNothing()
{
    QFETCH(QString, operation);
    const RegistryRoot lm = RegistryRoot::LocalMachine;
    const QString key = QStringLiteral("Software\\Tandrel\\Locked");
    // Everything the operations try to change has to exist before the mark is set, since
    // afterwards even this setup would be refused.
    QCOMPARE(m_store->createKey(lm, key + QStringLiteral("\\Inner")), 0);
    QCOMPARE(m_store->setString(lm, key, QStringLiteral("Kept"), QStringLiteral("before")), 0);
    QCOMPARE(m_store->setString(lm, key + QStringLiteral("\\Inner"), QStringLiteral("Kept"), QStringLiteral("before")), 0);
    QCOMPARE(m_store->setWriteDenied(lm, key, true), 0);
    // A picture of the whole root, so that a change anywhere in it is noticed and not only one in
    // the key under test.
    const QByteArray before = registryImage(*m_store, lm);
    // Guards the comparison further down, which would also hold between two empty images.
    QVERIFY(!before.isEmpty());

    const QByteArray data = registryStringData(QStringLiteral("after"));
    // Not a code the test expects, so a row whose name matches no branch fails instead of passing
    // unnoticed.
    int result = -1;
    // Only Locked carries the mark. The rows on Inner show that it covers the keys below,
    // deleteParent that the marked key cannot be removed by way of its parent, and createSelf that
    // opening an existing key through createKey() counts as writing, although nothing would be
    // new.
    if (operation == QLatin1String("createChild"))
        result = m_store->createKey(lm, key + QStringLiteral("\\New"));
    else if (operation == QLatin1String("createSelf"))
        result = m_store->createKey(lm, key);
    else if (operation == QLatin1String("createGrandchild"))
        result = m_store->createKey(lm, key + QStringLiteral("\\Inner\\New\\Deeper"));
    else if (operation == QLatin1String("setValue"))
        result = m_store->setValue(lm, key, QStringLiteral("Kept"), RegistryType::Sz, data);
    else if (operation == QLatin1String("setValueBelow"))
        result = m_store->setValue(lm, key + QStringLiteral("\\inner"), QStringLiteral("New"), RegistryType::Sz, data);
    else if (operation == QLatin1String("setValues"))
        result = m_store->setValues(lm, key, {{QStringLiteral("New"), RegistryType::Sz, data}});
    else if (operation == QLatin1String("deleteValue"))
        result = m_store->deleteValue(lm, key, QStringLiteral("Kept"));
    else if (operation == QLatin1String("deleteAllValues"))
        result = m_store->deleteAllValues(lm, key + QStringLiteral("\\Inner"));
    else if (operation == QLatin1String("deleteSelf"))
        result = m_store->deleteKey(lm, key);
    else if (operation == QLatin1String("deleteChild"))
        result = m_store->deleteKey(lm, key + QStringLiteral("\\Inner"));
    else if (operation == QLatin1String("deleteParent"))
        result = m_store->deleteKey(lm, QStringLiteral("Software"));
    QCOMPARE(result, int(RegistryError::AccessDenied));
    // A refused call must not leave half of its work behind, such as the first of two new levels
    // in createGrandchild.
    QCOMPARE(registryImage(*m_store, lm), before);

    // Reading stays possible; asking for write access does not.
    QString text;
    QCOMPARE(m_store->getString(lm, key + QStringLiteral("\\Inner"), QStringLiteral("Kept"), &text), 0);
    QCOMPARE(text, QStringLiteral("before"));
    QCOMPARE(m_store->openKey(lm, key + QStringLiteral("\\Inner")), 0);
    // The last argument asks for write access; without it the same key opens.
    QCOMPARE(m_store->openKey(lm, key + QStringLiteral("\\Inner"), true), int(RegistryError::AccessDenied));
    bool denied = false;
    // Reports what applies to the key, not where the mark was set: Inner has none of its own and
    // still counts as denied.
    QCOMPARE(m_store->isWriteDenied(lm, key + QStringLiteral("\\Inner"), &denied), 0);
    QVERIFY(denied);
}

void RegistryStoreTest::denyWriteMarkCanBeCleared()
{
    const RegistryRoot cr = RegistryRoot::ClassesRoot;
    // Denying a missing key creates it.
    QCOMPARE(m_store->setWriteDenied(cr, QStringLiteral("TandrelLoom"), true), 0);
    QCOMPARE(m_store->openKey(cr, QStringLiteral("TandrelLoom")), 0);
    // Siblings and parents stay writable.
    QCOMPARE(m_store->createKey(cr, QStringLiteral(".zBoardPlugin")), 0);
    // The empty path addresses the root itself, which can hold values like other keys.
    QCOMPARE(m_store->setString(cr, QString(), QStringLiteral("RootValue"), QStringLiteral("x")), 0);
    QCOMPARE(m_store->createKey(cr, QStringLiteral("TandrelLoom\\shell")), int(RegistryError::AccessDenied));

    // The mark is in the hive, so another store object sees it.
    RegistryStore other(m_store->directory());
    // The mark is found without regard to case, just like the key.
    QCOMPARE(other.setString(cr, QStringLiteral("tandrelloom"), QStringLiteral("X"), QStringLiteral("y")),
             int(RegistryError::AccessDenied));
    QCOMPARE(other.setWriteDenied(cr, QStringLiteral("TANDRELLOOM"), false), 0);
    // m_store must see at once that another object has cleared the mark, so it cannot rely on a
    // state remembered from its own earlier calls.
    QCOMPARE(m_store->createKey(cr, QStringLiteral("TandrelLoom\\shell")), 0);
    bool denied = true;
    QCOMPARE(m_store->isWriteDenied(cr, QStringLiteral("TandrelLoom\\shell"), &denied), 0);
    QVERIFY(!denied);
    // Clearing does not create a missing key, unlike setting the mark.
    QCOMPARE(m_store->setWriteDenied(cr, QStringLiteral("Missing"), false), int(RegistryError::FileNotFound));
}

void RegistryStoreTest::corruptHiveIsAnErrorAndKept_data()
{
    QTest::addColumn<QByteArray>("content");
    // A file of no bytes counts as damaged and not as a new, empty store; otherwise lost content
    // would look like a registry that never had any.
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("not JSON") << QByteArray("garbage\x01\x02");
    // A valid beginning shared by most rows, so that each of them is wrong in just one respect.
    const QByteArray head("{\"format\":\"loom-registry-hive\",\"version\":1,\"keys\":[");
    QTest::newRow("truncated") << head + "{\"path\":\"\",";
    QTest::newRow("wrong format tag") << QByteArray("{\"format\":\"other\",\"version\":1,\"keys\":[{\"path\":\"\",\"values\":[]}]}");
    // Well-formed JSON, but even an empty hive has to list its root, the key with the empty path.
    QTest::newRow("no keys") << head + "]}";
    // Value data is written as hexadecimal digits, and z is not one.
    QTest::newRow("bad value data") << head + "{\"path\":\"\",\"values\":[{\"name\":\"a\",\"type\":1,\"data\":\"zz\"}]}]}";
    QTest::newRow("negative value type") << head + "{\"path\":\"\",\"values\":[{\"name\":\"a\",\"type\":-1,\"data\":\"\"}]}]}";
    // After C++ and JSON escaping the path reads A\B, and no entry for A comes before it.
    QTest::newRow("key before its parent")
        << head + "{\"path\":\"\",\"values\":[]},{\"path\":\"A\\\\B\",\"values\":[]}]}";
    // Key names ignore case, so A and a would be two entries for the same key.
    QTest::newRow("keys differing only in case")
        << head + "{\"path\":\"\",\"values\":[]},{\"path\":\"A\",\"values\":[]},{\"path\":\"a\",\"values\":[]}]}";
}

void RegistryStoreTest::corruptHiveIsAnErrorAndKept()
{
    LOOM_SKIP_WITHOUT_HIVE_FILES();
    QFETCH(QByteArray, content);
    const RegistryRoot lm = RegistryRoot::LocalMachine;
    // A healthy neighbour hive keeps working.
    QCOMPARE(m_store->createKey(RegistryRoot::CurrentUser, QStringLiteral("Software")), 0);
    const QString path = m_store->hiveFilePath(lm);
    QVERIFY(writeFile(path, content));

    // An expected message covers one occurrence and has to be announced before the call that logs
    // it, hence the repetition. Qt Test also fails the test if the message does not come, so each
    // operation is shown to report the damage.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("\\[Registry\\] Hive file is corrupt")));
    QCOMPARE(m_store->openKey(lm, QString()), int(RegistryError::InvalidData));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("\\[Registry\\] Hive file is corrupt")));
    // Writing must fail as well. Starting over with a fresh hive would destroy whatever could
    // still be recovered from the file.
    QCOMPARE(m_store->createKey(lm, QStringLiteral("Software\\New")), int(RegistryError::InvalidData));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("\\[Registry\\] Hive file is corrupt")));
    QCOMPARE(m_store->setWriteDenied(lm, QStringLiteral("Software"), true), int(RegistryError::InvalidData));
    QList<RegistryValue> values;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("\\[Registry\\] Hive file is corrupt")));
    QCOMPARE(m_store->enumerateValues(lm, QString(), &values), int(RegistryError::InvalidData));

    // Byte for byte the same after two reads and two attempts to write.
    QCOMPARE(readFile(path), content);
    // Each root has a hive of its own, so damage to one does not spread to the others.
    QCOMPARE(m_store->openKey(RegistryRoot::CurrentUser, QStringLiteral("Software")), 0);
}

void RegistryStoreTest::handWrittenHiveIsRead()
{
    LOOM_SKIP_WITHOUT_HIVE_FILES();
    // The counterpart of the corrupt rows: the same shape, well formed.
    QVERIFY(QDir().mkpath(m_store->directory()));
    // Three keys, each after its parent: the root, A, and A\B with a write mark and one value.
    QVERIFY(writeFile(m_store->hiveFilePath(RegistryRoot::LocalMachine),
                      "{\"format\":\"loom-registry-hive\",\"version\":1,\"keys\":["
                      "{\"path\":\"\",\"values\":[]},{\"path\":\"A\",\"values\":[]},"
                      "{\"path\":\"A\\\\B\",\"denyWrite\":true,\"values\":[{\"name\":\"x\",\"type\":4,\"data\":\"2a000000\"}]}]}"));
    quint32 value = 0;
    QCOMPARE(m_store->getDword(RegistryRoot::LocalMachine, QStringLiteral("a\\b"), QStringLiteral("X"), &value), 0);
    // The data 2a000000 stands for the bytes 2a 00 00 00. With the lowest byte first that is 0x2a,
    // which is 42.
    QCOMPARE(value, 42u);
    // The mark read from the file has the same effect as one set through setWriteDenied().
    QCOMPARE(m_store->setDword(RegistryRoot::LocalMachine, QStringLiteral("A\\B"), QStringLiteral("x"), 1),
             int(RegistryError::AccessDenied));
    // The mark on A\B reaches neither its parent nor its siblings, so A can still get a new key.
    QCOMPARE(m_store->createKey(RegistryRoot::LocalMachine, QStringLiteral("A\\C")), 0);
}

void RegistryStoreTest::deepKeysStayReadable()
{
    // Windows allows 512 levels; the hive must still load at that depth.
    QStringList parts;
    for (int i = 0; i < 512; ++i)
        parts << QStringLiteral("k%1").arg(i);
    // The names run from k0 to k511, which makes exactly 512 levels.
    const QString deepest = parts.join(QLatin1Char('\\'));
    QCOMPARE(m_store->createKey(RegistryRoot::CurrentUser, deepest), 0);
    QCOMPARE(m_store->setString(RegistryRoot::CurrentUser, deepest, QStringLiteral("v"), QStringLiteral("deep")), 0);
    // Level 513 is refused when it is created, so that no hive is written that could not be loaded
    // again.
    QCOMPARE(m_store->createKey(RegistryRoot::CurrentUser, deepest + QStringLiteral("\\tooDeep")),
             int(RegistryError::InvalidParameter));
    // A new object has to load the stored keys itself, which is the step that the depth might
    // break.
    RegistryStore reader(m_store->directory());
    QString text;
    QCOMPARE(reader.getString(RegistryRoot::CurrentUser, deepest, QStringLiteral("v"), &text), 0);
    QCOMPARE(text, QStringLiteral("deep"));
}

void RegistryStoreTest::unreadableHiveIsAnError()
{
    LOOM_SKIP_WITHOUT_HIVE_FILES();
    const QString path = m_store->hiveFilePath(RegistryRoot::CurrentUser);
    QVERIFY(QDir().mkpath(path)); // a directory where the file belongs
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("\\[Registry\\] Hive file cannot be read")));
    // The code differs from the InvalidData of a damaged hive: here no content could be read at
    // all, so nothing can be said about it.
    QCOMPARE(m_store->openKey(RegistryRoot::CurrentUser, QString()), int(RegistryError::CantRead));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("\\[Registry\\] Hive file cannot be read")));
    QCOMPARE(m_store->createKey(RegistryRoot::CurrentUser, QStringLiteral("Software")), int(RegistryError::CantRead));
    // The attempt to create a key must not have replaced the directory by a file.
    QVERIFY(QFileInfo(path).isDir());
}

void RegistryStoreTest::heldLockTimesOutWithoutWriting()
{
    LOOM_SKIP_WITHOUT_HIVE_FILES();
    RegistryStoreLimits limits;
    // Short, because the test has to sit through the whole timeout once.
    limits.lockTimeoutMs = 200;
    RegistryStore store(m_store->directory(), limits);
    // Taken without competition, this call also writes the hive whose content is compared later.
    QCOMPARE(store.createKey(RegistryRoot::LocalMachine, QStringLiteral("Software")), 0);
    const QString path = store.hiveFilePath(RegistryRoot::LocalMachine);
    const QByteArray before = readFile(path);

    // A lock of its own, as another writer of this process would hold it.
    FileLock other(path + QStringLiteral(".lock"));
    // With a timeout of 0 the lock is either free at once or the call fails; 0 as the result means
    // that it is now held.
    QCOMPARE(other.lock(0), 0);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("\\[Registry\\] Store lock not acquired")));
    QCOMPARE(store.createKey(RegistryRoot::LocalMachine, QStringLiteral("Software\\Blocked")),
             int(RegistryError::LockViolation));
    // The lock comes before any writing, so a timeout leaves the file as it was.
    QCOMPARE(readFile(path), before);
    other.unlock();
    // The same object succeeds once the lock is free: a timeout is not remembered.
    QCOMPARE(store.createKey(RegistryRoot::LocalMachine, QStringLiteral("Software\\Blocked")), 0);
}

// The disk fills while a change is written: the change fails, and the hive
// stays as it was (it once was replaced by an empty file, after which every
// later read failed).
void RegistryStoreTest::fullDiskKeepsTheHive()
{
    LOOM_SKIP_WITHOUT_HIVE_FILES();
    // 8 KiB: room for the small hive, not for the grown one, which still fits
    // a write buffer (so a buffered write would fail only when flushed).
    LOOM_RUN_WITH_FILE_SIZE_LIMIT(16);
    // Written under the limit as well, which shows that a small hive still gets through and that
    // only growth makes the later write fail.
    QCOMPARE(m_store->createKey(RegistryRoot::LocalMachine, kUpdaterKey), int(RegistryError::Success));
    QCOMPARE(m_store->setString(RegistryRoot::LocalMachine, kUpdaterKey, QStringLiteral("UpdateState"),
                                QStringLiteral("Complete")),
             int(RegistryError::Success));
    const QString hive = m_store->hiveFilePath(RegistryRoot::LocalMachine, RegistryView::Default);
    const QByteArray before = readFile(hive);
    // 8192 bytes is the limit set above, 16 units of 512. The hive has to start below it, or the
    // large value would not be what goes beyond it.
    QVERIFY2(!before.isEmpty() && before.size() < 8192, qPrintable(hive));

    const QByteArray large(5000, 'x'); // 10 000 hexadecimal digits in the hive
    // Only failure is required and not a particular code. The value alone takes 10 000 characters,
    // more than the 8192 bytes a file may have.
    QVERIFY(m_store->setValue(RegistryRoot::LocalMachine, kUpdaterKey, QStringLiteral("Big"), RegistryType::Binary,
                              large)
            != RegistryError::Success);
    QCOMPARE(readFile(hive), before);
    QString state;
    // Read through a new object, so the answer has to come from the file and not from anything
    // m_store may still hold.
    QCOMPARE(RegistryStore(m_store->directory())
                 .getString(RegistryRoot::LocalMachine, kUpdaterKey, QStringLiteral("UpdateState"), &state),
             int(RegistryError::Success));
    QCOMPARE(state, QStringLiteral("Complete"));
    // Nothing of the failed attempt is left beside the hive.
    const QString hiveName = QFileInfo(hive).fileName();
    // Hidden files are included, so a leftover temporary file beginning with a dot would be
    // noticed too. The lock file is expected to stay.
    QCOMPARE(QDir(m_store->directory()).entryList(QDir::Files | QDir::Hidden),
             (QStringList{hiveName, hiveName + QStringLiteral(".lock")}));
}

void RegistryStoreTest::lockOfAnotherProcess()
{
    LOOM_SKIP_WITHOUT_HIVE_FILES();
    // The holder must lock the very file that the store uses for this root, the hive's path with
    // .lock added.
    const QString lockPath = m_store->hiveFilePath(RegistryRoot::LocalMachine) + QStringLiteral(".lock");
    // Nothing has been written yet, so the directory for the lock file has to be made before the
    // holder starts.
    QVERIFY(QDir().mkpath(m_store->directory()));
    QProcess holder;
    holder.start(toolPath(QStringLiteral("lockholder")), {lockPath});
    QVERIFY2(holder.waitForStarted(10000), qPrintable(holder.errorString()));
    QVERIFY(holder.waitForReadyRead(10000));
    // The holder prints this once it has the lock. Without waiting for the line, the store might
    // get there first and the timeout below would not happen.
    QCOMPARE(holder.readLine().trimmed(), QByteArray("locked"));

    // A live holder keeps its lock, however long the writer waits.
    RegistryStoreLimits shortWait;
    shortWait.lockTimeoutMs = 300;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("\\[Registry\\] Store lock not acquired")));
    QCOMPARE(RegistryStore(m_store->directory(), shortWait).createKey(RegistryRoot::LocalMachine, QStringLiteral("Early")),
             int(RegistryError::LockViolation));
    // The refused key does not exist, and the lookup itself works while the other process still
    // holds the lock: reading does not wait for it.
    QCOMPARE(m_store->openKey(RegistryRoot::LocalMachine, QStringLiteral("Early")), int(RegistryError::FileNotFound));

    // A writer already waiting gets the lock as soon as the holder dies, here by SIGKILL.
    RegistryStoreLimits longWait;
    // Far longer than the test needs, so it is the holder's death that ends the wait and not the
    // timeout.
    longWait.lockTimeoutMs = 20000;
    // Stays at -1 until the writer's call has returned.
    std::atomic<int> waited{-1};
    std::thread writer([&] {
        waited = RegistryStore(m_store->directory(), longWait).createKey(RegistryRoot::LocalMachine, QStringLiteral("Waited"));
    });
    // Gives the thread time to reach the lock; that the value is still -1 then means the writer
    // has not come through.
    QThread::msleep(200);
    QCOMPARE(waited.load(), -1);
    holder.kill();
    QVERIFY(holder.waitForFinished(10000));
    // The result is read only after the join, when the thread has certainly stored it.
    writer.join();
    QCOMPARE(waited.load(), 0);
    QCOMPARE(m_store->openKey(RegistryRoot::LocalMachine, QStringLiteral("Waited")), 0);
}

void RegistryStoreTest::threadsWritingOneKeyLoseNothing()
{
    const RegistryRoot lm = RegistryRoot::LocalMachine;
    QCOMPARE(m_store->createKey(lm, kUpdaterKey), 0);
    const int perThread = 40;
    std::atomic<int> failures{0};
    // Each thread opens a store of its own, so the two share nothing but the storage and its lock.
    const auto writer = [&](const QString &prefix) {
        RegistryStore store(m_store->directory());
        for (int i = 0; i < perThread; ++i) {
            // A failed QCOMPARE would only return from this lambda, on a thread that Qt Test does
            // not expect, so failures are counted and checked after the join.
            if (store.setDword(lm, kUpdaterKey, prefix + QString::number(i), quint32(i)) != 0)
                ++failures;
        }
    };
    std::thread first(writer, QStringLiteral("first"));
    std::thread second(writer, QStringLiteral("second"));
    first.join();
    second.join();
    QCOMPARE(failures.load(), 0);
    QList<RegistryValue> values;
    QCOMPARE(m_store->enumerateValues(lm, kUpdaterKey, &values), 0);
    // Two prefixes with 40 numbers each give 80 different names. If a writer worked from content
    // read before the other's last change, it would write that change away and the count would
    // fall short.
    QCOMPARE(values.size(), 2 * perThread);
}

// Such key names once made an export that, read back, created keys that were
// never exported. New ones are refused; ones already stored are not exported.
void RegistryStoreTest::namesTheExportCannotCarry_data()
{
    // Each name contains a character that would end or break the bracketed line on which a key
    // stands in the export.
    QTest::addColumn<QString>("keyName");
    // After the line feed the rest of the name looks like the header of another key, so reading
    // the export back would create that key as well.
    QTest::newRow("line feed") << QStringLiteral("Tool\n[HKEY_LOCAL_MACHINE\\Software\\Evil");
    QTest::newRow("carriage return") << QStringLiteral("Tool\rX");
    QTest::newRow("closing bracket") << QStringLiteral("Tool]X");
}

void RegistryStoreTest::namesTheExportCannotCarry()
{
    QFETCH(QString, keyName);
    const QString subKey = QStringLiteral("Software\\") + keyName;
    QCOMPARE(m_store->createKey(RegistryRoot::LocalMachine, subKey), int(RegistryError::InvalidParameter));
    // The name is checked before anything is created, so not even the valid parent Software is
    // left behind.
    QCOMPARE(m_store->openKey(RegistryRoot::LocalMachine, QStringLiteral("Software")), int(RegistryError::FileNotFound));

    RegistryKeySnapshot good;
    good.root = RegistryRoot::LocalMachine;
    good.subKey = QStringLiteral("Software\\Fine (1)");
    // A bracket in a value's name and a line feed in its data are both allowed; the restriction is
    // on key names and, for line breaks, on value names.
    good.values.append(RegistryValue{QStringLiteral("Name ] with bracket"), RegistryType::Sz,
                                     registryStringData(QStringLiteral("a\nb"))});
    // An empty result means that everything can be exported.
    QCOMPARE(registryUnexportableName({good}), QString());
    RegistryKeySnapshot stored = good;
    // Built by hand, since createKey() refuses such a name; it stands for a key that was stored
    // earlier.
    stored.subKey = subKey;
    // The result names the offending key with its root, even though a good key precedes it in the
    // list.
    QCOMPARE(registryUnexportableName({good, stored}), QStringLiteral("HKEY_LOCAL_MACHINE\\") + subKey);
    RegistryKeySnapshot badValue = good;
    // For a value the result is the key's path followed by the value's name, here with its line
    // feed intact.
    badValue.values.append(RegistryValue{QStringLiteral("Line\nBreak"), RegistryType::Sz, registryStringData(QString())});
    QCOMPARE(registryUnexportableName({badValue}),
             QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Fine (1)\\Line\nBreak"));
}

void RegistryStoreTest::keyPathParsing_data()
{
    // In rows that are not valid, root and subKey are only fillers, because the test returns
    // before it looks at them.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<RegistryRoot>("root");
    QTest::addColumn<QString>("subKey");

    QTest::newRow("full root name") << QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Tandrel\\X\\Updater") << true
                                    << RegistryRoot::LocalMachine << QStringLiteral("Software\\Tandrel\\X\\Updater");
    QTest::newRow("short root") << QStringLiteral("HKLM\\Software") << true << RegistryRoot::LocalMachine
                                << QStringLiteral("Software");
    QTest::newRow("lower-case short root") << QStringLiteral("hkcu\\Software\\A") << true << RegistryRoot::CurrentUser
                                           << QStringLiteral("Software\\A");
    QTest::newRow("classes root with dot key") << QStringLiteral("HKEY_CLASSES_ROOT\\.zBoardPlugin\\shell\\open\\command")
                                               << true << RegistryRoot::ClassesRoot
                                               << QStringLiteral(".zBoardPlugin\\shell\\open\\command");
    QTest::newRow("bare root") << QStringLiteral("HKCR") << true << RegistryRoot::ClassesRoot << QString();
    // A single backslash at the end is dropped, whereas the empty component in the middle further
    // down makes the whole path invalid.
    QTest::newRow("trailing backslash") << QStringLiteral("HKLM\\Software\\") << true << RegistryRoot::LocalMachine
                                        << QStringLiteral("Software");
    // Only the backslash separates levels, so this is one key named a/b and not two.
    QTest::newRow("forward slash is part of a name") << QStringLiteral("HKCU\\a/b") << true << RegistryRoot::CurrentUser
                                                     << QStringLiteral("a/b");
    // A well-known root of Windows, but not one of the three that the store has.
    QTest::newRow("unknown root") << QStringLiteral("HKEY_USERS\\x") << false << RegistryRoot::LocalMachine << QString();
    QTest::newRow("no root") << QStringLiteral("Software\\X") << false << RegistryRoot::LocalMachine << QString();
    QTest::newRow("empty component") << QStringLiteral("HKLM\\a\\\\b") << false << RegistryRoot::LocalMachine << QString();
    QTest::newRow("empty") << QString() << false << RegistryRoot::LocalMachine << QString();
}

void RegistryStoreTest::keyPathParsing()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(RegistryRoot, root);
    QFETCH(QString, subKey);

    RegistryRoot parsedRoot = RegistryRoot::ClassesRoot;
    // No row expects this text, so a valid row passes only if the parser writes the sub-key, even
    // when that is empty as for the bare root.
    QString parsedSubKey = QStringLiteral("unchanged");
    QCOMPARE(parseRegistryKeyPath(text, &parsedRoot, &parsedSubKey), valid);
    if (!valid)
        return;
    QCOMPARE(parsedRoot, root);
    QCOMPARE(parsedSubKey, subKey);
    // The way back gives one standard form: hkcu\Software\A returns with the root's proper name, a
    // trailing backslash is gone, and a bare root gets none.
    QCOMPARE(registryKeyPathText(parsedRoot, parsedSubKey),
             subKey.isEmpty() ? registryRootName(root) : registryRootName(root) + QLatin1Char('\\') + subKey);
}

void RegistryStoreTest::defaultDirectory()
{
    const QByteArray saved = qgetenv("TANDREL_REGISTRY_DIR");
    // The variable has to be set at this point; otherwise the first comparison would say nothing
    // about where the directory came from.
    QVERIFY(!saved.isEmpty());
    QCOMPARE(RegistryStore().directory(), QString::fromLocal8Bit(saved));
    qunsetenv("TANDREL_REGISTRY_DIR");
    const QString fallback = RegistryStore().directory();
    // Put back before the checks, because a failing one returns from the function and would leave
    // the variable unset for whatever runs next.
    qputenv("TANDREL_REGISTRY_DIR", saved);
#ifdef Q_OS_WIN
    QVERIFY(fallback.isEmpty()); // the machine's own registry
#else
    // Without the variable the store falls back to a fixed place below the user's data directory.
    QCOMPARE(fallback, QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                           + QStringLiteral("/Norwick/registry"));
#endif
}

LOOM_TEST_MAIN(RegistryStoreTest)
#include "tst_registrystore.moc"
