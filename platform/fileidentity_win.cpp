/*
 * Builds an identity from one open handle, so volume, index, size and time describe the same entry
 * even if the path is renamed meanwhile. A failed open or query returns the default identity,
 * which is invalid.
 */
#include "platform/fileidentity.h"

#include "platform/win32support_p.h"

#include <windows.h>

FileIdentity fileIdentity(const QString &path)
{
    FileIdentity identity;
    // The entry itself, a link included; folders need backup semantics to open.
    const HANDLE file = CreateFileW(win32Path(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return identity;
    BY_HANDLE_FILE_INFORMATION info = {};
    const bool read = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!read)
        return identity;
    identity.valid = true;
    identity.device = quint64(info.dwVolumeSerialNumber);
    // Widened before the shift, because shifting a 32-bit value by 32 is undefined.
    identity.inode = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity.size = qint64((quint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    // 100-nanosecond units since 1601; only compared, never shown.
    const quint64 ticks = (quint64(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    identity.modifiedNs = qint64(ticks) * 100;
    return identity;
}
