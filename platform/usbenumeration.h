#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class QSocketNotifier;
class QTimer;
struct udev;
struct udev_monitor;

// Present USB devices and their arrivals.
//
// Devices are read from sysfs (<root>/bus/usb/devices/*/idVendor, idProduct,
// bcdDevice) and described by hardware-ID lists of the Windows form
// ("USB\VID_1A2B&PID_00FF&REV_0100", "USB\VID_1A2B&PID_00FF"), so the code that
// interprets them is the same on every system.
//
// Arrivals come from a udev monitor (subsystem "usb", type "usb_device"). Where
// no udev daemon sends events (containers, minimal systems) a slow rescan of
// the tree notices devices that appeared since the last look.
//
// On Windows the present devices come from SetupAPI (enumerator "USB", every
// class) with the system's own hardware-ID lists, the root is not used, and
// the watcher has nothing to do: Windows broadcasts WM_DEVICECHANGE to the
// top-level windows, which reaches the application's native event filter.

struct UsbDeviceRecord
{
    QString name;            // the sysfs entry, e.g. "1-1.4"
    QStringList hardwareIds; // most specific first
};

// Reads the present devices below sysfsRoot. Entries without a readable vendor
// and product id (interfaces, root hubs of odd drivers) are skipped. Returns
// false with *errorCode (a Windows error code) when the device folder cannot
// be listed at all.
[[nodiscard]] bool listUsbDevices(const QString &sysfsRoot, QList<UsbDeviceRecord> *devices, int *errorCode);

// The hardware-ID list of one device from its sysfs values (hex text as sysfs
// writes it, e.g. "1a2b").
QStringList usbHardwareIds(const QByteArray &idVendor, const QByteArray &idProduct, const QByteArray &bcdDevice);

// Stand-in layout of the Windows window message that carries device changes,
// so the same event filter code can be driven on every system.
struct NativeWindowsMessage
{
    void *window = nullptr;
    quint32 message = 0;
    quintptr wParam = 0;
    qintptr lParam = 0;
    quint32 time = 0;
    qint32 pointX = 0;
    qint32 pointY = 0;
};

namespace UsbDeviceChange {
enum : quint32 {
    Message = 0x0219,      // WM_DEVICECHANGE
    NodesChanged = 0x0007, // DBT_DEVNODES_CHANGED
    Arrival = 0x8000,      // DBT_DEVICEARRIVAL
    RemoveComplete = 0x8004,
};
}

// True when a native event is the Windows device-change message that asks for
// a rescan (nodes changed or a device arrived).
bool isUsbArrivalMessage(const QByteArray &eventType, const void *message);

class UsbArrivalWatcher : public QObject
{
    Q_OBJECT
public:
    struct Timing
    {
        int rescanIntervalMs = 3000; // slow: only the fallback where udev is silent
    };

    explicit UsbArrivalWatcher(const QString &sysfsRoot = QStringLiteral("/sys"), QObject *parent = nullptr);
    ~UsbArrivalWatcher() override;

    QString sysfsRoot() const { return m_root; }
    void setTiming(const Timing &timing) { m_timing = timing; }

    // Opens the udev monitor (when it can) and starts the rescan timer. The
    // rescan baseline is the tree as it is now.
    void start();
    void stop();
    bool isWatching() const;
    bool hasUdevMonitor() const { return m_udevMonitor != nullptr; }

signals:
    // Something may have been plugged in; the receiver rescans.
    void devicesMayHaveArrived();

private:
    void onUdevReadable();
    void rescan();
    QSet<QString> snapshot() const;
    void openUdev();
    void closeUdev();

    QString m_root;
    Timing m_timing;
    QTimer *m_rescanTimer = nullptr;
    QSocketNotifier *m_notifier = nullptr;
    struct udev *m_udev = nullptr;
    struct udev_monitor *m_udevMonitor = nullptr;
    QSet<QString> m_lastSnapshot;
    bool m_started = false; // Windows: between start() and stop()
};
