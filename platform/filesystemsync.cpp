#include "platform/filesystemsync.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

bool syncFileSystemOf(const QString &path, QString *errorText)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int saved = errno;
        if (errorText)
            *errorText = QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(saved)));
        return false;
    }
    const bool synced = ::syncfs(fd) == 0;
    const int saved = errno;
    ::close(fd);
    if (!synced && errorText)
        *errorText = QStringLiteral("cannot write the file system of %1 to disk: %2")
                         .arg(path, QString::fromLocal8Bit(std::strerror(saved)));
    return synced;
}
