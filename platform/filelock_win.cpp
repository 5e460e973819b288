#include "platform/filelock.h"

#include "platform/win32support_p.h"
#include "platform/windowserror.h"

#include <QElapsedTimer>

#include <windows.h>

namespace {

// Polled while another holder keeps the lock; LockFileEx has no timed wait.
constexpr DWORD kRetryPauseMs = 10;

} // namespace

int FileLock::lock(int timeoutMs)
{
    if (m_fd >= 0)
        return WindowsError::Success;
    const HANDLE file = CreateFileW(win32Path(m_path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return int(GetLastError());
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        OVERLAPPED whole = {};
        // A lock held through this handle is dropped by the system when the
        // handle closes, however its holder ends.
        if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
            m_fd = handleToInt(file);
            return WindowsError::Success;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
            CloseHandle(file);
            return int(error);
        }
        if (timer.elapsed() >= timeoutMs) {
            CloseHandle(file);
            return WindowsError::LockViolation;
        }
        Sleep(kRetryPauseMs);
    }
}

void FileLock::unlock()
{
    if (m_fd < 0)
        return;
    CloseHandle(intToHandle(m_fd));
    m_fd = -1;
}
