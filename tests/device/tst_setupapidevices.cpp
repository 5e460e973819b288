// The USB monitor on the system's own device list (SetupAPI) and with
// device-change messages in the system's message layout. Under Wine the list
// is empty: what this can show there is that the enumeration succeeds and
// the messages are told apart; a real arrival needs Windows and a device.

#include "device/usbdevicemonitor.h"

#include "platform/usbenumeration.h"

#include "tests/support/logcapture.h"
#include "tests/support/testmain.h"

#include <QSignalSpy>
#include <QtTest>

class SetupApiDevicesTest : public QObject
{
    Q_OBJECT

private slots:
    void presentDevicesAreListedWithTheirHardwareIds();
    void deviceChangeMessages_data();
    void deviceChangeMessages();
};

void SetupApiDevicesTest::presentDevicesAreListedWithTheirHardwareIds()
{
    QList<UsbDeviceRecord> devices;
    int code = -1;
    QVERIFY(listUsbDevices(QString(), &devices, &code));
    QCOMPARE(code, 0);
    for (const UsbDeviceRecord &device : qAsConst(devices)) {
        QVERIFY2(!device.hardwareIds.isEmpty(), qPrintable(device.name));
        for (const QString &id : device.hardwareIds)
            QVERIFY2(!id.isEmpty(), qPrintable(device.name));
    }
    qInfo() << "USB devices present:" << devices.size();

    UsbDeviceMonitor monitor(nullptr);
    QSignalSpy arrived(&monitor, &UsbDeviceMonitor::deviceArrived);
    LogCapture log;
    QVERIFY(monitor.start());
    QVERIFY(monitor.arrivalWatcher()->isWatching());
    QVERIFY(log.lines(QtWarningMsg).isEmpty());
    // Each device the list names with a VID and PID is reported once.
    QSet<quint32> expected;
    for (const UsbDeviceRecord &device : qAsConst(devices))
        expected.unite(UsbDeviceMonitor::keysFromHardwareIds(device.hardwareIds));
    QCOMPARE(arrived.count(), expected.size());
    monitor.stop();
    QVERIFY(!monitor.arrivalWatcher()->isWatching());
}

void SetupApiDevicesTest::deviceChangeMessages_data()
{
    QTest::addColumn<QByteArray>("eventType");
    QTest::addColumn<uint>("message");
    QTest::addColumn<uint>("wParam");
    QTest::addColumn<bool>("rescan");

    QTest::newRow("nodes changed") << QByteArray("windows_generic_MSG") << 0x0219u << 0x0007u << true;
    QTest::newRow("device arrival") << QByteArray("windows_generic_MSG") << 0x0219u << 0x8000u << true;
    QTest::newRow("device removal") << QByteArray("windows_generic_MSG") << 0x0219u << 0x8004u << false;
    QTest::newRow("other message") << QByteArray("windows_generic_MSG") << 0x0010u << 0x0007u << false;
    QTest::newRow("dispatcher message") << QByteArray("windows_dispatcher_MSG") << 0x0219u << 0x0007u << false;
}

void SetupApiDevicesTest::deviceChangeMessages()
{
    QFETCH(QByteArray, eventType);
    QFETCH(uint, message);
    QFETCH(uint, wParam);
    QFETCH(bool, rescan);

    // The stand-in layout is the system's message record (checked when the
    // platform layer is compiled), so this is what Qt hands the filter.
    NativeWindowsMessage msg;
    msg.message = message;
    msg.wParam = wParam;
    QCOMPARE(isUsbArrivalMessage(eventType, &msg), rescan);

    UsbDeviceMonitor monitor(nullptr);
    QVERIFY(monitor.start());
    LogCapture log;
    long result = 0;
    QVERIFY(!monitor.nativeEventFilter(eventType, &msg, &result)); // always passed on to Qt
    QVERIFY(log.lines(QtWarningMsg).isEmpty()); // a rescan, when there was one, enumerated fine
}

LOOM_TEST_MAIN(SetupApiDevicesTest)
#include "tst_setupapidevices.moc"
