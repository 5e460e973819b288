#include "platform/filesystemsync.h"

#include <QFile>
#include <QFileDevice>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

QString systemError(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

int openForSync(const QString &path, int extraFlags, QString *errorText)
{
    int fd = -1;
    do {
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | extraFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errorText)
        *errorText = QStringLiteral("cannot open %1: %2").arg(path, systemError(errno));
    return fd;
}

// Runs call on a fresh descriptor of path and closes it; false with the reason on failure.
template <typename Call>
bool syncThrough(const QString &path, int extraFlags, const QString &what, QString *errorText, Call call)
{
    const int fd = openForSync(path, extraFlags, errorText);
    if (fd < 0)
        return false;
    int result = 0;
    do {
        result = call(fd);
    } while (result != 0 && errno == EINTR);
    const int saved = errno;
    ::close(fd);
    if (result != 0 && errorText)
        *errorText = QStringLiteral("cannot write %1 %2 to disk: %3").arg(what, path, systemError(saved));
    return result == 0;
}

} // namespace

bool syncFileSystemOf(const QString &path, QString *errorText)
{
    return syncThrough(path, 0, QStringLiteral("the file system of"), errorText, [](int fd) { return ::syncfs(fd); });
}

void startWriteBack(const QFileDevice &file, qint64 offset, qint64 length)
{
    const int fd = file.handle();
    if (fd < 0)
        return;
    // Only starts the write: no waiting here, and no metadata. A failure would show
    // again, and be reported, when the data is made durable.
    ::sync_file_range(fd, off64_t(offset), off64_t(length), SYNC_FILE_RANGE_WRITE);
}

bool syncFileData(const QString &path, QString *errorText)
{
    return syncThrough(path, O_NOFOLLOW, QStringLiteral("the file"), errorText, [](int fd) { return ::fdatasync(fd); });
}

bool syncFolder(const QString &path, QString *errorText)
{
    return syncThrough(path, O_DIRECTORY, QStringLiteral("the folder"), errorText, [](int fd) { return ::fsync(fd); });
}
