/*
 * Presents POSIX file state as Windows-style attributes and applies changes to them. Queries go
 * through attributesOf, which combines lstat, the write bits and, on request, the marks kept in an
 * extended attribute. setFileAttributes works the other way: it stores or removes the marks first
 * and adjusts the write bits afterwards, touching just what differs. Failures are turned from
 * errno into Windows codes, so errno has to be saved before another call can overwrite it.
 */
#include "platform/fileattributes.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

const char kFileAttributeMarksName[] = "user.tandrel.attributes";

namespace {

// The bits that may be stored in the extended attribute; readMarks drops others found there.
constexpr quint32 kMarkBits = FileAttribute::Hidden | FileAttribute::System;
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

bool xattrUnsupported(int errnoValue, mode_t mode)
{
    // EPERM means "unsupported" only where user attributes are refused by
    // kind (links, special files); on a file or folder it is a refusal of
    // this entry (immutable, append-only) and must not pass for "no marks".
    if (errnoValue == EPERM)
        return !S_ISREG(mode) && !S_ISDIR(mode);
    return errnoValue == ENOTSUP || errnoValue == EOPNOTSUPP;
}

void setError(int code, const QString &text, int *errorCode, QString *errorText)
{
    if (errorCode)
        *errorCode = code;
    if (errorText)
        *errorText = text;
}

QString systemErrorText(int errnoValue)
{
    return QString::fromLocal8Bit(std::strerror(errnoValue));
}

// Reads the stored marks; absent or unreadable marks are no marks.
quint32 readMarks(const QByteArray &nativePath)
{
    char buffer[32];
    // The link itself is asked, not its target. A value too long for the buffer makes the call
    // fail and counts as no marks.
    const ssize_t length = ::lgetxattr(nativePath.constData(), kFileAttributeMarksName, buffer, sizeof buffer - 1);
    if (length <= 0)
        return 0;
    bool ok = false;
    const quint32 value = QByteArray(buffer, int(length)).trimmed().toUInt(&ok);
    // Text that is not a number gives no marks, and foreign bits are masked off: "7" yields 6,
    // hidden and system.
    return ok ? (value & kMarkBits) : 0;
}

// Windows tells a missing entry (2) from a missing folder on the way (3).
int missingEntryError(const QByteArray &nativePath, int errnoValue)
{
    // Only ENOENT is ambiguous and needs a look at the parent; other errors map directly.
    if (errnoValue != ENOENT)
        return windowsErrorFromErrno(errnoValue);
    const int slash = nativePath.lastIndexOf('/');
    // A bare name, or an entry directly below the root, has no parent folder in the path to test,
    // so the entry itself is what is missing.
    if (slash <= 0)
        return FileAttributeError::FileNotFound;
    struct stat parent;
    const QByteArray parentPath = nativePath.left(slash);
    // With /a/b/c missing, the result is 2 if /a/b is a folder and 3 if it is not. stat follows
    // links, so a link to a folder counts as a folder here.
    if (::stat(parentPath.constData(), &parent) != 0 || !S_ISDIR(parent.st_mode))
        return FileAttributeError::PathNotFound;
    return FileAttributeError::FileNotFound;
}

} // namespace

// Errors without a case of their own become GeneralFailure, so an unknown errno is never reported
// as success.
int windowsErrorFromErrno(int errnoValue)
{
    switch (errnoValue) {
    case 0:
        return FileAttributeError::Success;
    case ENOENT:
        return FileAttributeError::FileNotFound;
    case ENOTDIR:
    case ELOOP:
        return FileAttributeError::PathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return FileAttributeError::AccessDenied;
    case EBUSY:
    case ETXTBSY:
        return FileAttributeError::SharingViolation;
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    // Where both names have the same value, a second case label would not compile, hence the
    // condition around it.
    case EOPNOTSUPP:
#endif
        return FileAttributeError::NotSupported;
    case EINVAL:
        return FileAttributeError::InvalidParameter;
    case ENAMETOOLONG:
        return FileAttributeError::FilenameTooLong;
    default:
        return FileAttributeError::GeneralFailure;
    }
}

namespace {

// The shared core of both queries. withMarks decides whether the extended attribute is read, which
// costs a further system call for each entry that is not a link.
quint32 attributesOf(const QString &path, bool withMarks, int *errorCode)
{
    if (path.isEmpty()) {
        setError(FileAttributeError::InvalidParameter, QString(), errorCode, nullptr);
        return FileAttribute::Invalid;
    }
    const QByteArray nativePath = QFile::encodeName(path);
    struct stat info;
    if (::lstat(nativePath.constData(), &info) != 0) {
        setError(missingEntryError(nativePath, errno), QString(), errorCode, nullptr);
        return FileAttribute::Invalid;
    }

    quint32 attributes = 0;
    if (S_ISLNK(info.st_mode)) {
        attributes |= FileAttribute::ReparsePoint;
        // A link to a folder is a directory link, like a junction.
        struct stat target;
        // stat follows the link here. It fails for a dangling link, which then keeps ReparsePoint
        // alone and is still a valid result.
        if (::stat(nativePath.constData(), &target) == 0 && S_ISDIR(target.st_mode))
            attributes |= FileAttribute::Directory;
    } else {
        if (S_ISDIR(info.st_mode))
            attributes |= FileAttribute::Directory;
        // One write bit for anyone is enough to count as writable: 0444 is read-only, 0464 is not.
        // Folders are judged the same way.
        if ((info.st_mode & kWriteBits) == 0)
            attributes |= FileAttribute::ReadOnly;
        if (withMarks)
            attributes |= readMarks(nativePath);
    }
    // Normal stands for the absence of other attributes, so it never appears together with another
    // bit.
    if (attributes == 0)
        attributes = FileAttribute::Normal;
    setError(FileAttributeError::Success, QString(), errorCode, nullptr);
    return attributes;
}

} // namespace

quint32 getFileAttributes(const QString &path, int *errorCode)
{
    return attributesOf(path, true, errorCode);
}

quint32 getEntryKindAttributes(const QString &path, int *errorCode)
{
    return attributesOf(path, false, errorCode);
}

bool setFileAttributes(const QString &path, quint32 attributes, int *errorCode, QString *errorText)
{
    // Invalid has all bits set. Without this test, the result of a failed query passed back in
    // would ask for hidden, system and read-only at once.
    if (path.isEmpty() || attributes == FileAttribute::Invalid) {
        setError(FileAttributeError::InvalidParameter, QStringLiteral("invalid file attribute request"),
                 errorCode, errorText);
        return false;
    }
    const QByteArray nativePath = QFile::encodeName(path);
    struct stat info;
    if (::lstat(nativePath.constData(), &info) != 0) {
        // missingEntryError calls stat, which may change errno before the message is built.
        const int saved = errno;
        setError(missingEntryError(nativePath, saved),
                 QStringLiteral("cannot read attributes of %1: %2").arg(path, systemErrorText(saved)),
                 errorCode, errorText);
        return false;
    }

    const quint32 wantedMarks = attributes & kMarkBits;
    const bool isLink = S_ISLNK(info.st_mode);
    if (isLink) {
        // Links carry neither marks nor permission bits of their own here.
        if (wantedMarks != 0) {
            setError(FileAttributeError::NotSupported,
                     QStringLiteral("hidden/system marks cannot be kept on a symbolic link: %1").arg(path),
                     errorCode, errorText);
            return false;
        }
        // A link never has marks, so clearing them is already done and nothing is written.
        setError(FileAttributeError::Success, QString(), errorCode, errorText);
        return true;
    }

    // Comparing first avoids needless writes. It also lets a request without marks succeed on a
    // file system that cannot store them, since readMarks returns 0 there.
    if (readMarks(nativePath) != wantedMarks) {
        int result;
        if (wantedMarks != 0) {
            // Stored as decimal text, the form readMarks parses: hidden alone is "2", both marks
            // are "6". The flags value 0 below creates the attribute or replaces an existing one.
            const QByteArray text = QByteArray::number(wantedMarks);
            result = ::lsetxattr(nativePath.constData(), kFileAttributeMarksName, text.constData(),
                                 size_t(text.size()), 0);
        } else {
            result = ::lremovexattr(nativePath.constData(), kFileAttributeMarksName);
            // The attribute may have vanished since it was read; the wanted state is then reached,
            // so this is no failure.
            if (result != 0 && (errno == ENODATA || xattrUnsupported(errno, info.st_mode)))
                result = 0; // nothing stored, nothing to clear
        }
        if (result != 0) {
            const int saved = errno;
            // Separates a file system that cannot keep marks from a refusal of this entry, such as
            // missing rights, so that callers can tell the two by the code.
            if (xattrUnsupported(saved, info.st_mode)) {
                setError(FileAttributeError::NotSupported,
                         QStringLiteral("the file system of %1 does not support hidden/system marks "
                                        "(extended attribute %2): %3")
                             .arg(path, QLatin1String(kFileAttributeMarksName), systemErrorText(saved)),
                         errorCode, errorText);
            } else {
                setError(windowsErrorFromErrno(saved),
                         QStringLiteral("cannot store hidden/system marks of %1: %2").arg(path, systemErrorText(saved)),
                         errorCode, errorText);
            }
            return false;
        }
    }

    // The permission change comes after the marks, because an ordinary owner can no longer write
    // user attributes once the write bits are gone.
    mode_t mode = info.st_mode & 07777;
    // Setting read-only removes all write bits: 0664 becomes 0444. Clearing it gives write
    // permission back to the owner alone, so 0444 becomes 0644 and not 0664; a mode that still has
    // a write bit stays as it is.
    if (attributes & FileAttribute::ReadOnly)
        mode &= ~kWriteBits;
    else if ((mode & kWriteBits) == 0)
        mode |= S_IWUSR;
    // An unchanged mode skips chmod, which would fail for a user who does not own the entry.
    if (mode != (info.st_mode & 07777) && ::chmod(nativePath.constData(), mode) != 0) {
        const int saved = errno;
        setError(windowsErrorFromErrno(saved),
                 QStringLiteral("cannot change the read-only state of %1: %2").arg(path, systemErrorText(saved)),
                 errorCode, errorText);
        return false;
    }
    setError(FileAttributeError::Success, QString(), errorCode, errorText);
    return true;
}

EntryKind entryKind(const QFileInfo &info)
{
    // Links have to be tested first: exists and isDir look at the target, so a dangling link would
    // be reported as Missing and a link to a folder as Directory.
    if (info.isSymLink())
        return EntryKind::Link;
    if (!info.exists())
        return EntryKind::Missing;
    if (info.isDir())
        return EntryKind::Directory;
    return info.isFile() ? EntryKind::File : EntryKind::Other;
}

EntryKind entryKind(const QString &path)
{
    return entryKind(QFileInfo(path));
}
