/*
 * Holds the lock through an open file handle, stored in m_fd as an int so that the class looks the
 * same on each platform. tryLock opens or creates the file, checks what was really opened, then
 * asks for the lock without waiting. Only success stores the handle; the other paths close it.
 */
#include "platform/installationlock.h"

#include "platform/win32support_p.h"

#include <windows.h>

InstallationLock::~InstallationLock()
{
    unlock();
}

InstallationLock::Result InstallationLock::tryLock(const QString &lockFilePath, QString *errorText)
{
    if (m_fd >= 0)
        return Result::Acquired;
    const auto failed = [errorText](DWORD error) {
        if (errorText)
            *errorText = win32ErrorText(error);
        return Result::Failed;
    };
    // The link itself when the name is one, never what it points to.
    const HANDLE file = CreateFileW(win32Path(lockFilePath).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return failed(GetLastError());
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(file, &info)) {
        // Read before CloseHandle, which may change the last error.
        const DWORD error = GetLastError();
        CloseHandle(file);
        return failed(error);
    }
    // The check asks the open handle rather than the path, so it concerns the very file that gets
    // locked below.
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(file);
        return failed(ERROR_CANT_ACCESS_FILE);
    }
    OVERLAPPED whole = {};
    // The range starts at offset 0 and spans the largest length, so an empty, newly created file
    // can be locked too.
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
        m_fd = handleToInt(file);
        return Result::Acquired;
    }
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
        return Result::Busy;
    return failed(error);
}

void InstallationLock::unlock()
{
    if (m_fd < 0)
        return;
    // Closing the handle releases the lock held through it.
    CloseHandle(intToHandle(m_fd));
    m_fd = -1;
}
