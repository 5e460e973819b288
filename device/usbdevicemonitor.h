#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

class UsbArrivalWatcher;

// Reports every USB vendor/product pair it has not reported before. A device
// that is unplugged stays seen, so plugging it in again reports nothing.
class UsbDeviceMonitor : public QObject, public QAbstractNativeEventFilter
{
    Q_OBJECT
public:
    explicit UsbDeviceMonitor(QObject *parent = nullptr);
    // sysfsRoot replaces "/sys", so tests can use a tree of their own.
    UsbDeviceMonitor(const QString &sysfsRoot, QObject *parent);
    ~UsbDeviceMonitor() override;

    // Starts listening (once) and scans at once. False only when there is no
    // application object to deliver device events; the scan runs anyway.
    [[nodiscard]] bool start();
    void stop();
    bool hasSeenDevice(uint vid, uint pid) const;

    bool nativeEventFilter(const QByteArray &eventType, void *message, long *result) override;

    // Every valid key named by a hardware-ID list (VID in the upper 16 bits).
    static QSet<quint32> keysFromHardwareIds(const QStringList &hardwareIds);
    static bool isValidKey(uint vid, uint pid);

    // The Linux arrival source, so tests can shorten its rescan interval.
    UsbArrivalWatcher *arrivalWatcher() const { return m_watcher; }

signals:
    void deviceArrived(uint hardwareKey);

private:
    void scan();

    UsbArrivalWatcher *m_watcher = nullptr;
    bool m_filterInstalled = false;
    QSet<quint32> m_seenKeys;
};
