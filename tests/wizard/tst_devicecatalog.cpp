/*
 * Checks how product catalog JSON turns into DeviceCatalogEntry lists and how one entry is matched
 * against a search filter. Most cases pass inline JSON through jsonValue or catalogFrom straight
 * into the parser; unreadableCatalogs works on a temporary file, and buildCatalog loads the
 * catalog the program carries. The parsing cases build up from one vendor or product number to
 * pairs, detection variants and entire entries. Bad input is expected to be dropped piece by piece
 * while its valid neighbours stay, and where warnings matter a LogCapture is set up before the
 * load.
 */
#include "app/productprofile.h"
#include "tests/support/logcapture.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"
#include "wizard/devicecatalog.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QJsonValue jsonValue(const QByteArray &text)
{
    // Wrapped in an array so bare values (numbers, strings, true) parse too.
    const QJsonDocument document = QJsonDocument::fromJson("[" + text + "]");
    // Text that fails to parse leaves an empty array, and at(0) then gives an undefined value
    // instead of an error. Rows must therefore hold valid JSON, or a row expecting rejection could
    // pass without testing its value.
    return document.array().at(0);
}

QList<DeviceCatalogEntry> catalogFrom(const QByteArray &json)
{
    // A failed parse or an object at the top gives an empty array here, so a slip in a test's JSON
    // shows up as a wrong entry count.
    return readDeviceCatalog(QJsonDocument::fromJson(json).array());
}

// Keeps the variants' order, so a single comparison checks which variants survived, how they were
// named and how they are sorted.
QStringList profileNames(const DeviceCatalogEntry &entry)
{
    QStringList names;
    for (const DetectionVariant &variant : entry.variants)
        names.append(variant.profileName);
    return names;
}

} // namespace

class DeviceCatalogTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls a slot ending in _data first and then runs the slot of the same base name once
    // per row.
    void hardwareIdValue_data();
    void hardwareIdValue();
    void hardwareIdPairs();
    void defaultsOfAMinimalEntry();
    void idsDifferingOnlyInCaseKeepTheFirst();
    void entriesWithoutIdOrNameAreSkipped();
    void variantRules();
    void fallbackVariantIsNamedAfterTheDevice();
    void noFallbackWithoutValidTopLevelIds();
    void requiredWithoutVariantsIsLoggedAndKept();
    void unreadableCatalogs_data();
    void unreadableCatalogs();
    void deviceMatchesFilter_data();
    void deviceMatchesFilter();
    void buildCatalog();
};

void DeviceCatalogTest::hardwareIdValue_data()
{
    // The type streamed into a row has to equal its column's type, hence the explicit QByteArray
    // and the u suffix on the numbers.
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<uint>("expected");

    // Outer blanks are cut, the prefix may be 0x or 0X, and digits may mix cases: the result is
    // 0x1A2B, which is 6698.
    QTest::newRow("blanks and upper-case prefix") << QByteArray("\" 0X1A2b \"") << true << 0x1A2Bu;
    QTest::newRow("lower-case hex") << QByteArray("\"0xffff\"") << true << 0xFFFFu;
    // A string without a prefix is read as decimal; 16154 is the same number as 0x3F1A.
    QTest::newRow("decimal string") << QByteArray("\"16154\"") << true << 16154u;
    QTest::newRow("decimal string with blanks") << QByteArray("\"  42\"") << true << 42u;
    QTest::newRow("whole number") << QByteArray("259") << true << 259u;
    QTest::newRow("zero") << QByteArray("0") << true << 0u;
    // Ids are 16 bits wide, so 65535 (0xFFFF) is the last value accepted.
    QTest::newRow("largest number") << QByteArray("65535") << true << 65535u;
    // From here on the rows are rejected ones, and their expected column is only a filler that
    // hardwareIdValue does not read.
    QTest::newRow("bare prefix") << QByteArray("\"0x\"") << false << 0u;
    QTest::newRow("number too large") << QByteArray("70000") << false << 0u;
    QTest::newRow("fraction") << QByteArray("12.5") << false << 0u;
    QTest::newRow("negative") << QByteArray("-1") << false << 0u;
    QTest::newRow("boolean") << QByteArray("true") << false << 0u;
    QTest::newRow("null") << QByteArray("null") << false << 0u;
    QTest::newRow("object") << QByteArray("{\"vid\": 1}") << false << 0u;
    // 0x10000 is 65536, one past the limit; the next row checks the same bound for decimal text.
    QTest::newRow("hex string too large") << QByteArray("\"0x10000\"") << false << 0u;
    QTest::newRow("decimal string too large") << QByteArray("\"65536\"") << false << 0u;
    // Hex letters alone do not switch the reading to hex, since a digits-only id would then be
    // ambiguous between the two bases.
    QTest::newRow("hex digits without prefix") << QByteArray("\"1a2b\"") << false << 0u;
    // Base 16 conversions commonly accept a leading 0x themselves, so cutting off one prefix and
    // converting the rest is not a sufficient check.
    QTest::newRow("double prefix") << QByteArray("\"0x0x12\"") << false << 0u;
    QTest::newRow("sign") << QByteArray("\"+5\"") << false << 0u;
    QTest::newRow("inner blank") << QByteArray("\"0x1A 2B\"") << false << 0u;
    QTest::newRow("empty string") << QByteArray("\"\"") << false << 0u;
    // Twenty nines exceed even a 64-bit integer, so the conversion has to notice the overflow and
    // not wrap into the valid range.
    QTest::newRow("huge digit string") << QByteArray("\"99999999999999999999\"") << false << 0u;
}

void DeviceCatalogTest::hardwareIdValue()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, valid);
    QFETCH(uint, expected);

    // No row expects 12345, so an untouched result can be told apart from a written one.
    uint value = 12345;
    QCOMPARE(parseHardwareIdValue(jsonValue(json), &value), valid);
    if (valid)
        QCOMPARE(value, expected);
    else
        QCOMPARE(value, 12345u); // a rejected value leaves the result alone
}

void DeviceCatalogTest::hardwareIdPairs()
{
    // Three of the eight elements survive. Vendor 0 is dropped both as a number and as "0x0000",
    // as are a boolean product, a missing product and a plain string in place of an object.
    const QJsonArray array = QJsonDocument::fromJson(R"([
        {"vid": 0, "pid": 1},
        {"vid": "0x0000", "pid": 1},
        {"vid": 1, "pid": 0},
        {"vid": "0x3F1A", "pid": "0x0101"},
        {"vid": 1, "pid": true},
        {"vid": 1},
        "0x3F1A:0x0101",
        {"vid": 65535, "pid": 65535}
    ])").array();
    const QList<HardwareId> ids = parseHardwareIds(array);
    // The survivors keep their order from the array, which the index checks below rely on.
    QCOMPARE(ids.size(), 3);
    QCOMPARE(ids.at(0).vid, 1u); // product 0 is a real product
    QCOMPARE(ids.at(0).pid, 0u);
    QCOMPARE(ids.at(1).vid, 0x3F1Au);
    QCOMPARE(ids.at(1).pid, 0x0101u);
    QCOMPARE(ids.at(2).vid, 0xFFFFu);
    QCOMPARE(ids.at(2).pid, 0xFFFFu);
}

void DeviceCatalogTest::defaultsOfAMinimalEntry()
{
    // A1 gives only what an entry must have, so it shows the defaults. B2 sets the optional
    // fields, with a number among its keywords and blanks around its group.
    const QList<DeviceCatalogEntry> catalog = catalogFrom(R"([
        {"id": "A1", "name": "Alpha"},
        {"id": "B2", "name": "Beta", "visibleByDefault": false, "keywords": ["x", 5, "y"],
         "resourceDetection": {"required": true, "group": "  shared  ",
                               "hardwareIds": [{"vid": 1, "pid": 2}]}}
    ])");
    QCOMPARE(catalog.size(), 2);
    const DeviceCatalogEntry &alpha = catalog.at(0);
    QCOMPARE(alpha.imagePath, QString());
    QVERIFY(alpha.visibleByDefault);
    QVERIFY(alpha.keywords.isEmpty());
    QVERIFY(!alpha.required);
    // Without a group of its own an entry falls back to its id, so devices that name no group do
    // not end up sharing one.
    QCOMPARE(alpha.group, QStringLiteral("A1"));
    QVERIFY(alpha.variants.isEmpty());
    QVERIFY(alpha.resolvedProfiles.isEmpty());

    const DeviceCatalogEntry &beta = catalog.at(1);
    QVERIFY(!beta.visibleByDefault);
    // The 5 is dropped and not turned into text; the strings around it stay in order.
    QCOMPARE(beta.keywords, (QStringList{"x", "y"}));
    QVERIFY(beta.required);
    QCOMPARE(beta.group, QStringLiteral("shared"));
    // B2 lists ids but no variants, so its ids become a single variant carrying the device name.
    QCOMPARE(profileNames(beta), QStringList{"Beta"});
}

void DeviceCatalogTest::idsDifferingOnlyInCaseKeepTheFirst()
{
    // Ids are compared without regard to case, and the entry that comes first in the file wins.
    const QList<DeviceCatalogEntry> catalog = catalogFrom(R"([
        {"id": "LoomK65", "name": "First"},
        {"id": "loomk65", "name": "Second"},
        {"id": "LOOMK65", "name": "Third"},
        {"id": "Other", "name": "Other"}
    ])");
    QCOMPARE(catalog.size(), 2);
    QCOMPARE(catalog.at(0).name, QStringLiteral("First"));
    QCOMPARE(catalog.at(1).id, QStringLiteral("Other"));
}

void DeviceCatalogTest::entriesWithoutIdOrNameAreSkipped()
{
    // Seven elements go in and two come out. An empty id counts as missing, and elements that are
    // not objects do not stop the reading.
    const QList<DeviceCatalogEntry> catalog = catalogFrom(R"([
        {"name": "No id"},
        {"id": "NoName"},
        {"id": "", "name": "Empty id"},
        "not an object",
        42,
        {"id": "Kept", "name": "Kept"},
        {"id": "NoName", "name": "Named later"}
    ])");
    QCOMPARE(catalog.size(), 2);
    QCOMPARE(catalog.at(0).id, QStringLiteral("Kept"));
    // The skipped nameless entry did not claim its id.
    QCOMPARE(catalog.at(1).name, QStringLiteral("Named later"));
}

void DeviceCatalogTest::variantRules()
{
    // Only the first and last variants survive. "Wired" is trimmed and loses its vendor 0 pair;
    // the others have no name, no valid pair, or a name already taken once case is ignored. The
    // top-level pair 9/9 goes unused because valid variants exist.
    const QList<DeviceCatalogEntry> catalog = catalogFrom(R"([
        {"id": "D", "name": "Device", "resourceDetection": {
            "hardwareIds": [{"vid": 9, "pid": 9}],
            "variants": [
                {"profileName": "  Wired  ", "hardwareIds": [{"vid": 1, "pid": 1}, {"vid": 0, "pid": 2}]},
                {"profileName": "", "hardwareIds": [{"vid": 1, "pid": 3}]},
                {"profileName": "No ids", "hardwareIds": [{"vid": 0, "pid": 4}]},
                {"profileName": "WIRED", "hardwareIds": [{"vid": 1, "pid": 5}]},
                {"hardwareIds": [{"vid": 1, "pid": 6}]},
                {"profileName": "Wireless", "hardwareIds": [{"vid": "0x1", "pid": "7"}, {"vid": 1, "pid": 8}]}
            ]}}
    ])");
    QCOMPARE(catalog.size(), 1);
    const DeviceCatalogEntry &entry = catalog.first();
    QCOMPARE(profileNames(entry), (QStringList{"Wired", "Wireless"}));
    QCOMPARE(entry.variants.at(0).hardwareIds.size(), 1);
    QCOMPARE(entry.variants.at(0).hardwareIds.first().pid, 1u);
    QCOMPARE(entry.variants.at(1).hardwareIds.size(), 2);
    // Ids inside variants follow the same number rules, so the string "7" arrives as 7.
    QCOMPARE(entry.variants.at(1).hardwareIds.at(0).pid, 7u);
}

void DeviceCatalogTest::fallbackVariantIsNamedAfterTheDevice()
{
    // One variant has only a vendor 0 pair and the other has no name, so neither counts and the
    // top-level ids take over. Of those, product 0 is valid and vendor 70000 is out of range,
    // which leaves one pair.
    const QList<DeviceCatalogEntry> catalog = catalogFrom(R"([
        {"id": "M5", "name": "Loom M5", "resourceDetection": {
            "variants": [{"profileName": "Bad", "hardwareIds": [{"vid": 0, "pid": 1}]},
                         {"profileName": "", "hardwareIds": [{"vid": 1, "pid": 1}]}],
            "hardwareIds": [{"vid": "0x3F1A", "pid": 0}, {"vid": 70000, "pid": 1}]}}
    ])");
    QCOMPARE(catalog.size(), 1);
    QCOMPARE(profileNames(catalog.first()), QStringList{"Loom M5"});
    QCOMPARE(catalog.first().variants.first().hardwareIds.size(), 1);
    QCOMPARE(catalog.first().variants.first().hardwareIds.first().vid, 0x3F1Au);
}

void DeviceCatalogTest::noFallbackWithoutValidTopLevelIds()
{
    const QList<DeviceCatalogEntry> catalog = catalogFrom(R"([
        {"id": "P", "name": "Pad", "resourceDetection": {"hardwareIds": [{"vid": 0, "pid": 1}]}}
    ])");
    // The device stays in the catalog even though it has nothing to be detected by.
    QCOMPARE(catalog.size(), 1);
    QVERIFY(catalog.first().variants.isEmpty());
}

void DeviceCatalogTest::requiredWithoutVariantsIsLoggedAndKept()
{
    // Has to exist before the catalog is read, because the warning is logged during reading.
    LogCapture log;
    const QList<DeviceCatalogEntry> catalog = catalogFrom(R"([
        {"id": "Needs", "name": "Needs hardware", "resourceDetection": {"required": true}},
        {"id": "Fine", "name": "Fine", "resourceDetection": {"required": true,
                                                            "hardwareIds": [{"vid": 1, "pid": 1}]}},
        {"id": "Loose", "name": "Loose", "resourceDetection": {"required": false}}
    ])");
    QCOMPARE(catalog.size(), 3);
    QVERIFY(catalog.first().required);
    // Comparing the full list also proves that the other two stay silent: Fine gets a fallback
    // variant from its ids, and Loose does not require detection.
    QCOMPARE(log.lines(QtWarningMsg),
             QStringList{"[Device catalog] Required resource detection has no valid variants: Needs"});
}

void DeviceCatalogTest::unreadableCatalogs_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: no file at all
    QTest::addColumn<QString>("warning");

    QTest::newRow("missing") << QByteArray() << QStringLiteral("[Device catalog] Missing product catalog: TandrelLoom");
    QTest::newRow("parse error") << QByteArray("[{\"id\": ") << QStringLiteral("[Device catalog] Invalid JSON: %1");
    // This is valid JSON, but the catalog must be an array, so an object gets the same warning as
    // a parse error.
    QTest::newRow("object at the top") << QByteArray("{\"id\": \"A\", \"name\": \"A\"}")
                                       << QStringLiteral("[Device catalog] Invalid JSON: %1");
}

void DeviceCatalogTest::unreadableCatalogs()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, warning);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("catalog.json"));
    // The missing row skips the write, so its path points into an existing folder but at no file.
    if (!content.isEmpty())
        QVERIFY(writeFile(path, content));

    LogCapture log;
    QVERIFY(loadDeviceCatalog(path).isEmpty());
    // The temporary path is known only at run time and is filled in here. The row without %1 is
    // left as it is, since arg() would log a Qt warning about the missing marker.
    QCOMPARE(log.lines(QtWarningMsg), QStringList{warning.contains(QLatin1String("%1")) ? warning.arg(path) : warning});
}

void DeviceCatalogTest::deviceMatchesFilter_data()
{
    QTest::addColumn<QStringList>("keywords");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<bool>("matches");

    // Without keywords a row can match only through the id "Dev9" or the name "Loom Widget", which
    // deviceMatchesFilter sets.
    const QStringList none;
    QTest::newRow("empty filter") << none << QString() << true;
    QTest::newRow("only spaces") << none << QStringLiteral("   ") << true;
    // Blanks are ignored on both sides; the next row has the blank in the keyword instead.
    QTest::newRow("inner space against keyword without it") << QStringList{"mousepad"} << QStringLiteral("mouse pad") << true;
    QTest::newRow("keyword with a space against filter without it") << QStringList{"desk mat"} << QStringLiteral("deskmat") << true;
    // The filter's letters need not be adjacent, only in order: a, c and e are found one after
    // another in "abcde".
    QTest::newRow("subsequence") << QStringList{"abcde"} << QStringLiteral("ace") << true;
    QTest::newRow("reversed order is no subsequence") << QStringList{"abcde"} << QStringLiteral("eca") << false;
    QTest::newRow("upper-case filter") << QStringList{"keyboard"} << QStringLiteral("KEYB") << true;
    QTest::newRow("upper-case keyword") << QStringList{"HEADSET"} << QStringLiteral("head") << true;
    QTest::newRow("by id") << none << QStringLiteral("dev9") << true;
    QTest::newRow("by name") << none << QStringLiteral("widget") << true;
    QTest::newRow("subsequence across id") << none << QStringLiteral("dv9") << true;
    // a and b are found but z is not, and neither the id nor the name contains an a.
    QTest::newRow("letters missing everywhere") << QStringList{"abcde"} << QStringLiteral("abz") << false;
    // One letter of the text can serve only one letter of the filter, so the single a in "abc"
    // does not satisfy "aa".
    QTest::newRow("repeated letter needs two") << QStringList{"abc"} << QStringLiteral("aa") << false;
}

void DeviceCatalogTest::deviceMatchesFilter()
{
    QFETCH(QStringList, keywords);
    QFETCH(QString, filter);
    QFETCH(bool, matches);

    DeviceCatalogEntry entry;
    entry.id = QStringLiteral("Dev9");
    entry.name = QStringLiteral("Loom Widget");
    entry.keywords = keywords;
    // The leading :: is needed because this slot has the same name as the free function and hides
    // it.
    QCOMPARE(::deviceMatchesFilter(entry, filter), matches);
}

// The catalog this program ships: seven models, none needing a connected
// device, each recognisable over USB and each with a picture fine enough to
// stay sharp on a 2x screen (the card shows it at 145 x 100).
void DeviceCatalogTest::buildCatalog()
{
    // Placed before the load so that a warning about a shipped entry fails the test and is printed
    // with the rest of the log.
    LogCapture log;
    const QList<DeviceCatalogEntry> catalog = loadDeviceCatalog();
    QVERIFY2(log.lines(QtWarningMsg).isEmpty(), qPrintable(log.lines().join(QLatin1Char('\n'))));
    // Adding or removing a model means changing this number too.
    QCOMPARE(catalog.size(), 7);
    QSet<quint32> keys;
    int hardwareIdCount = 0;
    for (const DeviceCatalogEntry &entry : catalog) {
        QVERIFY2(!entry.required, qPrintable(entry.id));
        QVERIFY2(!entry.variants.isEmpty(), qPrintable(entry.id));
        for (const DetectionVariant &variant : entry.variants) {
            for (const HardwareId &id : variant.hardwareIds) {
                // Packs a pair into one key with the vendor in the upper 16 bits: 0x3F1A and
                // 0x0101 give 0x3F1A0101. Both parts fit 16 bits, so different pairs cannot
                // collide.
                keys.insert((id.vid << 16) | id.pid);
                // Counts repeated pairs as well, while the set keeps them once; the two totals
                // differ as soon as a pair occurs twice, even within one model.
                ++hardwareIdCount;
            }
        }
        const QImage picture(entry.imagePath);
        // Checked before the size, so that a wrong path or an unreadable picture is not reported
        // as one that is too small.
        QVERIFY2(!picture.isNull(), qPrintable(entry.imagePath));
        // 290 x 200 is the card's 145 x 100 doubled for the 2x screen.
        QVERIFY2(picture.width() >= 290 && picture.height() >= 200, qPrintable(entry.imagePath));
        QVERIFY2(picture.hasAlphaChannel(), qPrintable(entry.imagePath));
    }
    QCOMPARE(keys.size(), hardwareIdCount); // no two models answer to the same hardware
}

LOOM_TEST_MAIN(DeviceCatalogTest)
#include "tst_devicecatalog.moc"
