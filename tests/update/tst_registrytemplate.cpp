/*
 * Feeds registry template text to parseRegistryText, registryTemplateText and applyRegistryText
 * and compares the outcome with flat lists of strings. The parsing tests work on text alone, and
 * describe() turns their result into lines. The apply tests prepare keys through a RegistryStore
 * of their own, take a snapshot with treeOf(), apply a text and compare the tree again. init() has
 * to come before any store is opened, because it puts a new TemporaryHome in place for it. Errors
 * are compared as whole messages, so rewording one in the code under test breaks a test here.
 */
#include "platform/filelock.h"
#include "platform/registrystore.h"
#include "update/registrytemplate.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/temporaryregistry.h"
#include "tests/support/testmain.h"
#include "tests/support/testtools.h"

#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

Q_DECLARE_METATYPE(RegistryTemplate)

namespace {

const QString kHeader = QStringLiteral("Windows Registry Editor Version 5.00");

// "root|subKey" per key and "root|subKey|name=data" per value, for comparing templates.
QStringList describe(const RegistryTemplate &t)
{
    // Keys come first and values after them, so an expected list must follow that order even where
    // the text mixes the two.
    QStringList lines;
    for (const RegistryTemplateKey &key : t.keys)
        lines << QStringLiteral("%1|%2").arg(int(key.root)).arg(key.subKey);
    // The three strings go into one arg() call, which fills all places in a single pass. Data that
    // itself holds "%1", as shell commands do, is therefore not taken for a place to fill.
    for (const RegistryTemplateValue &value : t.values)
        lines << QStringLiteral("%1|%2|%3=%4").arg(int(value.root)).arg(value.subKey, value.name, value.data);
    return lines;
}

// Every key and value of one root, as "key|name|type|hex" lines, to show a tree is unchanged.
QStringList treeOf(const RegistryStore &store, RegistryRoot root)
{
    // The empty sub key starts the walk at the root itself. A failed read yields a marker line,
    // which cannot be mistaken for an empty tree.
    QList<RegistryKeySnapshot> keys;
    if (store.readKeyTree(root, QString(), &keys) != RegistryError::Success)
        return {QStringLiteral("<unreadable>")};
    QStringList lines;
    for (const RegistryKeySnapshot &key : qAsConst(keys)) {
        // The key gets a line of its own even when it holds no values, so an empty key left behind
        // by a rollback shows up as a difference.
        lines << key.subKey;
        // Type and raw bytes are both part of the line: a DWORD turned into a string, or bytes
        // lost after an embedded NUL, would not show in a comparison of text alone.
        for (const RegistryValue &value : key.values)
            lines << QStringLiteral("%1|%2|%3|%4").arg(key.subKey, value.name).arg(value.type).arg(
                         QString::fromLatin1(value.data.toHex()));
    }
    return lines;
}

} // namespace

class RegistryTemplateTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void parsing_data();
    void parsing();
    void producedTextReadsBack();
    void applyWritesStringsAndReportsNothingCreatedTwice();
    void failedWriteRestoresEverything();
    void mismatchOnReadBackRollsBack();
    void failingRollbackListsWhatStayed();

private:
    std::unique_ptr<TemporaryHome> m_home; // a fresh home and registry store per function
};

void RegistryTemplateTest::init()
{
    // Qt Test calls init() before each data row as well as each plain function, so rows cannot see
    // one another's registry. A failed check here keeps the test function from running.
    m_home = std::make_unique<TemporaryHome>();
    QVERIFY(m_home->isValid());
}

void RegistryTemplateTest::cleanup()
{
    // Destroys the old home now. Left to the assignment in init(), the next home would be
    // constructed while the old one still existed.
    m_home.reset();
}

void RegistryTemplateTest::parsing_data()
{
    // An empty error column means that parsing must succeed, and only then is the parsed column
    // compared. Rows that expect an error leave parsed empty.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("parsed");

    const QString h = kHeader + QLatin1Char('\n');
    QTest::newRow("lone default value") << h + QStringLiteral("[HKEY_CLASSES_ROOT\\TandrelLoom]\n@=\"URL:x\"\n")
                                        << QString()
                                        << QStringList{QStringLiteral("0|TandrelLoom"), QStringLiteral("0|TandrelLoom|=URL:x")};
    // Line 4 of the split: the empty lines and the CR LF pairs do not count.
    QTest::newRow("value before any key")
        << QStringLiteral("\r\n") + kHeader + QStringLiteral("\r\n\r\n; comment\r\n\r\n  \r\n\"A\"=\"1\"\r\n")
        << QStringLiteral("注册表模板第 4 行的值没有所属键。") << QStringList();
    // Data must be a quoted string. The parser looks for the opening quote, finds the d of dword
    // and reports the whole line, so other .reg data types are refused rather than skipped.
    QTest::newRow("dword value") << h + QStringLiteral("[HKEY_CURRENT_USER\\Software\\X]\n\"Size\"=dword:0000002a\n")
                                 << QStringLiteral("注册表字符串缺少起始引号：\"Size\"=dword:0000002a") << QStringList();
    // The empty line between key and value is not counted: header 1, key 2, value 3.
    QTest::newRow("missing equals sign") << h + QStringLiteral("[HKEY_CURRENT_USER\\X]\n\n\"Name\" \"v\"\n")
                                         << QStringLiteral("注册表模板第 3 行缺少等号。") << QStringList();
    // After the closing quote only blanks may follow, so the x is refused. The next row shows that
    // spaces and a tab there, and an indent before the name, are accepted.
    QTest::newRow("trailing data") << h + QStringLiteral("[HKEY_CURRENT_USER\\X]\n\"Name\"=\"v\" x\n")
                                   << QStringLiteral("注册表模板第 3 行包含不支持的数据。") << QStringList();
    QTest::newRow("blanks after the data are fine")
        << h + QStringLiteral("[HKEY_CURRENT_USER\\X]\n  \"Name\"=\"v\"  \t\n") << QString()
        << QStringList{QStringLiteral("1|X"), QStringLiteral("1|X|Name=v")};
    // The message names the root only, without the sub key. The accepted rows use the full names
    // of the classes, current user and local machine roots, which describe() prints as 0, 1 and 2.
    QTest::newRow("unsupported root") << h + QStringLiteral("[HKEY_USERS\\S-1-5-18]\n@=\"x\"\n")
                                      << QStringLiteral("注册表模板包含不支持的根键：HKEY_USERS") << QStringList();
    QTest::newRow("short root name") << h + QStringLiteral("[HKLM\\Software]\n@=\"x\"\n")
                                     << QStringLiteral("注册表模板包含不支持的根键：HKLM") << QStringList();
    // Root names are matched by exact letter case, while sub keys that differ only in case count
    // as the same key (see the last row).
    QTest::newRow("root in other letter case") << h + QStringLiteral("[hkey_local_machine]\n@=\"x\"\n")
                                               << QStringLiteral("注册表模板包含不支持的根键：hkey_local_machine")
                                               << QStringList();
    QTest::newRow("missing closing quote") << h + QStringLiteral("[HKEY_CURRENT_USER\\X]\n\"Name\"=\"open\n")
                                           << QStringLiteral("注册表字符串缺少结束引号：\"Name\"=\"open")
                                           << QStringList();
    // The backslash is the last character of the line, so there is nothing for it to escape. The
    // parser must stop there and report the missing closing quote instead of reading past the end.
    QTest::newRow("escape at the very end") << h + QStringLiteral("[HKEY_CURRENT_USER\\X]\n@=\"a\\\n")
                                            << QStringLiteral("注册表字符串缺少结束引号：@=\"a\\") << QStringList();
    QTest::newRow("escapes") << h + QStringLiteral("[HKEY_CURRENT_USER\\X]\n\"N\\\"q\"=\"a\\nb\\rc\\td\\\\e\\\"f\\zg\"\n")
                             << QString()
                             << QStringList{QStringLiteral("1|X"),
                                            QStringLiteral("1|X|N\"q=a\nb\rc\td\\e\"fzg")};
    // The default value is written as @ and has an empty name. This label, quoted, must not be
    // turned into it.
    QTest::newRow("(默认) is a plain name") << h + QStringLiteral("[HKEY_CURRENT_USER\\X]\n\"(默认)\"=\"v\"\n") << QString()
                                          << QStringList{QStringLiteral("1|X"), QStringLiteral("1|X|(默认)=v")};
    // A text with keys but no values is an error, so a template cannot be used just to create
    // keys.
    QTest::newRow("keys but no values") << h + QStringLiteral("[HKEY_CURRENT_USER\\X]\n[HKEY_CURRENT_USER\\Y]\n")
                                        << QStringLiteral("注册表模板没有可导入的键和值。") << QStringList();
    QTest::newRow("no header") << QStringLiteral("REGEDIT4\n[HKEY_CURRENT_USER\\X]\n@=\"v\"\n")
                               << QStringLiteral("注册表模板头不是 Windows Registry Editor Version 5.00。")
                               << QStringList();
    QTest::newRow("header in other letter case")
        << QStringLiteral("windows registry editor version 5.00\n[HKEY_CURRENT_USER\\X]\n@=\"v\"\n")
        << QStringLiteral("注册表模板头不是 Windows Registry Editor Version 5.00。") << QStringList();
    // App and APP are one key, listed under its first spelling, yet the second value keeps the
    // spelling it was written with. A root without a sub key is valid and gives the empty sub key
    // in "2|".
    QTest::newRow("keys listed once, values in text order")
        << h + QStringLiteral("[HKEY_CLASSES_ROOT\\App]\n@=\"1\"\n[HKEY_CLASSES_ROOT\\APP]\n\"URL Protocol\"=\"\"\n"
                              "[HKEY_LOCAL_MACHINE]\n\"Top\"=\"2\"\n")
        << QString()
        << QStringList{QStringLiteral("0|App"), QStringLiteral("2|"), QStringLiteral("0|App|=1"),
                       QStringLiteral("0|APP|URL Protocol="), QStringLiteral("2||Top=2")};
}

void RegistryTemplateTest::parsing()
{
    QFETCH(QString, text);
    QFETCH(QString, error);
    QFETCH(QStringList, parsed);

    RegistryTemplate result;
    QString message;
    // The return value and the message must agree: success leaves the message empty, which the
    // next comparison checks as well.
    QCOMPARE(parseRegistryText(text, &result, &message), error.isEmpty());
    QCOMPARE(message, error);
    if (error.isEmpty())
        QCOMPARE(describe(result), parsed);
}

void RegistryTemplateTest::producedTextReadsBack()
{
    // Unescaped, the third value would break up into lines of its own, among them a key line and a
    // "Run" value, and would so write outside its key. The second value covers a quote and a
    // backslash in a name, and empty data.
    const QList<RegistryTemplateValue> values = {
        {RegistryRoot::ClassesRoot, QStringLiteral("TandrelLoom\\shell\\open\\command"), QString(),
         QStringLiteral("\"C:\\Program Files\\Tandrel Loom.exe\" \"%1\"")},
        {RegistryRoot::LocalMachine, QStringLiteral("Software\\X"), QStringLiteral("Quote\"d \\ name"), QString()},
        // A path or a manifest's version may hold a line break; the text must still read back.
        {RegistryRoot::LocalMachine, QStringLiteral("Software\\X"), QStringLiteral("DisplayVersion"),
         QStringLiteral("1.0\n[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n\"Run\"=\"x\"\rtail\ttab")},
    };
    // The exact layout is fixed only for the beginning: header, empty line, key, value. The rest
    // is checked by reading the text back.
    const QString text = registryTemplateText(values);
    QVERIFY(text.startsWith(kHeader + QStringLiteral("\n\n[HKEY_CLASSES_ROOT\\TandrelLoom\\shell\\open\\command]\n"
                                                     "@=\"\\\"C:\\\\Program Files\\\\Tandrel Loom.exe\\\" \\\"%1\\\"\"\n")));
    RegistryTemplate parsed;
    QString error;
    QVERIFY2(parseRegistryText(text, &parsed, &error), qPrintable(error));
    // Had a line break in the data started a new entry, there would be more than three values
    // here. The two keys are the command key and Software\X, which two of the values share.
    QCOMPARE(parsed.values.size(), values.size());
    QCOMPARE(parsed.keys.size(), 2);
    for (int i = 0; i < values.size(); ++i) {
        QCOMPARE(parsed.values.at(i).root, values.at(i).root);
        QCOMPARE(parsed.values.at(i).subKey, values.at(i).subKey);
        QCOMPARE(parsed.values.at(i).name, values.at(i).name);
        QCOMPARE(parsed.values.at(i).data, values.at(i).data);
    }
}

void RegistryTemplateTest::applyWritesStringsAndReportsNothingCreatedTwice()
{
    RegistryStore store;
    QCOMPARE(store.createKey(RegistryRoot::CurrentUser, QStringLiteral("Software\\Tandrel")), 0);
    // Starts as a DWORD so that applying the text has to replace the type along with the data.
    QCOMPARE(store.setDword(RegistryRoot::CurrentUser, QStringLiteral("Software\\Tandrel"), QStringLiteral("Old"), 7), 0);
    // The key New is not listed and does not exist, so it has to be created on the way to Deep.
    const QString text = kHeader + QStringLiteral("\n[HKEY_CURRENT_USER\\Software\\Tandrel]\n\"Old\"=\"now text\"\n"
                                                  "[HKEY_CURRENT_USER\\Software\\Tandrel\\New\\Deep]\n@=\"d\"\n");
    QString error;
    QVERIFY2(applyRegistryText(text, &error), qPrintable(error));
    QString read;
    QCOMPARE(store.getString(RegistryRoot::CurrentUser, QStringLiteral("Software\\Tandrel"), QStringLiteral("Old"), &read), 0);
    QCOMPARE(read, QStringLiteral("now text"));
    quint32 type = 0;
    QByteArray data;
    // Reads by a lower-case path and an empty name: key lookup ignores letter case, and the @
    // value is stored under the empty name.
    QCOMPARE(store.queryValue(RegistryRoot::CurrentUser, QStringLiteral("software\\tandrel\\new\\deep"), QString(), &type, &data), 0);
    QCOMPARE(type, quint32(RegistryType::Sz));
    QCOMPARE(data, registryStringData(QStringLiteral("d"))); // UTF-16 with its terminating NUL

    // Applying the same text again must succeed on keys and values that now exist, and leave the
    // tree byte for byte as it was.
    const QStringList before = treeOf(store, RegistryRoot::CurrentUser);
    QVERIFY2(applyRegistryText(text, &error), qPrintable(error));
    QCOMPARE(treeOf(store, RegistryRoot::CurrentUser), before);
}

void RegistryTemplateTest::failedWriteRestoresEverything()
{
    RegistryStore store;
    const RegistryRoot cu = RegistryRoot::CurrentUser;
    const QString existing = QStringLiteral("Software\\Tandrel\\Existing");
    QCOMPARE(store.createKey(cu, existing), 0);
    QCOMPARE(store.setDword(cu, existing, QStringLiteral("Kept"), 7), 0);
    QCOMPARE(store.setValue(cu, existing, QStringLiteral("Expand"), RegistryType::ExpandSz,
                            registryStringData(QStringLiteral("%TEMP%"))),
             0);
    // The explicit length keeps the NUL and the b, as the constructor would otherwise stop at the
    // NUL. Three bytes cannot be whole UTF-16 text, so a rollback that went through strings would
    // not bring them back.
    QCOMPARE(store.setValue(cu, existing, QStringLiteral("Odd"), RegistryType::Sz, QByteArray("A\0b", 3)), 0);
    // The value's key refuses writes (the stand-in for an access list).
    QCOMPARE(store.setWriteDenied(RegistryRoot::LocalMachine, QString(), true), 0);
    const QStringList userBefore = treeOf(store, cu);
    const QStringList machineBefore = treeOf(store, RegistryRoot::LocalMachine);

    // The refused value stands last, after the user values that have to be undone. New is first
    // made as a parent of Deeper and only later listed itself, and it must still count as a key
    // that this run created.
    const QString text = kHeader + QStringLiteral(
        "\n[HKEY_CURRENT_USER\\Software\\Tandrel\\Existing]\n\"Kept\"=\"overwritten\"\n\"Expand\"=\"x\"\n"
        "\"Odd\"=\"y\"\n\"Fresh\"=\"new value\"\n"
        "[HKEY_CURRENT_USER\\Software\\Tandrel\\New\\Deep\\Deeper]\n@=\"x\"\n"
        "[HKEY_CURRENT_USER\\Software\\Tandrel\\New]\n\"Mid\"=\"x\"\n"
        "[HKEY_LOCAL_MACHINE]\n\"Refused\"=\"x\"\n");
    QString error;
    QVERIFY(!applyRegistryText(text, &error));
    // Code 5 is the Windows error for access denied. The last part of the message reports that the
    // rollback succeeded.
    QCOMPARE(error, QStringLiteral("无法打开注册表键 HKEY_LOCAL_MACHINE（错误码 5）；已恢复原注册表状态。"));
    // Old types and bytes back, the new value gone, the keys made on the way gone.
    QCOMPARE(treeOf(store, cu), userBefore);
    QCOMPARE(treeOf(store, RegistryRoot::LocalMachine), machineBefore);
    QCOMPARE(store.openKey(cu, QStringLiteral("Software\\Tandrel\\New")), int(RegistryError::FileNotFound));
}

void RegistryTemplateTest::mismatchOnReadBackRollsBack()
{
    // The same value twice with different data: the first one reads back as the second.
    RegistryStore store;
    QCOMPARE(store.createKey(RegistryRoot::CurrentUser, QStringLiteral("Software")), 0);
    const QStringList before = treeOf(store, RegistryRoot::CurrentUser);
    // V and v are one value, as value names ignore letter case too. Both writes succeed, and the
    // key Twice is new, so the rollback has to remove it.
    const QString text = kHeader + QStringLiteral("\n[HKEY_CURRENT_USER\\Software\\Twice]\n\"V\"=\"first\"\n\"v\"=\"second\"\n");
    QString error;
    QVERIFY(!applyRegistryText(text, &error));
    // The error code is 0 because no registry call failed: the value was read, but its data was
    // not what the template asked for.
    QCOMPARE(error, QStringLiteral("注册表写入后校验失败：HKEY_CURRENT_USER\\Software\\Twice（错误码 0）；已恢复原注册表状态。"));
    QCOMPARE(treeOf(store, RegistryRoot::CurrentUser), before);
}

void RegistryTemplateTest::failingRollbackListsWhatStayed()
{
    LOOM_SKIP_WITHOUT_HIVE_FILES();
    RegistryStore store;
    QCOMPARE(store.createKey(RegistryRoot::CurrentUser, QStringLiteral("Software")), 0);
    QCOMPARE(store.createKey(RegistryRoot::LocalMachine, QStringLiteral("Software")), 0);
    // Another writer holds the user hive, so the apply stops before its second value...
    FileLock userHive(store.hiveFilePath(RegistryRoot::CurrentUser) + QStringLiteral(".lock"));
    QCOMPARE(userHive.lock(0), 0);
    // T is listed twice on purpose. A is written, B waits for the locked user hive, and C comes
    // after the key has been closed to writes, which is what makes the apply fail.
    const QString text = kHeader + QStringLiteral(
        "\n[HKEY_LOCAL_MACHINE\\Software\\T]\n\"A\"=\"1\"\n[HKEY_CURRENT_USER]\n\"B\"=\"2\"\n"
        "[HKEY_LOCAL_MACHINE\\Software\\T]\n\"C\"=\"3\"\n");
    // Starts as true so that the final check can pass only if the thread stored a failure. The
    // error text has no such protection and may be read only after join().
    std::atomic<bool> applied{true};
    QString error;
    std::thread apply([&] { applied = applyRegistryText(text, &error); });
    // ...and meanwhile the key it created stops taking writes: neither its new
    // value nor the key itself can be undone.
    QString first;
    // The result is kept and not checked yet. A failing QVERIFY returns from the function, and
    // destroying a std::thread that has not been joined ends the whole program.
    const bool written = waitFor(
        [&] {
            return store.getString(RegistryRoot::LocalMachine, QStringLiteral("Software\\T"), QStringLiteral("A"), &first)
                == RegistryError::Success;
        },
        20000);
    // Has to happen after A is readable and before the hive is unlocked. Earlier, A itself would
    // be refused; later, C might already have been written.
    const int marked = store.setWriteDenied(RegistryRoot::LocalMachine, QStringLiteral("Software\\T"), true);
    // Lets the waiting thread go on to B and then to the refused C. Without this, join() would be
    // waiting for a thread that is itself held up by the lock.
    userHive.unlock();
    apply.join();
    QVERIFY(written);
    QCOMPARE(marked, 0);

    QVERIFY(!applied);
    const QString key = QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\T");
    // One arg() call fills all three places with the same key: the open that failed for C, then
    // the two rollback steps, undoing the value and deleting the key, each with code 5.
    QCOMPARE(error, QStringLiteral("无法打开注册表键 %1（错误码 5）；注册表回退失败：无法打开 %1（5）；无法删除回退键 %1（5）").arg(key));
    // What could be undone was: the user value is gone again.
    QCOMPARE(store.queryValue(RegistryRoot::CurrentUser, QString(), QStringLiteral("B"), nullptr, nullptr),
             int(RegistryError::FileNotFound));
    QCOMPARE(store.setWriteDenied(RegistryRoot::LocalMachine, QStringLiteral("Software\\T"), false), 0);
}

LOOM_TEST_MAIN(RegistryTemplateTest)
#include "tst_registrytemplate.moc"
