#include "platform/filesystemsync.h"

#include "platform/win32support_p.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <vector>

#include <windows.h>

namespace {

bool fail(QString *errorText, const QString &text)
{
    if (errorText)
        *errorText = text;
    return false;
}

// Flushes one file or folder through a handle of its own.
bool flushEntry(const QString &path, bool folder, QString *errorText)
{
    const QString what = folder ? QStringLiteral("the folder") : QStringLiteral("the file");
    const HANDLE handle = CreateFileW(win32Path(path).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      folder ? FILE_FLAG_BACKUP_SEMANTICS : FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return fail(errorText, QStringLiteral("cannot open %1: %2").arg(path, win32ErrorText(error)));
    }
    // Backup semantics open files as well; a folder is asked for here. A
    // file's link is opened as itself: flushing it would write nothing of the
    // file it names, so it is refused as on Linux.
    BY_HANDLE_FILE_INFORMATION info = {};
    if (GetFileInformationByHandle(handle, &info)) {
        const DWORD wrongKind = folder && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_DIRECTORY
            : !folder && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)          ? ERROR_CANT_ACCESS_FILE
                                                                                          : ERROR_SUCCESS;
        if (wrongKind != ERROR_SUCCESS) {
            CloseHandle(handle);
            return fail(errorText, QStringLiteral("cannot open %1: %2").arg(path, win32ErrorText(wrongKind)));
        }
    }
    const bool flushed = FlushFileBuffers(handle);
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!flushed)
        return fail(errorText,
                    QStringLiteral("cannot write %1 %2 to disk: %3").arg(what, path, win32ErrorText(error)));
    return true;
}

// Where the volume cannot be flushed as a whole, everything below path is
// flushed one by one: slower, but the same guarantee for what the caller wrote.
bool flushTree(const QString &path, QString *errorText)
{
    const QFileInfo info(path);
    if (!info.isDir())
        return flushEntry(path, false, errorText);
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entry = it.next();
        if (!flushEntry(entry, it.fileInfo().isDir(), errorText))
            return false;
    }
    return flushEntry(path, true, errorText);
}

} // namespace

bool syncFileSystemOf(const QString &path, QString *errorText)
{
    const std::wstring nativePath = win32Path(QFileInfo(path).absoluteFilePath());
    std::vector<wchar_t> mountPoint(nativePath.size() + 2);
    if (!GetVolumePathNameW(nativePath.c_str(), mountPoint.data(), DWORD(mountPoint.size()))) {
        const DWORD error = GetLastError();
        return fail(errorText, QStringLiteral("cannot find the volume of %1: %2").arg(path, win32ErrorText(error)));
    }
    // "C:\" -> "\\.\C:": flushing the volume handle writes out every file
    // and folder of that volume (it needs the rights the downloader runs with).
    std::wstring volume(mountPoint.data());
    if (!volume.empty() && volume.back() == L'\\')
        volume.pop_back();
    if (volume.size() == 2 && volume[1] == L':')
        volume = L"\\\\.\\" + volume;
    const HANDLE handle = CreateFileW(volume.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD error = GetLastError();
    if (handle != INVALID_HANDLE_VALUE) {
        const bool flushed = FlushFileBuffers(handle);
        error = GetLastError();
        CloseHandle(handle);
        if (flushed)
            return true;
    }
    // Without the right to flush the volume, or where the volume does not
    // take it (Wine), the entries themselves are flushed.
    if (error != ERROR_ACCESS_DENIED && error != ERROR_INVALID_FUNCTION && error != ERROR_NOT_SUPPORTED
        && error != ERROR_INVALID_PARAMETER)
        return fail(errorText, QStringLiteral("cannot write the file system of %1 to disk: %2")
                                   .arg(path, win32ErrorText(error)));
    qWarning().noquote() << "[Platform] The volume of" << QDir::toNativeSeparators(path)
                         << "cannot be flushed as a whole (" << win32ErrorText(error) << "); flushing its entries";
    return flushTree(path, errorText);
}

// Windows has no hint to start writing a range early; the data is written
// when it is made durable.
void startWriteBack(const QFileDevice &, qint64, qint64)
{
}

bool syncFileData(const QString &path, QString *errorText)
{
    return flushEntry(path, false, errorText);
}

bool syncFolder(const QString &path, QString *errorText)
{
    return flushEntry(path, true, errorText);
}
