#include "platform/filesystemsync.h"

#include "platform/win32support_p.h"

#include <QFileInfo>

#include <vector>

#include <windows.h>

namespace {

bool fail(QString *errorText, const QString &text)
{
    if (errorText)
        *errorText = text;
    return false;
}

} // namespace

bool syncFileSystemOf(const QString &path, QString *errorText)
{
    const std::wstring nativePath = win32Path(QFileInfo(path).absoluteFilePath());
    std::vector<wchar_t> mountPoint(nativePath.size() + 2);
    if (!GetVolumePathNameW(nativePath.c_str(), mountPoint.data(), DWORD(mountPoint.size()))) {
        const DWORD error = GetLastError();
        return fail(errorText, QStringLiteral("cannot find the volume of %1: %2").arg(path, win32ErrorText(error)));
    }
    // "C:\" -> "\\.\C:": flushing the volume handle writes out every file
    // and folder of that volume (it needs the rights the downloader runs with).
    std::wstring volume(mountPoint.data());
    if (!volume.empty() && volume.back() == L'\\')
        volume.pop_back();
    if (volume.size() == 2 && volume[1] == L':')
        volume = L"\\\\.\\" + volume;
    const HANDLE handle = CreateFileW(volume.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return fail(errorText, QStringLiteral("cannot open the volume of %1: %2").arg(path, win32ErrorText(error)));
    }
    const bool flushed = FlushFileBuffers(handle);
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!flushed)
        return fail(errorText, QStringLiteral("cannot write the file system of %1 to disk: %2")
                                   .arg(path, win32ErrorText(error)));
    return true;
}
