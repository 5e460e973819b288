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

// The escapes of a desktop-entry string value.
QString escapedValue(const QString &text)
{
    QString result;
    result.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\\'))
            result += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            result += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            result += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r'))
            result += QStringLiteral("\\r");
        else if (c == QLatin1Char(' ') && i == 0)
            result += QStringLiteral("\\s"); // a leading blank would be dropped by readers
        else
            result += c;
    }
    return result;
}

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

QString desktopEntryExecArgument(const QString &argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool quote = argument.isEmpty();
    for (const QChar c : argument) {
        if (reserved.contains(c))
            quote = true;
    }
    QString result;
    for (const QChar c : argument) {
        if (quote && (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')))
            result += QLatin1Char('\\');
        result += c;
        if (c == QLatin1Char('%'))
            result += QLatin1Char('%');
    }
    return quote ? QLatin1Char('"') + result + QLatin1Char('"') : result;
}

QByteArray desktopEntryText(const ShortcutFileFields &fields)
{
    QString text = QStringLiteral("[Desktop Entry]\nType=Application\n");
    text += QStringLiteral("Name=") + escapedValue(fields.name) + QLatin1Char('\n');
    text += QStringLiteral("Exec=") + escapedValue(desktopEntryExecArgument(fields.target)) + QLatin1Char('\n');
    text += QStringLiteral("Path=") + escapedValue(fields.workingDirectory) + QLatin1Char('\n');
    text += QStringLiteral("Icon=") + escapedValue(fields.icon) + QLatin1Char('\n');
    text += QStringLiteral("Comment=") + escapedValue(fields.comment) + QLatin1Char('\n');
    return text.toUtf8();
}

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
