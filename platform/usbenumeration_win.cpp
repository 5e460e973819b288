#include "platform/usbenumeration.h"

#include "platform/win32support_p.h"

#include <windows.h>

#include <setupapi.h>

#include <cstddef>
#include <iterator>
#include <vector>

// Present devices through SetupAPI. Arrivals need no source of our own:
// Windows broadcasts WM_DEVICECHANGE to the top-level windows, and Qt hands
// it to the application's native event filters as "windows_generic_MSG".

// The event filter reads the message through the shared stand-in layout.
static_assert(offsetof(NativeWindowsMessage, window) == offsetof(MSG, hwnd), "MSG layout");
static_assert(offsetof(NativeWindowsMessage, message) == offsetof(MSG, message), "MSG layout");
static_assert(offsetof(NativeWindowsMessage, wParam) == offsetof(MSG, wParam), "MSG layout");
static_assert(offsetof(NativeWindowsMessage, lParam) == offsetof(MSG, lParam), "MSG layout");
static_assert(UsbDeviceChange::Message == WM_DEVICECHANGE, "message number");

namespace {

// A list of NUL-terminated strings ending in an empty one.
QStringList fromMultiString(const wchar_t *list, size_t units)
{
    QStringList strings;
    size_t start = 0;
    for (size_t i = 0; i < units; ++i) {
        if (list[i] != L'\0')
            continue;
        if (i == start)
            break;
        strings.append(QString::fromWCharArray(list + start, int(i - start)));
        start = i + 1;
    }
    return strings;
}

} // namespace

bool listUsbDevices(const QString &, QList<UsbDeviceRecord> *devices, int *errorCode)
{
    devices->clear();
    HDEVINFO list = SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (list == INVALID_HANDLE_VALUE) {
        if (errorCode)
            *errorCode = int(GetLastError());
        return false;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(list, index, &device); ++index) {
        DWORD size = 0;
        SetupDiGetDeviceRegistryPropertyW(list, &device, SPDRP_HARDWAREID, nullptr, nullptr, 0, &size);
        if (size <= 1)
            continue; // no hardware identifiers to read
        std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
        if (!SetupDiGetDeviceRegistryPropertyW(list, &device, SPDRP_HARDWAREID, nullptr,
                                               reinterpret_cast<PBYTE>(buffer.data()), size, nullptr))
            continue;
        UsbDeviceRecord record;
        record.hardwareIds = fromMultiString(buffer.data(), buffer.size());
        wchar_t instance[512] = {};
        if (SetupDiGetDeviceInstanceIdW(list, &device, instance, DWORD(std::size(instance)), nullptr))
            record.name = QString::fromWCharArray(instance);
        if (!record.hardwareIds.isEmpty())
            devices->append(record);
    }
    SetupDiDestroyDeviceInfoList(list);
    if (errorCode)
        *errorCode = 0;
    return true;
}

UsbArrivalWatcher::UsbArrivalWatcher(const QString &sysfsRoot, QObject *parent)
    : QObject(parent)
    , m_root(sysfsRoot)
{
}

UsbArrivalWatcher::~UsbArrivalWatcher() = default;

void UsbArrivalWatcher::start()
{
    // The device-change broadcast reaches the native event filter; there is
    // nothing to open here.
    m_started = true;
}

void UsbArrivalWatcher::stop()
{
    m_started = false;
}

bool UsbArrivalWatcher::isWatching() const
{
    return m_started;
}
