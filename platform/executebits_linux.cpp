/*
 * Recognizes programs by their first bytes and adds the execute bits that the umask allows.
 * applyExecuteBits asks looksExecutable and hands the answer to applyExecuteBitsFor, which callers
 * that already know the kind can use directly. Symbolic links are not followed when the content is
 * read, and are refused before any mode is changed.
 */
#include "platform/executebits.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kExecuteBits = S_IXUSR | S_IXGRP | S_IXOTH;

// The process umask without changing it: reading it through umask() would set
// it for a moment, and another thread creating a file then would get it.
mode_t currentUmask()
{
    if (FILE *status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned int mask = 0;
        bool found = false;
        while (std::fgets(line, sizeof line, status)) {
            // The value is octal: "0022" becomes 022, and the blank in the format also matches the
            // tab after the colon.
            if (std::sscanf(line, "Umask: %o", &mask) == 1) {
                found = true;
                break;
            }
        }
        std::fclose(status);
        if (found)
            return mode_t(mask);
    }
    // Without /proc: the strictest mask for the moment it is changed, so a
    // file created meanwhile gets fewer rights, never more.
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return mask;
}

QString systemErrorText(int errnoValue)
{
    return QString::fromLocal8Bit(std::strerror(errnoValue));
}

} // namespace

bool looksExecutable(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    unsigned char head[4] = {0, 0, 0, 0};
    ssize_t got = 0;
    // A read may deliver fewer bytes than asked for or be interrupted by a signal, so it repeats
    // until four bytes, the end of the file or an error.
    while (got < ssize_t(sizeof head)) {
        const ssize_t n = ::read(fd, head + got, sizeof head - size_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    ::close(fd);
    // Passes just the bytes received, so the zeros the buffer started with never count as content.
    return startsLikeProgram(QByteArray(reinterpret_cast<const char *>(head), int(got)));
}

bool applyExecuteBits(const QString &path, QString *errorText)
{
    return applyExecuteBitsFor(path, looksExecutable(path), errorText);
}

bool applyExecuteBitsFor(const QString &path, bool isProgram, QString *errorText)
{
    if (!isProgram)
        return true;
    const QByteArray nativePath = QFile::encodeName(path);
    struct stat info;
    if (::lstat(nativePath.constData(), &info) != 0) {
        // Saved at once, since building the message may change errno.
        const int saved = errno;
        if (errorText)
            *errorText = QStringLiteral("cannot read the permissions of %1: %2").arg(path, systemErrorText(saved));
        return false;
    }
    // chmod follows links, so a link let through here would change the file it points to.
    if (!S_ISREG(info.st_mode)) {
        if (errorText)
            *errorText = QStringLiteral("not a regular file: %1").arg(path);
        return false;
    }
    const mode_t mode = info.st_mode & 07777;
    // Existing bits are kept: 0644 becomes 0755 with umask 022, but 0744 with umask 077.
    const mode_t wanted = mode | (kExecuteBits & ~currentUmask());
    // Skipping chmod lets a file that already has the bits succeed even when another user owns it.
    if (wanted == mode)
        return true;
    if (::chmod(nativePath.constData(), wanted) != 0) {
        const int saved = errno;
        if (errorText)
            *errorText = QStringLiteral("cannot make %1 executable: %2").arg(path, systemErrorText(saved));
        return false;
    }
    return true;
}
