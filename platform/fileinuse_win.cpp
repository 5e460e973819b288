#include "platform/fileinuse.h"

#include "platform/win32support_p.h"

#include <windows.h>

QVector<int> exclusiveOpenResults(const QStringList &paths)
{
    QVector<int> results;
    results.reserve(paths.size());
    for (const QString &path : paths)
        results.append(exclusiveOpenResult(path));
    return results;
}

int exclusiveOpenResult(const QString &path)
{
    // Nothing named is nothing there, as on Linux (the system would say
    // "path not found").
    if (path.isEmpty())
        return FileInUseError::FileNotFound;
    const std::wstring nativePath = win32Path(path);
    const DWORD attributes = GetFileAttributesW(nativePath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return int(GetLastError());
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return FileInUseError::AccessDenied;
    // The real thing: read and write access with no sharing at all fails with
    // a sharing violation while anyone else has the file open.
    const HANDLE file = CreateFileW(nativePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return int(GetLastError());
    CloseHandle(file);
    return FileInUseError::Success;
}
