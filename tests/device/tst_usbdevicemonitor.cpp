/*
 * Tests UsbDeviceMonitor on a fake device tree in a temporary folder: a test writes devices into
 * it, starts the monitor and counts deviceArrived signals with a spy. init() supplies a new, empty
 * tree each time. The monitor scans at start() and again when its arrival watcher or a Windows
 * message calls for it. Devices are told apart by a 32-bit key with the VID in the upper and the
 * PID in the lower half, and a key is reported once per monitor. On Windows only
 * keysFromHardwareIds() runs; the tests that need the tree skip themselves.
 */
#include "device/usbdevicemonitor.h"
#include "platform/usbenumeration.h"
#include "tests/support/testmain.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

class UsbDeviceMonitorTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void keysFromHardwareIds_data();
    void keysFromHardwareIds();
    void firstScanReportsEachKeyOnce();
    void replugReportsNothing();
    void rescanFindsDeviceAddedWhileRunning();
    void windowsMessagesThatTriggerAScan_data();
    void windowsMessagesThatTriggerAScan();
    void unreadableTreeIsLoggedAndRetried();

private:
    bool addDevice(const QString &name, const QByteArray &vid, const QByteArray &pid,
                   const QByteArray &rev = QByteArrayLiteral("0100"));
    // Valid only after init() has set m_root. The layout below the root is the one Linux has under
    // /sys.
    QString devicesDir() const { return m_root->filePath(QStringLiteral("bus/usb/devices")); }
    static QList<uint> keys(const QSignalSpy &spy);

    QScopedPointer<QTemporaryDir> m_root;
};

// The devices come from a tree the test writes; on Windows they come from
// SetupAPI, which takes no tree (the SetupAPI test covers that source).
#ifdef Q_OS_WIN
#define SKIP_WITHOUT_DEVICE_TREE() QSKIP("Windows lists the devices through SetupAPI, not from a device tree")
#else
// The empty loop makes the macro a single statement that takes a semicolon, like QSKIP. It has to
// be a macro because QSKIP returns from the function it stands in; inside a helper it would leave
// only the helper.
#define SKIP_WITHOUT_DEVICE_TREE() \
    do {                           \
    } while (false)
#endif

void UsbDeviceMonitorTest::init()
{
    m_root.reset(new QTemporaryDir);
    QVERIFY(m_root->isValid());
    // An existing but empty folder lets the first scan succeed and find nothing; a missing one is
    // an error, as unreadableTreeIsLoggedAndRetried() shows.
    QVERIFY(QDir().mkpath(devicesDir()));
}

bool UsbDeviceMonitorTest::addDevice(const QString &name, const QByteArray &vid, const QByteArray &pid,
                                     const QByteArray &rev)
{
    return writeFakeUsbDevice(m_root->path(), name, vid, pid, rev);
}

// Keeps order and repeats, so a key that was reported twice appears twice and fails the
// comparison.
QList<uint> UsbDeviceMonitorTest::keys(const QSignalSpy &spy)
{
    QList<uint> result;
    for (const QList<QVariant> &arguments : spy)
        result << arguments.at(0).toUInt();
    return result;
}

void UsbDeviceMonitorTest::keysFromHardwareIds_data()
{
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QList<quint32>>("expected");

    // Both strings give 0x1A2B in the upper half and 0x00FF in the lower, thus the one key
    // 0x1A2B00FF; the result is a set, so it appears once.
    QTest::newRow("revision and plain form of one device")
        << QStringList{"USB\\VID_1A2B&PID_00FF&REV_0100", "USB\\VID_1A2B&PID_00FF"} << QList<quint32>{0x1A2B00FFu};
    // Case counts in the VID_ and PID_ prefixes but not in the hex digits, as the lower-case
    // digits row below shows.
    QTest::newRow("lower-case vid_ and pid_ ignored") << QStringList{"USB\\vid_1A2B&pid_00FF"} << QList<quint32>{};
    QTest::newRow("mixed-case prefix ignored") << QStringList{"USB\\Vid_1A2B&PID_00FF"} << QList<quint32>{};
    QTest::newRow("underscore between the parts") << QStringList{"USB\\VID_1A2B_PID_00FF"} << QList<quint32>{0x1A2B00FFu};
    QTest::newRow("lower-case digits") << QStringList{"USB\\VID_1a2b&PID_00ff"} << QList<quint32>{0x1A2B00FFu};
    QTest::newRow("match anywhere in the string") << QStringList{"HID\\X VID_0BDA&PID_8153 tail"}
                                                  << QList<quint32>{0x0BDA8153u};
    QTest::newRow("VID 0000 ignored") << QStringList{"USB\\VID_0000&PID_00FF"} << QList<quint32>{};
    QTest::newRow("PID 0000 is valid") << QStringList{"USB\\VID_1A2B&PID_0000"} << QList<quint32>{0x1A2B0000u};
    QTest::newRow("three digits do not match") << QStringList{"USB\\VID_1A2&PID_00FF"} << QList<quint32>{};
    QTest::newRow("other separator") << QStringList{"USB\\VID_1A2B-PID_00FF"} << QList<quint32>{};
    // Expected keys must be in ascending order, because the test sorts what it found.
    QTest::newRow("two devices") << QStringList{"USB\\VID_1A2B&PID_00FF", "USB\\VID_FFFF&PID_FFFF"}
                                 << QList<quint32>{0x1A2B00FFu, 0xFFFFFFFFu};
}

void UsbDeviceMonitorTest::keysFromHardwareIds()
{
    QFETCH(QStringList, ids);
    QFETCH(QList<quint32>, expected);
    // The keys come back as a set without a fixed order, so they are sorted before the comparison.
    QList<quint32> found = UsbDeviceMonitor::keysFromHardwareIds(ids).values();
    std::sort(found.begin(), found.end());
    QCOMPARE(found, expected);
}

void UsbDeviceMonitorTest::firstScanReportsEachKeyOnce()
{
    SKIP_WITHOUT_DEVICE_TREE();
    QVERIFY(addDevice(QStringLiteral("1-1"), "1a2b", "00ff"));
    QVERIFY(addDevice(QStringLiteral("1-2"), "1a2b", "00ff", "0200")); // a second unit of the same model
    QVERIFY(addDevice(QStringLiteral("1-3"), "0000", "1234"));         // no valid vendor
    QVERIFY(writeFile(devicesDir() + QStringLiteral("/1-1:1.0/bInterfaceClass"), "03\n")); // an interface

    UsbDeviceMonitor monitor(m_root->path(), nullptr);
    QSignalSpy arrived(&monitor, &UsbDeviceMonitor::deviceArrived);
    // Has to be registered before start(). QtTest also fails the test if the message does not
    // come, so this checks the log line as well as hiding it.
    QTest::ignoreMessage(QtDebugMsg, "[USB 监听] 检测到设备插入：VID=0x1a2b PID=0x00ff");
    QVERIFY(monitor.start());
    // Nothing runs the event loop after start(), so the first scan must have finished inside that
    // call. Of the four entries only one key remains: two units share it, one has vendor 0 and the
    // interface has no IDs.
    QCOMPARE(keys(arrived), QList<uint>{0x1A2B00FFu});
    QVERIFY(monitor.hasSeenDevice(0x1A2B, 0x00FF));
    QVERIFY(!monitor.hasSeenDevice(0x0000, 0x1234));
    // 0x11A2B does not fit into 16 bits; cut down to them it would be 0x1A2B and wrongly match the
    // device seen above.
    QVERIFY(!monitor.hasSeenDevice(0x11A2B, 0x00FF));
    monitor.stop();
}

void UsbDeviceMonitorTest::replugReportsNothing()
{
    SKIP_WITHOUT_DEVICE_TREE();
    QVERIFY(addDevice(QStringLiteral("1-1"), "1a2b", "00ff"));
    UsbDeviceMonitor monitor(m_root->path(), nullptr);
    monitor.arrivalWatcher()->setTiming({20});
    QSignalSpy arrived(&monitor, &UsbDeviceMonitor::deviceArrived);
    // Counts scan requests apart from reports, because an unchanged arrived count alone cannot
    // tell a scan without news from no scan.
    QSignalSpy rescanned(monitor.arrivalWatcher(), &UsbArrivalWatcher::devicesMayHaveArrived);
    QVERIFY(monitor.start());
    QCOMPARE(arrived.count(), 1);

    QVERIFY(QDir(devicesDir() + QStringLiteral("/1-1")).removeRecursively());
    QTest::qWait(100); // several rescans see it gone
    QVERIFY(addDevice(QStringLiteral("1-1"), "1a2b", "00ff"));
    QTRY_VERIFY(rescanned.count() >= 1); // the plug-in was noticed and scanned ...
    QCOMPARE(arrived.count(), 1);        // ... and reported nothing new
    QVERIFY(monitor.hasSeenDevice(0x1A2B, 0x00FF));

    // Stopping keeps what was seen.
    monitor.stop();
    QVERIFY(monitor.hasSeenDevice(0x1A2B, 0x00FF));
}

void UsbDeviceMonitorTest::rescanFindsDeviceAddedWhileRunning()
{
    SKIP_WITHOUT_DEVICE_TREE();
    UsbDeviceMonitor monitor(m_root->path(), nullptr);
    monitor.arrivalWatcher()->setTiming({20});
    QSignalSpy arrived(&monitor, &UsbDeviceMonitor::deviceArrived);
    QVERIFY(monitor.start());
    QCOMPARE(arrived.count(), 0);

    QVERIFY(addDevice(QStringLiteral("2-1"), "0bda", "8153"));
    // The scan depends on the event loop, so the macro keeps running it until the key arrives or
    // its time is up.
    QTRY_COMPARE(keys(arrived), QList<uint>{0x0BDA8153u});

    // A stopped monitor no longer rescans.
    monitor.stop();
    // A different PID gives a key not seen before, so a scan after stop() would raise the count;
    // the same device again would prove nothing.
    QVERIFY(addDevice(QStringLiteral("2-2"), "0bda", "8154"));
    QTest::qWait(100);
    QCOMPARE(arrived.count(), 1);
}

void UsbDeviceMonitorTest::windowsMessagesThatTriggerAScan_data()
{
    QTest::addColumn<QByteArray>("eventType");
    QTest::addColumn<uint>("message");
    QTest::addColumn<uint>("wParam");
    QTest::addColumn<bool>("scans");

    QTest::newRow("nodes changed") << QByteArray("windows_generic_MSG") << 0x0219u << 0x0007u << true;
    QTest::newRow("device arrival") << QByteArray("windows_generic_MSG") << 0x0219u << 0x8000u << true;
    QTest::newRow("device removal") << QByteArray("windows_generic_MSG") << 0x0219u << 0x8004u << false;
    QTest::newRow("other message") << QByteArray("windows_generic_MSG") << 0x0010u << 0x0007u << false;
    // Message and wParam are those of the arrival row, so only the event type can make the filter
    // ignore it.
    QTest::newRow("other event type") << QByteArray("xcb_generic_event_t") << 0x0219u << 0x8000u << false;
}

void UsbDeviceMonitorTest::windowsMessagesThatTriggerAScan()
{
    QFETCH(QByteArray, eventType);
    QFETCH(uint, message);
    QFETCH(uint, wParam);
    QFETCH(bool, scans);
    SKIP_WITHOUT_DEVICE_TREE();

    UsbDeviceMonitor monitor(m_root->path(), nullptr);
    monitor.arrivalWatcher()->setTiming({3600 * 1000}); // only the message may scan
    QSignalSpy arrived(&monitor, &UsbDeviceMonitor::deviceArrived);
    QVERIFY(monitor.start());
    // Added after the scan in start(), so the device can be reported only if the message below
    // causes another one.
    QVERIFY(addDevice(QStringLiteral("3-1"), "1a2b", "0001"));

    NativeWindowsMessage msg;
    msg.message = message;
    msg.wParam = wParam;
    long result = 0;
    QVERIFY(!monitor.nativeEventFilter(eventType, &msg, &result)); // always passed on to Qt
    // Checked without waiting: the scan has to take place within nativeEventFilter() itself.
    QCOMPARE(arrived.count(), scans ? 1 : 0);
}

void UsbDeviceMonitorTest::unreadableTreeIsLoggedAndRetried()
{
    SKIP_WITHOUT_DEVICE_TREE();
    // init() does not create this folder, so the first enumeration fails.
    const QString root = m_root->filePath(QStringLiteral("later"));
    UsbDeviceMonitor monitor(root, nullptr);
    monitor.arrivalWatcher()->setTiming({20});
    QSignalSpy arrived(&monitor, &UsbDeviceMonitor::deviceArrived);
    QTest::ignoreMessage(QtWarningMsg, "[USB 监听] 枚举 USB 设备失败，错误码：2");
    // start() succeeds although its first scan failed; the watcher must keep running for the
    // retry.
    QVERIFY(monitor.start());
    QCOMPARE(arrived.count(), 0);

    // The tree appears only now, so the report has to come from a later scan that finds the folder
    // readable.
    QVERIFY(writeFile(root + QStringLiteral("/bus/usb/devices/1-1/idVendor"), "1a2b\n"));
    QVERIFY(writeFile(root + QStringLiteral("/bus/usb/devices/1-1/idProduct"), "00ff\n"));
    QTRY_COMPARE(keys(arrived), QList<uint>{0x1A2B00FFu});
}

LOOM_TEST_MAIN(UsbDeviceMonitorTest)
#include "tst_usbdevicemonitor.moc"
