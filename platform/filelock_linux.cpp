#include "platform/filelock.h"

#include "platform/fileattributes.h"
#include "platform/windowserror.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct flock wholeFileWriteLock()
{
    struct flock request = {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 0; // to the end, however long the file grows
    request.l_pid = 0; // required to be 0 for open-file-description locks
    return request;
}

// 0 when the lock is ours, else the errno of the attempt.
int takeLock(int fd, bool wait)
{
    for (;;) {
        struct flock request = wholeFileWriteLock();
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &request) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

// A blocking wait with an overall limit. The kernel has no timed form of
// F_OFD_SETLKW, so the wait runs on a helper thread that owns the descriptor
// until it is handed over; a caller that gives up leaves the descriptor to the
// helper, which closes it (dropping a lock that came too late) when its wait ends.
struct Waiter
{
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    int error = 0;
    int fd = -1;
};

int waitForLock(int fd, int timeoutMs, int *lockedFd)
{
    auto waiter = std::make_shared<Waiter>();
    waiter->fd = fd;
    std::thread([waiter] {
        const int error = takeLock(waiter->fd, true);
        std::lock_guard<std::mutex> guard(waiter->mutex);
        waiter->error = error;
        waiter->finished = true;
        if (waiter->abandoned)
            ::close(waiter->fd);
        waiter->done.notify_all();
    }).detach();

    std::unique_lock<std::mutex> guard(waiter->mutex);
    if (!waiter->done.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return waiter->finished; })) {
        waiter->abandoned = true;
        return EAGAIN;
    }
    if (waiter->error != 0) {
        ::close(fd);
        return waiter->error;
    }
    *lockedFd = fd;
    return 0;
}

} // namespace

int FileLock::lock(int timeoutMs)
{
    if (m_fd >= 0)
        return WindowsError::Success;
    const QByteArray nativePath = QFile::encodeName(m_path);
    const int fd = ::open(nativePath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return windowsErrorFromErrno(errno);

    int error = takeLock(fd, false);
    if (error == 0) {
        m_fd = fd;
        return WindowsError::Success;
    }
    if ((error == EAGAIN || error == EACCES) && timeoutMs > 0) {
        // The descriptor now belongs to the wait.
        error = waitForLock(fd, timeoutMs, &m_fd);
        if (error == 0)
            return WindowsError::Success;
    } else {
        ::close(fd);
    }
    return error == EAGAIN || error == EACCES ? int(WindowsError::LockViolation) : windowsErrorFromErrno(error);
}

void FileLock::unlock()
{
    if (m_fd < 0)
        return;
    // Closing the descriptor releases the lock held through it.
    ::close(m_fd);
    m_fd = -1;
}
