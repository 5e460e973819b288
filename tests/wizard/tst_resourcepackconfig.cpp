/*
 * Checks the reading of the pack configuration from small inline documents, without files or
 * network. The tests go along the path a lookup takes: find the map of profiles in the document,
 * find a device's key in that map, then decide whether the entry found is a usable pack. Apart
 * from the last test, which runs a device and a whole document through matchResourcePacks(), each
 * step is called on its own. The tests are table driven and share no state.
 */
#include "tests/support/testmain.h"
#include "wizard/resourcepackconfig.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// 32 lower-case hex digits, the form a digest has after normalizeMd5(), so a row that uses it can
// fail only for another reason.
const QString kMd5A = QStringLiteral("0123456789abcdef0123456789abcdef");

// Only the id and the name are set; the matching below looks up the profile by name.
DeviceCatalogEntry device(const QString &id, const QString &name)
{
    DeviceCatalogEntry entry;
    entry.id = id;
    entry.name = name;
    return entry;
}

} // namespace

// Reading the pack configuration: where its profiles are, how a device's
// name finds its profile, and which entries are usable packs.
class ResourcePackConfigTest : public QObject
{
    Q_OBJECT

private slots:
    void profileMap_data();
    void profileMap();
    void profileKeyLookup_data();
    void profileKeyLookup();
    void aliases_data();
    void aliases();
    void packUsability_data();
    void packUsability();
    void packSha256BesideMd5_data();
    void packSha256BesideMd5();
};

// An object under "ProfileData" wins and whatever stands beside it is ignored; without that member
// the document itself is the map. A "ProfileData" of another type gives an empty map and does not
// fall back to the bare form, so "B" must not appear.
void ResourcePackConfigTest::profileMap_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QStringList>("keys");
    QTest::newRow("wrapped") << QByteArray(R"({"ProfileData": {"A": {}}, "B": {}})") << QStringList{"A"};
    QTest::newRow("bare map") << QByteArray(R"({"A": {}, "B": {}})") << QStringList{"A", "B"};
    QTest::newRow("not an object") << QByteArray(R"({"ProfileData": 5, "B": {}})") << QStringList();
}

void ResourcePackConfigTest::profileMap()
{
    QFETCH(QByteArray, document);
    QFETCH(QStringList, keys);
    // QJsonObject returns its keys sorted, so the expected lists have to be in that order.
    QCOMPARE(profileMapFromDocument(QJsonDocument::fromJson(document).object()).keys(), keys);
}

// Besides case, a hyphen may stand for a blank and blanks may be missing: "Loom K7" finds
// "LoomK7". The result is the key as the map spells it, or an empty string if nothing fits.
void ResourcePackConfigTest::profileKeyLookup_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("key");
    QTest::newRow("exact") << "Weft 60" << "Weft 60";
    QTest::newRow("case") << "WEFT 60" << "Weft 60";
    QTest::newRow("hyphen") << "Weft-60" << "Weft 60";
    QTest::newRow("blank removed") << "Loom K7" << "LoomK7";
    QTest::newRow("no match") << "Weft 61" << "";
}

void ResourcePackConfigTest::profileKeyLookup()
{
    QFETCH(QString, name);
    QFETCH(QString, key);
    const QJsonObject map = QJsonDocument::fromJson(R"({"LoomK7": {}, "Weft 60": {}, "weft 60": {}})").object();
    // "Weft 60" sorts before "weft 60", so case-insensitive lookup finds it first.
    QCOMPARE(findProfileKey(map, name), key);
}

// The model is matched without case or outer blanks, and the names come back as the table spells
// them. A listed model is not added to its own names, as "Loom P1" shows. An unlisted one gives
// just its trimmed name.
void ResourcePackConfigTest::aliases_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("any case, blanks trimmed") << "  loom k87 " << QStringList{"Loom K87", "Loom K87 Rev2"};
    QTest::newRow("list without the model itself") << "Loom P1" << QStringList{"Loom P1 Pad", "Loom P1 XL"};
    QTest::newRow("not in the table") << " Weft 60 " << QStringList{"Weft 60"};
}

void ResourcePackConfigTest::aliases()
{
    QFETCH(QString, model);
    QFETCH(QStringList, names);
    QCOMPARE(modelAliases(model), names);
}

// The digest is normalized before it is judged: blanks and dashes go and case does not matter, so
// a value grouped 8-4-4-4-12 still has its 32 digits. A digit too few or a letter beyond f makes
// the pack unusable, as does an address of blanks only.
void ResourcePackConfigTest::packUsability_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("md5");
    QTest::addColumn<bool>("usable");
    QTest::newRow("upper case with blanks") << "http://host/a.zip" << "  0123456789ABCDEF0123456789ABCDEF " << true;
    QTest::newRow("31 digits") << "http://host/a.zip" << "0123456789abcdef0123456789abcde" << false;
    QTest::newRow("letter g") << "http://host/a.zip" << "0123456789abcdef0123456789abcdeg" << false;
    QTest::newRow("empty address") << "   " << kMd5A << false;
    QTest::newRow("dashes dropped") << "http://host/a.zip" << "01234567-89ab-cdef-0123-456789abcdef" << true;
}

void ResourcePackConfigTest::packUsability()
{
    QFETCH(QString, url);
    QFETCH(QString, md5);
    QFETCH(bool, usable);
    QCOMPARE(isUsablePack(url, normalizeMd5(md5)), usable);
}

// A missing SHA-256 and a JSON null mean the same: the pack is accepted with an empty digest. A
// value that is there but malformed, such as 63 digits or a number, rejects the pack, even though
// its MD5 is good.
void ResourcePackConfigTest::packSha256BesideMd5_data()
{
    QTest::addColumn<QByteArray>("sha256"); // the member's JSON value, empty: absent
    QTest::addColumn<QString>("expected");  // the pack's digest; "-": no pack
    const QString digest = QStringLiteral("ab").repeated(32);
    QTest::newRow("absent") << QByteArray() << QString();
    // The quotes are part of the value, because the bytes go into the JSON document as they are.
    QTest::newRow("upper case with blanks") << QByteArray("\" ") + digest.toUpper().toLatin1() + " \"" << digest;
    QTest::newRow("63 digits") << QByteArray("\"") + digest.left(63).toLatin1() + "\"" << "-";
    QTest::newRow("not text") << QByteArray("5") << "-";
    QTest::newRow("null") << QByteArray("null") << QString();
}

void ResourcePackConfigTest::packSha256BesideMd5()
{
    QFETCH(QByteArray, sha256);
    QFETCH(QString, expected);
    QByteArray member = "{\"fileURL\": \"http://host/a.zip\", \"md5\": \"" + kMd5A.toLatin1() + "\"";
    if (!sha256.isEmpty())
        member += ", \"sha256\": " + sha256;
    member += "}";
    // The device name "A" is also the only key of the map, so the lookup succeeds and the outcome
    // depends on the digest alone.
    const ResourcePackMatch match =
        matchResourcePacks({device(QStringLiteral("a"), QStringLiteral("A"))}, "{\"A\": " + member + "}");
    // The outcome is Matched even when the entry is refused; the refusal shows in the empty pack
    // list and in the device being named as unmatched.
    QCOMPARE(match.outcome, ResourcePackMatch::Matched);
    if (expected == QLatin1String("-")) {
        QVERIFY(match.packs.isEmpty());
        QCOMPARE(match.unmatchedDeviceNames, QStringList{QStringLiteral("A")});
        return;
    }
    QCOMPARE(match.packs.size(), 1);
    // For the absent and null rows a null QString is expected, which compares equal to an empty
    // one.
    QCOMPARE(match.packs.first().sha256, expected);
}

LOOM_TEST_MAIN(ResourcePackConfigTest)
#include "tst_resourcepackconfig.moc"
