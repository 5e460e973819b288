/*
 * Checks how USB ids are turned into Windows-style hardware id strings, and how devices are
 * collected from a folder tree. The first part feeds usbHardwareIds from a table. The second
 * builds a small sysfs-like tree in a temporary folder and hands its root to listUsbDevices, so no
 * real device is involved. The tree tests are skipped on Windows.
 */
#include "platform/usbenumeration.h"
#include "tests/support/testmain.h"
#include "tests/support/testfiles.h"

#include <QTemporaryDir>
#include <QtTest>

class UsbEnumerationTest : public QObject
{
    Q_OBJECT

private slots:
    void hardwareIds_data();
    void hardwareIds();
    void listsDevicesOfTheTree();
    void missingTreeIsAnError();
};

void UsbEnumerationTest::hardwareIds_data()
{
    QTest::addColumn<QByteArray>("vid");
    QTest::addColumn<QByteArray>("pid");
    QTest::addColumn<QByteArray>("rev");
    QTest::addColumn<QStringList>("expected");

    // Lower-case input comes out in upper case, and the more specific id, the one with the
    // revision, stands first.
    QTest::newRow("with revision") << QByteArray("1a2b") << QByteArray("00ff") << QByteArray("0100")
                                   << QStringList{"USB\\VID_1A2B&PID_00FF&REV_0100", "USB\\VID_1A2B&PID_00FF"};
    // Values are padded to four digits: "bda" becomes 0BDA, "1" becomes 0001 and "2" becomes 0002.
    QTest::newRow("short values padded") << QByteArray("bda") << QByteArray("1") << QByteArray("2")
                                         << QStringList{"USB\\VID_0BDA&PID_0001&REV_0002", "USB\\VID_0BDA&PID_0001"};
    // An empty revision drops only the longer id, while a bad vendor, as in the rows below, leaves
    // no ids at all.
    QTest::newRow("no revision") << QByteArray("1a2b") << QByteArray("00ff") << QByteArray()
                                 << QStringList{"USB\\VID_1A2B&PID_00FF"};
    QTest::newRow("vendor missing") << QByteArray() << QByteArray("00ff") << QByteArray("0100") << QStringList();
    QTest::newRow("not hex") << QByteArray("zz12") << QByteArray("00ff") << QByteArray("0100") << QStringList();
    // 0x11a2b is 72235, above the 16-bit limit of 65535. It must be refused, not cut down to 1A2B,
    // which would name another vendor.
    QTest::newRow("more than 16 bits") << QByteArray("11a2b") << QByteArray("00ff") << QByteArray("0100")
                                       << QStringList();
}

void UsbEnumerationTest::hardwareIds()
{
    QFETCH(QByteArray, vid);
    QFETCH(QByteArray, pid);
    QFETCH(QByteArray, rev);
    QFETCH(QStringList, expected);
    QCOMPARE(usbHardwareIds(vid, pid, rev), expected);
}

void UsbEnumerationTest::listsDevicesOfTheTree()
{
#ifdef Q_OS_WIN
    QSKIP("Windows lists the devices through SetupAPI; there is no device tree to point it at");
#endif
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString devices = root.filePath(QStringLiteral("bus/usb/devices/"));
    // 2-1 is created first but expected second, so creation order must not decide the result. The
    // line break imitates sysfs attributes and must not make the value count as bad hex.
    QVERIFY(writeFile(devices + QStringLiteral("2-1/idVendor"), "0bda\n"));
    QVERIFY(writeFile(devices + QStringLiteral("2-1/idProduct"), "8153\n"));
    QVERIFY(writeFile(devices + QStringLiteral("1-1/idVendor"), "1a2b\n"));
    QVERIFY(writeFile(devices + QStringLiteral("1-1/idProduct"), "00ff\n"));
    QVERIFY(writeFile(devices + QStringLiteral("1-1/bcdDevice"), "0100\n"));
    // An interface folder has no idVendor or idProduct and must not be listed, hence two devices
    // below and not three.
    QVERIFY(writeFile(devices + QStringLiteral("1-1:1.0/bInterfaceClass"), "03\n"));

    QList<UsbDeviceRecord> found;
    int errorCode = -1;
    QVERIFY(listUsbDevices(root.path(), &found, &errorCode));
    QCOMPARE(errorCode, 0);
    // A failed comparison leaves the test, so at(0) and at(1) are reached only when both entries
    // exist.
    QCOMPARE(found.size(), 2);
    QCOMPARE(found.at(0).name, QStringLiteral("1-1"));
    // The extra parentheses keep the comma in the braces from splitting the macro's arguments.
    QCOMPARE(found.at(0).hardwareIds,
             (QStringList{"USB\\VID_1A2B&PID_00FF&REV_0100", "USB\\VID_1A2B&PID_00FF"}));
    QCOMPARE(found.at(1).name, QStringLiteral("2-1"));
    QCOMPARE(found.at(1).hardwareIds, QStringList{"USB\\VID_0BDA&PID_8153"});
}

void UsbEnumerationTest::missingTreeIsAnError()
{
#ifdef Q_OS_WIN
    QSKIP("Windows lists the devices through SetupAPI; there is no device tree to point it at");
#endif
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // The stale entry and the zero code make sure that a failed call empties the list and sets the
    // error itself.
    QList<UsbDeviceRecord> found{UsbDeviceRecord{QStringLiteral("stale"), {}}};
    int errorCode = 0;
    QVERIFY(!listUsbDevices(root.filePath(QStringLiteral("nothing")), &found, &errorCode));
    QCOMPARE(errorCode, 2);
    QVERIFY(found.isEmpty());
    // A root without the USB folder is just as unreadable.
    QVERIFY(!listUsbDevices(root.path(), &found, &errorCode));
    QCOMPARE(errorCode, 2);
}

LOOM_TEST_MAIN(UsbEnumerationTest)
#include "tst_usbenumeration.moc"
