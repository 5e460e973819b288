/*
 * Lists USB devices from the sysfs tree and reports arrivals from two sources, udev events and a
 * periodic rescan. Both compare or refresh the same baseline, m_lastSnapshot, so a device reported
 * by one is not reported again by the other. When udev cannot be opened, the timer carries on
 * alone. start opens both sources and stop ends both; the timer's state is what isWatching
 * reports.
 */
#include "platform/usbenumeration.h"

#include "platform/fileattributes.h"

#include <QDebug>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <libudev.h>

namespace {

// A file that cannot be opened gives the same empty result as an empty one, which usbHardwareIds
// treats as a missing value.
QByteArray readSysfsValue(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    // sysfs attributes are one short line; never read more than a page.
    return file.read(4096).trimmed();
}

} // namespace

bool listUsbDevices(const QString &sysfsRoot, QList<UsbDeviceRecord> *devices, int *errorCode)
{
    if (devices)
        devices->clear();
    if (errorCode)
        *errorCode = 0;
    const QString folder = sysfsRoot + QStringLiteral("/bus/usb/devices");
    const QByteArray nativeFolder = QFile::encodeName(folder);
    DIR *dir = ::opendir(nativeFolder.constData());
    if (!dir) {
        // errno is translated straight after opendir fails, before another call can overwrite it.
        if (errorCode)
            *errorCode = windowsErrorFromErrno(errno);
        return false;
    }
    QStringList names;
    while (const dirent *entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        names << name;
    }
    ::closedir(dir);
    // readdir promises no order, so sorting keeps the result stable between calls.
    names.sort();

    for (const QString &name : qAsConst(names)) {
        const QString base = folder + QLatin1Char('/') + name + QLatin1Char('/');
        const QStringList ids = usbHardwareIds(readSysfsValue(base + QStringLiteral("idVendor")),
                                               readSysfsValue(base + QStringLiteral("idProduct")),
                                               readSysfsValue(base + QStringLiteral("bcdDevice")));
        // Interfaces such as "1-1:1.0" sit in the same folder but have no idVendor, so their list
        // is empty.
        if (ids.isEmpty())
            continue;
        if (devices)
            devices->append(UsbDeviceRecord{name, ids});
    }
    return true;
}

UsbArrivalWatcher::UsbArrivalWatcher(const QString &sysfsRoot, QObject *parent)
    : QObject(parent)
    , m_root(sysfsRoot)
{
}

UsbArrivalWatcher::~UsbArrivalWatcher()
{
    closeUdev();
}

void UsbArrivalWatcher::start()
{
    if (isWatching())
        return;
    // The monitor opens before the baseline is taken. A device plugged in between the two is
    // already in the baseline, so rescan would not see it as new, but its queued event still
    // reports it.
    openUdev();
    m_lastSnapshot = snapshot();
    if (!m_rescanTimer) {
        m_rescanTimer = new QTimer(this);
        connect(m_rescanTimer, &QTimer::timeout, this, &UsbArrivalWatcher::rescan);
    }
    m_rescanTimer->start(m_timing.rescanIntervalMs);
}

void UsbArrivalWatcher::stop()
{
    if (m_rescanTimer)
        m_rescanTimer->stop();
    closeUdev();
}

bool UsbArrivalWatcher::isWatching() const
{
    return m_rescanTimer && m_rescanTimer->isActive();
}

QSet<QString> UsbArrivalWatcher::snapshot() const
{
    QList<UsbDeviceRecord> devices;
    int errorCode = 0;
    QSet<QString> result;
    if (!listUsbDevices(m_root, &devices, &errorCode))
        return result; // an unreadable tree looks empty; when it comes back everything is new
    // The key joins port and most specific ID, so a different model in the same port counts as an
    // arrival. constFirst needs a non-empty list, which listUsbDevices ensures by skipping devices
    // without IDs.
    for (const UsbDeviceRecord &device : qAsConst(devices))
        result.insert(device.name + QLatin1Char('|') + device.hardwareIds.constFirst());
    return result;
}

void UsbArrivalWatcher::rescan()
{
    const QSet<QString> current = snapshot();
    bool arrived = false;
    for (const QString &entry : current) {
        if (!m_lastSnapshot.contains(entry)) {
            arrived = true;
            break;
        }
    }
    // The baseline is replaced even when nothing arrived, so a device seen as gone counts as new
    // when it returns.
    m_lastSnapshot = current;
    if (arrived)
        emit devicesMayHaveArrived();
}

void UsbArrivalWatcher::openUdev()
{
    if (m_udevMonitor)
        return;
    m_udev = udev_new();
    if (!m_udev) {
        qWarning().noquote() << "[USB 监听] udev 不可用，仅靠定时重新扫描。";
        return;
    }
    m_udevMonitor = udev_monitor_new_from_netlink(m_udev, "udev");
    if (!m_udevMonitor
        || udev_monitor_filter_add_match_subsystem_devtype(m_udevMonitor, "usb", "usb_device") < 0
        || udev_monitor_enable_receiving(m_udevMonitor) < 0) {
        qWarning().noquote() << "[USB 监听] 无法打开 udev 监视器，仅靠定时重新扫描。";
        // Also releases the context when the monitor was not created, leaving hasUdevMonitor
        // false.
        closeUdev();
        return;
    }
    const int fd = udev_monitor_get_fd(m_udevMonitor);
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &UsbArrivalWatcher::onUdevReadable);
}

void UsbArrivalWatcher::closeUdev()
{
    // The notifier goes first because it watches the monitor's descriptor. Clearing each pointer
    // lets stop and the destructor both call this.
    delete m_notifier;
    m_notifier = nullptr;
    if (m_udevMonitor)
        udev_monitor_unref(m_udevMonitor);
    m_udevMonitor = nullptr;
    if (m_udev)
        udev_unref(m_udev);
    m_udev = nullptr;
}

void UsbArrivalWatcher::onUdevReadable()
{
    if (!m_udevMonitor)
        return;
    bool arrived = false;
    // Drain everything queued; one rescan covers them all.
    while (udev_device *device = udev_monitor_receive_device(m_udevMonitor)) {
        const char *action = udev_device_get_action(device);
        if (action && std::strcmp(action, "add") == 0)
            arrived = true;
        udev_device_unref(device);
    }
    if (arrived) {
        // Refreshed before the signal, so the next timer rescan does not announce the same device
        // again.
        m_lastSnapshot = snapshot();
        emit devicesMayHaveArrived();
    }
}
