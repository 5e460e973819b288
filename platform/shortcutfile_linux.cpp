/*
 * Stores shortcuts as desktop entry files and reads them back. Writing goes through a temporary
 * file beside the destination, which takes over the final name only after its content and mode are
 * complete, so a failure before that leaves an existing shortcut untouched. Reading splits the
 * file into key and value lines and undoes the escapes. Failures of both are returned as HRESULT
 * values.
 */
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

// write may take fewer bytes than asked, so the loop goes on from where it stopped: of 10 bytes
// with 4 taken, 6 remain. On false, errno still holds the reason for the caller.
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

QString shortcutFileSuffix()
{
    return QStringLiteral(".desktop");
}

bool shortcutFileExists(const QString &path)
{
    const QFileInfo info(path);
    // exists() follows a symbolic link and is false for a dangling one, so the link itself is
    // checked as well.
    return info.exists() || info.isSymLink();
}

ShortcutComponentScope::ShortcutComponentScope() = default;

ShortcutComponentScope::~ShortcutComponentScope() = default;

quint32 writeShortcutFile(const QString &path, const ShortcutFileFields &fields, bool *objectNotCreated)
{
    if (objectNotCreated)
        *objectNotCreated = false;
    // A path ending in a slash has no file name and is refused too.
    if (path.isEmpty() || QFileInfo(path).fileName().isEmpty())
        return hresultFromWindowsError(WindowsError::InvalidParameter);
    // The same directory keeps the rename within one file system. mkostemp replaces the six X in
    // place, so this array then holds the real name.
    QByteArray temporary = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return hresultFromWindowsError(windowsErrorFromErrno(errno));
    // Keeps the first failure; later steps must not overwrite it.
    int error = 0;
    // rwx for the owner, read and run for others: what a desktop wants of a launcher.
    if (!writeAll(fd, desktopEntryText(fields)) || ::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0)
        error = errno;
    // Closes the descriptor on every path, also after a failed write.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0)
        error = errno;
    // The reason was saved in error, so unlink may change errno freely.
    if (error != 0) {
        ::unlink(temporary.constData());
        return hresultFromWindowsError(windowsErrorFromErrno(error));
    }
    return 0;
}

quint32 readShortcutFile(const QString &path, ShortcutFileFields *fields)
{
    QFile file(path);
    // fields is left untouched when the file cannot be opened.
    if (!file.open(QIODevice::ReadOnly))
        return hresultFromWindowsError(file.exists() ? WindowsError::AccessDenied : WindowsError::FileNotFound);
    *fields = ShortcutFileFields();
    for (const QByteArray &line : file.readAll().split('\n')) {
        const int equals = line.indexOf('=');
        // Skips lines without an equals sign, such as the group header, and lines with an empty
        // key. Only the first sign separates, so a value may contain more.
        if (equals <= 0)
            continue;
        const QByteArray key = line.left(equals);
        const QString value = desktopEntryValue(QString::fromUtf8(line.mid(equals + 1)));
        if (key == "Name")
            fields->name = value;
        else if (key == "Exec")
            fields->target = desktopEntryExecProgram(value);
        else if (key == "Path")
            fields->workingDirectory = value;
        else if (key == "Icon")
            fields->icon = value;
        else if (key == "Comment")
            fields->comment = value;
    }
    return 0;
}
