#include "platform/shortcutfile.h"

#include "platform/fileattributes.h"
#include "platform/windowserror.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

} // namespace

int writeShortcutFile(const QString &path, const ShortcutFileFields &fields)
{
    if (path.isEmpty() || QFileInfo(path).fileName().isEmpty())
        return WindowsError::InvalidParameter;
    QByteArray temporary = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return windowsErrorFromErrno(errno);
    int error = 0;
    // rwx for the owner, read and run for others: what a desktop wants of a launcher.
    if (!writeAll(fd, desktopEntryText(fields)) || ::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.constData());
        return windowsErrorFromErrno(error);
    }
    return WindowsError::Success;
}
