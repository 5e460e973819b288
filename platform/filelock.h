#pragma once

#include <QString>

// An exclusive cross-process lock on a lock file: an open-file-description
// lock (fcntl F_OFD_SETLK / F_OFD_SETLKW) on the whole file, on Windows a
// LockFileEx lock (waiters poll there rather than queue).
//
// The lock belongs to this object's own open of the file, so it conflicts with
// every other FileLock, other threads of this process included, and it goes
// away with its holder however the holder ends (a crash or SIGKILL included).
// A lock is never taken over: there is no age after which a live holder loses
// it. Waiters queue in the kernel and get the lock in turn.
class FileLock
{
public:
    explicit FileLock(const QString &path);
    ~FileLock(); // releases the lock
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    // Creates the lock file when missing and takes the lock, waiting up to
    // timeoutMs for the holder to let go (0: one attempt). Windows error code:
    // Success, LockViolation when it is still held after timeoutMs, or the
    // code of the failure to open the lock file.
    [[nodiscard]] int lock(int timeoutMs);
    void unlock();
    bool isLocked() const { return m_fd >= 0; }
    QString path() const { return m_path; }

private:
    QString m_path;
    int m_fd = -1;
};
