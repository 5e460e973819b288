#include "archivestage.h"
#include "archivestage_p.h"

#include "app/failure.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

// Expansion through POSIX descriptors: every folder is entered by openat
// without following links, every file is created new below its folder's
// descriptor.

namespace {

QString errnoText(int errnoValue)
{
    return QString::fromLocal8Bit(std::strerror(errnoValue));
}

struct FdCloser
{
    int fd = -1;
    ~FdCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Creates (or enters) each folder of relative below rootFd without following
// a link on the way; returns the descriptor of the last one, or -1.
int openFolderChain(int rootFd, const QByteArray &relative, QString *errorText, const QString &entryName)
{
    int current = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    if (current < 0) {
        fail(errorText, QStringLiteral("Cannot create ZIP folder: %1: %2").arg(entryName, errnoText(errno)));
        return -1;
    }
    const QList<QByteArray> segments = relative.split('/');
    for (const QByteArray &segment : segments) {
        if (segment.isEmpty())
            continue;
        if (::mkdirat(current, segment.constData(), 0777) != 0 && errno != EEXIST) {
            const int error = errno;
            ::close(current);
            fail(errorText, QStringLiteral("Cannot create ZIP folder: %1: %2").arg(entryName, errnoText(error)));
            return -1;
        }
        const int next = ::openat(current, segment.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(current);
        if (next < 0) {
            fail(errorText, QStringLiteral("Cannot create ZIP folder: %1: %2").arg(entryName, errnoText(error)));
            return -1;
        }
        current = next;
    }
    return current;
}

bool writeAll(int fd, const char *data, qint64 length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, size_t(length));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= written;
    }
    return true;
}

bool expandFile(zip_t *archive, zip_uint64_t index, int rootFd, const QByteArray &relative, const QString &name,
                char *buffer, QString *errorText)
{
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
        return fail(errorText, QStringLiteral("Cannot read ZIP entry: %1: %2").arg(name, zipErrorText(archive)));
    const qint64 declared = qint64(stat.size);

    const int slash = relative.lastIndexOf('/');
    const QByteArray parent = slash < 0 ? QByteArray() : relative.left(slash);
    const QByteArray leaf = slash < 0 ? relative : relative.mid(slash + 1);
    FdCloser parentFd{openFolderChain(rootFd, parent, errorText, name)};
    if (parentFd.fd < 0)
        return false;

    // A new file only, never through a link: nothing written here can land
    // outside the stage, even if someone adds a link meanwhile.
    FdCloser out{::openat(parentFd.fd, leaf.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (out.fd < 0)
        return fail(errorText, QStringLiteral("Cannot create ZIP file: %1: %2").arg(name, errnoText(errno)));

    return copyArchiveEntry(archive, index, declared, name, buffer,
                            [&](const char *data, qint64 length, QString *reason) {
                                if (writeAll(out.fd, data, length))
                                    return true;
                                *reason = errnoText(errno);
                                return false;
                            },
                            errorText);
}

QByteArray absolutePath(const QByteArray &path)
{
    if (path.startsWith('/'))
        return path;
    QByteArray cwd(4096, '\0');
    if (!::getcwd(cwd.data(), size_t(cwd.size())))
        return path;
    cwd.truncate(int(std::strlen(cwd.constData())));
    return cwd + '/' + path;
}

// mkdir -p on raw bytes.
bool makePath(const QByteArray &path)
{
    for (int i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path.at(i) != '/')
            continue;
        const QByteArray prefix = path.left(i);
        if (::mkdir(prefix.constData(), 0777) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

bool stageResourceArchive(const QByteArray &archivePath, const QByteArray &stagePath, QString *errorText)
{
    if (archivePath.isEmpty())
        return fail(errorText, QStringLiteral("CV_RESOURCE_ZIP is not set."));
    if (stagePath.isEmpty())
        return fail(errorText, QStringLiteral("CV_RESOURCE_STAGE is not set."));

    QByteArray root = absolutePath(stagePath);
    while (root.size() > 1 && root.endsWith('/'))
        root.chop(1);
    if (!makePath(root))
        return fail(errorText, QStringLiteral("Cannot create staging folder: %1: %2")
                                   .arg(QString::fromUtf8(root), errnoText(errno)));
    FdCloser rootFd{::open(root.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (rootFd.fd < 0)
        return fail(errorText, QStringLiteral("Cannot open staging folder: %1: %2")
                                   .arg(QString::fromUtf8(root), errnoText(errno)));

    QList<ArchiveEntryName> entries;
    quint64 declaredTotal = 0;
    ZipArchive archive = openCheckedArchive(archivePath, QString::fromUtf8(root), &entries, &declaredTotal, errorText);
    if (!archive)
        return false;
    struct statvfs space;
    const qint64 available =
        ::fstatvfs(rootFd.fd, &space) == 0 ? qint64(space.f_bavail) * qint64(space.f_frsize) : qint64(-1);
    if (!checkExpandedSize(declaredTotal, kMaxExpandedArchiveBytes, available, errorText))
        return false;

    std::unique_ptr<char[]> buffer(new char[kArchiveCopyBufferSize]);
    for (int i = 0; i < entries.size(); ++i) {
        const QString name = normalizedName(entries.at(i).name);
        const QByteArray relative = relativeName(name).toUtf8();
        if (name.endsWith(QLatin1Char('/'))) {
            FdCloser folder{openFolderChain(rootFd.fd, relative, errorText, name)};
            if (folder.fd < 0)
                return false;
            continue;
        }
        if (!expandFile(archive.get(), zip_uint64_t(i), rootFd.fd, relative, name, buffer.get(), errorText))
            return false;
    }
    return true;
}

