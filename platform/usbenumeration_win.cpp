#include "platform/usbenumeration.h"

#include "platform/win32support_p.h"

// Device enumeration (SetupAPI) and arrival messages are not wired up in this
// build yet: listing fails with NotSupported and the watcher never watches.

bool listUsbDevices(const QString &, QList<UsbDeviceRecord> *devices, int *errorCode)
{
    if (devices)
        devices->clear();
    const int code = reportUnavailable("USB device enumeration");
    if (errorCode)
        *errorCode = code;
    return false;
}

UsbArrivalWatcher::UsbArrivalWatcher(const QString &sysfsRoot, QObject *parent)
    : QObject(parent)
    , m_root(sysfsRoot)
{
}

UsbArrivalWatcher::~UsbArrivalWatcher() = default;

void UsbArrivalWatcher::start()
{
    reportUnavailable("Watching USB arrivals");
}

void UsbArrivalWatcher::stop()
{
}

bool UsbArrivalWatcher::isWatching() const
{
    return false;
}
