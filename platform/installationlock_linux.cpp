/*
 * Keeps the lock as an open descriptor: tryLock stores it in m_fd only once the lock is held, and
 * unlock or the destructor closes it. On the other ways out tryLock keeps no descriptor.
 */
#include "platform/installationlock.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

InstallationLock::~InstallationLock()
{
    unlock();
}

InstallationLock::Result InstallationLock::tryLock(const QString &lockFilePath, QString *errorText)
{
    // A holder gets Acquired again without a look at lockFilePath, even if it names another file.
    if (m_fd >= 0)
        return Result::Acquired;
    const auto failed = [errorText](int error) {
        if (errorText)
            *errorText = QString::fromLocal8Bit(std::strerror(error));
        return Result::Failed;
    };
    const QByteArray nativePath = QFile::encodeName(lockFilePath);
    int fd = -1;
    do {
        // O_CLOEXEC matters here: a descriptor inherited across exec would share the lock and keep
        // it held after unlock.
        fd = ::open(nativePath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return failed(errno);

    struct flock request = {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 0;  // the whole file
    request.l_pid = 0;  // must be 0 for open-file-description locks
    int result = -1;
    do {
        result = ::fcntl(fd, F_OFD_SETLK, &request);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        m_fd = fd;
        return Result::Acquired;
    }
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error == EAGAIN || error == EACCES)
        return Result::Busy;
    return failed(error);
}

void InstallationLock::unlock()
{
    if (m_fd < 0)
        return;
    // Closing our descriptor releases the lock held through it.
    ::close(m_fd);
    m_fd = -1;
}
