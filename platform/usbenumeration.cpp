/*
 * Turns sysfs hex text into Windows-style hardware IDs and recognises the device-change message.
 * Both functions work on their arguments alone and keep no state.
 */
#include "platform/usbenumeration.h"

namespace {

// Four upper-case hex digits, or empty when the value is not a 16-bit hex number.
QString hex4(const QByteArray &value)
{
    bool ok = false;
    const uint number = value.toUInt(&ok, 16);
    if (!ok || number > 0xFFFF)
        return QString();
    // Pads to four digits, so "ff" becomes "00FF" and "1a2b" becomes "1A2B".
    return QStringLiteral("%1").arg(number, 4, 16, QLatin1Char('0')).toUpper();
}

} // namespace

QStringList usbHardwareIds(const QByteArray &idVendor, const QByteArray &idProduct, const QByteArray &bcdDevice)
{
    const QString vid = hex4(idVendor);
    const QString pid = hex4(idProduct);
    if (vid.isEmpty() || pid.isEmpty())
        return QStringList();
    const QString base = QStringLiteral("USB\\VID_%1&PID_%2").arg(vid, pid);
    QStringList ids;
    // Vendor and product are required, but an unreadable revision only drops the longer ID. The
    // longer one goes first because the list runs from most to least specific.
    const QString rev = hex4(bcdDevice);
    if (!rev.isEmpty())
        ids << base + QStringLiteral("&REV_") + rev;
    ids << base;
    return ids;
}

bool isUsbArrivalMessage(const QByteArray &eventType, const void *message)
{
    if (eventType != "windows_generic_MSG" || !message)
        return false;
    const auto *msg = static_cast<const NativeWindowsMessage *>(message);
    return msg->message == UsbDeviceChange::Message
        && (msg->wParam == UsbDeviceChange::NodesChanged || msg->wParam == UsbDeviceChange::Arrival);
}
