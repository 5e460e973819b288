/*
 * Reads and changes the attribute bits of file system entries through the wide Windows calls, and
 * sorts paths into kinds. Failures come back as error numbers, mostly the system's own, next to a
 * sentinel value or false. A change reads the current bits first, so that bits outside the request
 * survive and an unchanged entry is not written. Links branch off before that and are changed
 * through a handle of their own. No state is kept between calls.
 */
#include "platform/fileattributes.h"

#include "platform/win32support_p.h"

#include <QFileInfo>

#include <windows.h>

namespace {

// The marks a caller may change; the rest describe what the entry is.
constexpr quint32 kSettableBits = FileAttribute::ReadOnly | FileAttribute::Hidden | FileAttribute::System;

// Both outputs are optional. Success paths call this too, so a code or text left from an earlier
// call does not linger.
void setError(int code, const QString &text, int *errorCode, QString *errorText)
{
    if (errorCode)
        *errorCode = code;
    if (errorText)
        *errorText = text;
}

} // namespace

quint32 getFileAttributes(const QString &path, int *errorCode)
{
    if (path.isEmpty()) {
        setError(FileAttributeError::InvalidParameter, QString(), errorCode, nullptr);
        return FileAttribute::Invalid;
    }
    const DWORD attributes = GetFileAttributesW(win32Path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        setError(int(GetLastError()), QString(), errorCode, nullptr);
        return FileAttribute::Invalid;
    }
    setError(FileAttributeError::Success, QString(), errorCode, nullptr);
    return quint32(attributes);
}

quint32 getEntryKindAttributes(const QString &path, int *errorCode)
{
    // One call answers everything here; the marks are left out as on Linux,
    // so both systems give the same answer to the same question.
    const quint32 attributes = getFileAttributes(path, errorCode);
    // The failure value must leave before the masking, which could clear bits in it and make it
    // look like a real answer.
    if (attributes == FileAttribute::Invalid)
        return attributes;
    return attributes & ~quint32(FileAttribute::Hidden | FileAttribute::System);
}

bool setFileAttributes(const QString &path, quint32 attributes, int *errorCode, QString *errorText)
{
    // Refusing Invalid keeps the result of a failed read, passed straight on, from being applied
    // as a set of marks.
    if (path.isEmpty() || attributes == FileAttribute::Invalid) {
        setError(FileAttributeError::InvalidParameter, QStringLiteral("invalid file attribute request"),
                 errorCode, errorText);
        return false;
    }
    const std::wstring nativePath = win32Path(path);
    const DWORD current = GetFileAttributesW(nativePath.c_str());
    if (current == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        setError(int(error), QStringLiteral("cannot read attributes of %1: %2").arg(path, win32ErrorText(error)),
                 errorCode, errorText);
        return false;
    }
    if (current & FILE_ATTRIBUTE_REPARSE_POINT) {
        // As on Linux a link keeps no marks; and the call could reach the
        // target instead of the link.
        if (attributes & (FileAttribute::Hidden | FileAttribute::System)) {
            setError(FileAttributeError::NotSupported,
                     QStringLiteral("hidden/system marks cannot be kept on a symbolic link: %1").arg(path), errorCode,
                     errorText);
            return false;
        }
        // The link already has neither mark, so it is not even opened. A read-only bit in the
        // request has no effect on a link.
        if (!(current & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))) {
            setError(FileAttributeError::Success, QString(), errorCode, errorText);
            return true;
        }
        // Marks another program left on the link: cleared on the link itself.
        const HANDLE link = CreateFileW(nativePath.c_str(), FILE_WRITE_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        // The time fields stay zero, which tells the system to leave the timestamps alone.
        // FileAttributes cannot become zero here, since the reparse bit stays in it.
        FILE_BASIC_INFO info = {};
        info.FileAttributes = current & ~DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        const bool cleared = link != INVALID_HANDLE_VALUE
            && SetFileInformationByHandle(link, FileBasicInfo, &info, sizeof info);
        // Read before CloseHandle, which may overwrite it. It fits either failure, the open or the
        // change, because the && above stops at the first.
        const DWORD error = cleared ? 0 : GetLastError();
        if (link != INVALID_HANDLE_VALUE)
            CloseHandle(link);
        if (!cleared) {
            setError(int(error),
                     QStringLiteral("cannot change the attributes of %1: %2").arg(path, win32ErrorText(error)),
                     errorCode, errorText);
            return false;
        }
        setError(FileAttributeError::Success, QString(), errorCode, errorText);
        return true;
    }
    // SetFileAttributesW takes only the changeable bits; the others are kept
    // as they are (archive, not-indexed, ...).
    constexpr DWORD kKeep = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE
        | FILE_ATTRIBUTE_TEMPORARY;
    // Marks absent from the request are cleared: an archived, hidden file asked for ReadOnly gets
    // archive and read-only, and loses hidden.
    DWORD wanted = (current & kKeep) | DWORD(attributes & kSettableBits);
    // Adds the bits this call cannot change back to wanted before comparing. A hidden folder
    // (0x12) asked for Hidden gives wanted 0x2, plus the directory bit 0x10 is 0x12 again, so
    // nothing is written.
    if ((current & ~DWORD(FILE_ATTRIBUTE_NORMAL)) == (wanted | (current & ~(kKeep | kSettableBits)))) {
        setError(FileAttributeError::Success, QString(), errorCode, errorText);
        return true;
    }
    // NORMAL is valid only on its own, so it is used just when no other bit remains.
    if (wanted == 0)
        wanted = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileAttributesW(nativePath.c_str(), wanted)) {
        const DWORD error = GetLastError();
        setError(int(error), QStringLiteral("cannot change the attributes of %1: %2").arg(path, win32ErrorText(error)),
                 errorCode, errorText);
        return false;
    }
    setError(FileAttributeError::Success, QString(), errorCode, errorText);
    return true;
}

EntryKind entryKind(const QString &path)
{
    if (path.isEmpty())
        return EntryKind::Missing;
    // The attributes of the entry itself: a reparse point is not followed.
    const DWORD attributes = GetFileAttributesW(win32Path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // Missing is kept for errors that say the name leads nowhere. After others, such as denied
        // access, something may well be there, so the answer is Other.
        switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return EntryKind::Missing;
        default:
            return EntryKind::Other;
        }
    }
    // Must come before the directory test: a junction or folder link carries both bits and would
    // pass for a real folder.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return EntryKind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return EntryKind::Directory;
    return (attributes & FILE_ATTRIBUTE_DEVICE) ? EntryKind::Other : EntryKind::File;
}

EntryKind entryKind(const QFileInfo &info)
{
    return entryKind(info.absoluteFilePath());
}
