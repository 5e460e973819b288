/*
 * Lists the USB devices and emits deviceArrived() for each vendor/product pair that is new to this
 * object. start(), the watcher's signal and a native arrival message all lead to scan(). No
 * trigger tells it which device came, so it lists everything and compares the result with
 * m_seenKeys. stop() ends the triggers but keeps that set, so a restart does not repeat earlier
 * reports.
 */
#include "device/usbdevicemonitor.h"

#include "platform/usbenumeration.h"

#include <QCoreApplication>
#include <QDebug>
#include <QList>
#include <QRegularExpression>

#include <algorithm>

UsbDeviceMonitor::UsbDeviceMonitor(QObject *parent)
    : UsbDeviceMonitor(QStringLiteral("/sys"), parent)
{
}

UsbDeviceMonitor::UsbDeviceMonitor(const QString &sysfsRoot, QObject *parent)
    : QObject(parent)
    , m_watcher(new UsbArrivalWatcher(sysfsRoot, this))
{
    connect(m_watcher, &UsbArrivalWatcher::devicesMayHaveArrived, this, &UsbDeviceMonitor::scan);
}

UsbDeviceMonitor::~UsbDeviceMonitor()
{
    stop();
}

// Receivers should be connected before this call, since the scan emits for devices that are
// already plugged in. A repeated call scans again but does not install the filter twice.
bool UsbDeviceMonitor::start()
{
    bool haveApplication = true;
    if (!m_filterInstalled) {
        if (QCoreApplication *app = QCoreApplication::instance()) {
            app->installNativeEventFilter(this);
            m_filterInstalled = true;
        } else {
            qWarning().noquote() << "[USB 监听] 缺少 QCoreApplication，无法接收设备插入事件。";
            haveApplication = false;
        }
    }
    // Without an event loop nothing would deliver the watcher's notifications.
    if (m_filterInstalled)
        m_watcher->start();
    scan();
    return haveApplication;
}

// Also run by the destructor, so the application does not keep a pointer to a destroyed filter.
// The application object may be gone first, hence the check.
void UsbDeviceMonitor::stop()
{
    m_watcher->stop();
    if (!m_filterInstalled)
        return;
    if (QCoreApplication *app = QCoreApplication::instance())
        app->removeNativeEventFilter(this);
    m_filterInstalled = false;
}

// Vendor 0 is refused, while product 0 is allowed.
bool UsbDeviceMonitor::isValidKey(uint vid, uint pid)
{
    return vid >= 1 && vid <= 0xFFFF && pid <= 0xFFFF;
}

bool UsbDeviceMonitor::hasSeenDevice(uint vid, uint pid) const
{
    // The range test comes before the shift: vendor 0x10001 would lose its top bit and be looked
    // up as vendor 1.
    return isValidKey(vid, pid) && m_seenKeys.contains((vid << 16) | pid);
}

// "USB\VID_1234&PID_abcd" gives 0x1234ABCD. Strings without the pattern are skipped, and several
// strings for one device collapse into one key.
QSet<quint32> UsbDeviceMonitor::keysFromHardwareIds(const QStringList &hardwareIds)
{
    // Upper-case "VID_"/"PID_" only, as Windows writes them; the digits may be either case.
    static const QRegularExpression pattern(QStringLiteral("VID_([0-9A-Fa-f]{4})[&_]PID_([0-9A-Fa-f]{4})"));
    QSet<quint32> keys;
    for (const QString &id : hardwareIds) {
        const QRegularExpressionMatch match = pattern.match(id);
        if (!match.hasMatch())
            continue;
        bool vidOk = false;
        bool pidOk = false;
        const uint vid = match.captured(1).toUInt(&vidOk, 16);
        const uint pid = match.captured(2).toUInt(&pidOk, 16);
        if (vidOk && pidOk && isValidKey(vid, pid))
            keys.insert((vid << 16) | pid);
    }
    return keys;
}

bool UsbDeviceMonitor::nativeEventFilter(const QByteArray &eventType, void *message, long *result)
{
    Q_UNUSED(result)
    if (isUsbArrivalMessage(eventType, message))
        scan();
    // False lets the message go on to its other handlers.
    return false;
}

void UsbDeviceMonitor::scan()
{
    QList<UsbDeviceRecord> devices;
    int errorCode = 0;
    if (!listUsbDevices(m_watcher->sysfsRoot(), &devices, &errorCode)) {
        qWarning().noquote() << QStringLiteral("[USB 监听] 枚举 USB 设备失败，错误码：%1").arg(errorCode);
        // The seen set is unchanged after a failed listing, so the next scan can still report what
        // this one missed.
        return;
    }
    QSet<quint32> found;
    for (const UsbDeviceRecord &device : qAsConst(devices))
        found.unite(keysFromHardwareIds(device.hardwareIds));

    QList<quint32> fresh;
    for (const quint32 key : qAsConst(found)) {
        if (!m_seenKeys.contains(key)) {
            // Marked before anything is emitted, so a receiver that causes another scan does not
            // get the same key twice.
            m_seenKeys.insert(key);
            fresh.append(key);
        }
    }
    std::sort(fresh.begin(), fresh.end()); // a stable order for the log and the receivers
    for (const quint32 key : qAsConst(fresh)) {
        qDebug().noquote() << QStringLiteral("[USB 监听] 检测到设备插入：VID=0x%1 PID=0x%2")
                                  .arg(key >> 16, 4, 16, QLatin1Char('0'))
                                  .arg(key & 0xFFFF, 4, 16, QLatin1Char('0'));
        emit deviceArrived(key);
    }
}
