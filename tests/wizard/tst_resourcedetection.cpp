/*
 * Checks how selected devices are narrowed down to those worth fetching resources for, by asking a
 * fake bus which hardware is connected. A small JSON catalog is read with the real reader, pick()
 * makes the user's selection from it, and the resolving functions get both together with the bus's
 * predicate. The tests then look at three things: the devices kept, the profile names found for
 * them, and which vendor/product pairs were asked how often. Some also capture the log, whose
 * exact lines are part of the expectation. Bus and log are local to each test, so counts start at
 * zero.
 */
#include "tests/support/logcapture.h"
#include "tests/support/testmain.h"
#include "wizard/devicecatalog.h"
#include "wizard/resourcedetection.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QtTest>

namespace {

// Packs a pair into one number so that it can serve as a set and hash key: (1, 3) becomes
// 0x00010003. This is unique only while pid stays below 0x10000; a larger one would run into the
// vendor half.
quint32 key(uint vid, uint pid)
{
    return (vid << 16) | pid;
}

// A presence predicate over a fixed set of connected pairs that counts how
// often each pair is asked.
struct FakeBus
{
    QSet<quint32> connected;
    QHash<quint32, int> questions;

    // The predicate keeps a pointer to this bus, so the bus must outlive it. It reads the
    // connected set at the time of the question, not when the predicate is made.
    HardwarePresence presence()
    {
        return [this](uint vid, uint pid) {
            // The hash creates a missing counter as 0, so the first question makes it 1. Pairs
            // that are not connected are counted as well, which lets a test tell "asked and
            // absent" from "not asked".
            ++questions[key(vid, pid)];
            return connected.contains(key(vid, pid));
        };
    }
};

// Unreadable JSON gives an empty array here and therefore no entries, so a slip in the catalog
// text shows up as missing devices, not as a parse error.
QList<DeviceCatalogEntry> catalogFrom(const QByteArray &json)
{
    return readDeviceCatalog(QJsonDocument::fromJson(json).array());
}

// The result follows the order of ids, not that of the catalog, and the tests rely on it to check
// that resolving keeps the selection's order. Ids are compared exactly, and one that the catalog
// lacks is skipped without notice.
QList<DeviceCatalogEntry> pick(const QList<DeviceCatalogEntry> &catalog, const QStringList &ids)
{
    QList<DeviceCatalogEntry> selection;
    for (const QString &id : ids) {
        for (const DeviceCatalogEntry &entry : catalog) {
            if (entry.id == id)
                selection.append(entry);
        }
    }
    return selection;
}

// Two required devices sharing a detection group, two loose ones.
const char kCatalog[] = R"([
    {"id": "Pad", "name": "Loom Pad", "resourceDetection": {"required": true, "group": "lighting", "variants": [
        {"profileName": "Pad Small", "hardwareIds": [{"vid": 1, "pid": 1}]},
        {"profileName": "Pad Large", "hardwareIds": [{"vid": 1, "pid": 2}, {"vid": 1, "pid": 3}]},
        {"profileName": "Lighting Core", "hardwareIds": [{"vid": 1, "pid": 4}]}]}},
    {"id": "Strip", "name": "Loom Strip", "resourceDetection": {"required": true, "group": " LIGHTING ", "variants": [
        {"profileName": "lighting core", "hardwareIds": [{"vid": 1, "pid": 5}]},
        {"profileName": "Strip", "hardwareIds": [{"vid": 1, "pid": 6}, {"vid": 1, "pid": 1}]}]}},
    {"id": "Mouse", "name": "Loom Mouse", "resourceDetection": {"variants": [
        {"profileName": "Mouse Wired", "hardwareIds": [{"vid": 2, "pid": 1}]},
        {"profileName": "Mouse Wireless", "hardwareIds": [{"vid": 2, "pid": 2}]}]}},
    {"id": "Keys", "name": "Loom Keys", "resourceDetection": {"hardwareIds": [{"vid": 3, "pid": 1}]}},
    {"id": "Lamp", "name": "Loom Lamp", "resourceDetection": {"required": true, "variants": [
        {"profileName": "Lamp", "hardwareIds": [{"vid": 4, "pid": 1}]}]}}
])";

} // namespace

class ResourceDetectionTest : public QObject
{
    Q_OBJECT

private slots:
    void candidatesOfTheCatalog();
    void requiredDeviceWithoutHardwareIsDropped();
    void oneOfTwoVariantsConnected();
    void looseDevicesAreAlwaysKept();
    void sameGroupDevicesAreProbedTogether();
    void eachPairIsAskedOnceAndLogged();
    void resolvedKeysAreUniqueIgnoringCase();
    void emptyGroupFallsBackToTheKey();
};

// A device yields one candidate for itself and, if it is required, one more for each variant: Pad
// 1 + 3, Strip 1 + 2, Lamp 1 + 1, and one each for Mouse and Keys, 11 in all. A key may repeat, as
// "Strip" does, when a variant is named like its device.
void ResourceDetectionTest::candidatesOfTheCatalog()
{
    const QList<DetectionCandidate> candidates = detectionCandidates(catalogFrom(kCatalog));
    QStringList keys;
    for (const DetectionCandidate &candidate : candidates)
        keys.append(candidate.key);
    QCOMPARE(keys, (QStringList{"Pad", "Pad Small", "Pad Large", "Lighting Core", "Strip", "lighting core", "Strip",
                                "Mouse", "Keys", "Lamp", "Lamp"}));
    QVERIFY(candidates.at(0).required);
    QVERIFY(candidates.at(0).hardwareIds.isEmpty()); // the device itself only names the group
    QCOMPARE(candidates.at(0).group, QStringLiteral("lighting"));
    // Index 2 is "Pad Large", whose two hardware ids stay together in one candidate.
    QCOMPARE(candidates.at(2).hardwareIds.size(), 2);
    // Index 7 is the Mouse, which has two variants in the catalog but contributes only itself.
    QVERIFY(!candidates.at(7).required); // a loose device is neither grouped nor probed
    QVERIFY(candidates.at(7).group.isEmpty());
    QVERIFY(candidates.at(7).hardwareIds.isEmpty());
}

// Nothing is connected. Lamp is required, so it is asked for once and dropped; Keys is not
// required and stays.
void ResourceDetectionTest::requiredDeviceWithoutHardwareIsDropped()
{
    const QList<DeviceCatalogEntry> catalog = catalogFrom(kCatalog);
    FakeBus bus;
    LogCapture log;
    const QList<DeviceCatalogEntry> devices =
        resolveResourceDevices(catalog, pick(catalog, {"Lamp", "Keys"}), bus.presence());
    QCOMPARE(deviceIds(devices), QStringList{"Keys"});
    QCOMPARE(bus.questions.value(key(4, 1)), 1);
    // The summary names the ids as selected and as resolved, so a dropped device can be seen from
    // this one line.
    QCOMPARE(log.first(QStringLiteral("selected=")), QStringLiteral("[设备资源检测] selected=Lamp,Keys resolved=Keys"));
}

// One connected id is enough for a variant. Pad Large counts although its first id, (1, 2), is
// absent, and the variants without hardware are not listed.
void ResourceDetectionTest::oneOfTwoVariantsConnected()
{
    const QList<DeviceCatalogEntry> catalog = catalogFrom(kCatalog);
    FakeBus bus;
    bus.connected = {key(1, 3)}; // the second id of "Pad Large"
    const QList<DeviceCatalogEntry> devices = resolveResourceDevices(catalog, pick(catalog, {"Pad"}), bus.presence());
    QCOMPARE(deviceIds(devices), QStringList{"Pad"});
    QCOMPARE(devices.first().resolvedProfiles, QStringList{"Pad Large"});
}

void ResourceDetectionTest::looseDevicesAreAlwaysKept()
{
    const QList<DeviceCatalogEntry> catalog = catalogFrom(kCatalog);
    FakeBus bus;
    bus.connected = {key(2, 2)};
    // Keys has hardware ids but no variants, so its display name becomes its profile. The Mouse
    // has two variants and (2, 2) is connected, yet no choice is made between them.
    QList<DeviceCatalogEntry> selection = pick(catalog, {"Mouse", "Keys"});
    selection[1].resolvedProfiles = QStringList{"stale"}; // earlier results are replaced
    const QList<DeviceCatalogEntry> devices = resolveResourceDevices(catalog, selection, bus.presence());
    QCOMPARE(deviceIds(devices), (QStringList{"Mouse", "Keys"}));
    // Two variants: the configuration is looked up under the display name later.
    QVERIFY(devices.at(0).resolvedProfiles.isEmpty());
    QCOMPARE(devices.at(1).resolvedProfiles, QStringList{"Loom Keys"});
    QVERIFY(bus.questions.isEmpty()); // loose devices need no hardware
}

// Pad is kept although none of its own hardware is there. Strip's group " LIGHTING " equals
// "lighting" once blanks and case are ignored, so Strip's variants are probed too, and its
// "lighting core" matches Pad's "Lighting Core". The device lists the name in its own spelling.
void ResourceDetectionTest::sameGroupDevicesAreProbedTogether()
{
    const QList<DeviceCatalogEntry> catalog = catalogFrom(kCatalog);
    FakeBus bus;
    bus.connected = {key(1, 5)}; // "lighting core" of the strip, not selected
    const QList<DeviceCatalogEntry> devices = resolveResourceDevices(catalog, pick(catalog, {"Pad"}), bus.presence());
    QCOMPARE(deviceIds(devices), QStringList{"Pad"});
    QCOMPARE(devices.first().resolvedProfiles, QStringList{"Lighting Core"});
    // The count is read before the next call, which goes through the same bus and its counters.
    QCOMPARE(bus.questions.value(key(1, 6)), 1); // the strip's variants were probed too

    // A selected key is matched without regard to case and outer blanks, so "  pad " still finds
    // the group. The flat list carries the spelling of the candidate whose hardware was found,
    // here Strip's.
    const QStringList resolved = resolveDetectedProfiles({"  pad "}, detectionCandidates(catalog), bus.presence());
    QCOMPARE(resolved, QStringList{"lighting core"}); // as written in the catalog
}

// Selecting Strip brings in the whole lighting group, which lists seven hardware ids but only six
// different pairs, as (1, 1) occurs in both devices. Asking again would double a count and a log
// line.
void ResourceDetectionTest::eachPairIsAskedOnceAndLogged()
{
    const QList<DeviceCatalogEntry> catalog = catalogFrom(kCatalog);
    FakeBus bus;
    bus.connected = {key(1, 1)};
    LogCapture log;
    const QStringList resolved = resolveDetectedProfiles({"Strip"}, detectionCandidates(catalog), bus.presence());
    // (1,1) belongs to "Pad Small" and to "Strip"; both resolve from one answer.
    QCOMPARE(resolved, (QStringList{"Pad Small", "Strip"}));
    // The message prints the pair as one hex number, so 10001 stands for (1, 1).
    for (auto it = bus.questions.constBegin(); it != bus.questions.constEnd(); ++it)
        QVERIFY2(it.value() == 1, qPrintable(QString::number(it.key(), 16)));
    // The loop above sees only pairs that were asked; this size also catches one that was left
    // out.
    QCOMPARE(bus.questions.size(), 6);
    const QStringList questions = log.containing(QStringLiteral("VID="));
    // The lines must come in the order in which the pairs first appear in the catalog, not in hash
    // order, with both numbers padded to four hex digits.
    QCOMPARE(questions, (QStringList{
                            "[设备资源检测] VID=0x0001 PID=0x0001 connected=1",
                            "[设备资源检测] VID=0x0001 PID=0x0002 connected=0",
                            "[设备资源检测] VID=0x0001 PID=0x0003 connected=0",
                            "[设备资源检测] VID=0x0001 PID=0x0004 connected=0",
                            "[设备资源检测] VID=0x0001 PID=0x0005 connected=0",
                            "[设备资源检测] VID=0x0001 PID=0x0006 connected=0",
                        }));
    // No debug output is allowed besides the six questions.
    QCOMPARE(log.lines(QtDebugMsg).size(), 6);
}

// Two names that differ only in case are both detected. Each device reports its own spelling, but
// the flat list keeps one entry: "Lighting Core", because Pad comes first in the catalog, even
// though Strip is the device selected.
void ResourceDetectionTest::resolvedKeysAreUniqueIgnoringCase()
{
    const QList<DeviceCatalogEntry> catalog = catalogFrom(kCatalog);
    FakeBus bus;
    bus.connected = {key(1, 4), key(1, 5)};
    const QList<DeviceCatalogEntry> devices =
        resolveResourceDevices(catalog, pick(catalog, {"Strip", "Pad"}), bus.presence());
    QCOMPARE(deviceIds(devices), (QStringList{"Strip", "Pad"}));
    QCOMPARE(devices.at(0).resolvedProfiles, QStringList{"lighting core"});
    QCOMPARE(devices.at(1).resolvedProfiles, QStringList{"Lighting Core"});
    const QStringList resolved = resolveDetectedProfiles({"Strip"}, detectionCandidates(catalog), bus.presence());
    QCOMPARE(resolved, QStringList{"Lighting Core"}); // the first spelling, once
}

void ResourceDetectionTest::emptyGroupFallsBackToTheKey()
{
    // The fields are key, group, required and hardware ids. Both "Hub" entries have no group, so
    // they are tied together by their key: the first is the device, the second brings the
    // hardware.
    const QList<DetectionCandidate> candidates{
        {QStringLiteral("Hub"), QString(), true, {}},
        {QStringLiteral("Hub"), QString(), true, {{7, 7}}},
        {QStringLiteral("Other"), QString(), true, {{7, 8}}},
    };
    FakeBus bus;
    // Both pairs are connected, so "Other" can be missing from the result only because it was not
    // selected.
    bus.connected = {key(7, 7), key(7, 8)};
    QCOMPARE(resolveDetectedProfiles({"hub"}, candidates, bus.presence()), QStringList{"Hub"});
    QVERIFY(!bus.questions.contains(key(7, 8))); // "Other" is a group of its own, not selected
}

LOOM_TEST_MAIN(ResourceDetectionTest)
#include "tst_resourcedetection.moc"
