#include "tests/support/testlinks.h"

#include "platform/fileattributes.h"
#include "tests/support/testfiles.h"
#include "tests/support/testtools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <QLibrary>

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>
#endif

namespace {

bool fail(QString *why, const QString &text)
{
    if (why)
        *why = text;
    return false;
}

#ifdef Q_OS_WIN

std::wstring native(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// The reparse-point data of a junction (a mount point) to the folder target.
bool makeJunction(const QString &target, const QString &link)
{
    if (!CreateDirectoryW(native(link).c_str(), nullptr))
        return false;
    HANDLE handle = CreateFileW(native(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        RemoveDirectoryW(native(link).c_str());
        return false;
    }
    const std::wstring substitute = L"\\??\\" + native(QFileInfo(target).absoluteFilePath());
    const WORD substituteBytes = WORD(substitute.size() * sizeof(wchar_t));
    // Tag, data length, reserved; then the four name offsets and lengths and
    // the names (substitute, empty print name), each with its terminator.
    const WORD dataBytes = WORD(4 * sizeof(WORD) + substituteBytes + 2 * sizeof(wchar_t));
    std::vector<char> buffer(8 + dataBytes, 0);
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    const WORD header[] = {dataBytes, 0, 0, substituteBytes, WORD(substituteBytes + sizeof(wchar_t)), 0};
    std::memcpy(buffer.data(), &tag, sizeof tag);
    std::memcpy(buffer.data() + 4, header, sizeof header);
    std::memcpy(buffer.data() + 4 + sizeof header, substitute.data(), substituteBytes);
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(), DWORD(buffer.size()), nullptr,
                                    0, &returned, nullptr);
    CloseHandle(handle);
    if (!ok)
        RemoveDirectoryW(native(link).c_str());
    return ok;
}

// Wine's name for a Windows path on the Linux side.
QString unixPathOf(const QString &path)
{
    using UnixFileName = char *(__cdecl *)(const wchar_t *);
    const auto unixFileName = reinterpret_cast<UnixFileName>(
        QLibrary(QStringLiteral("kernel32")).resolve("wine_get_unix_file_name"));
    if (!unixFileName)
        return QString();
    char *name = unixFileName(native(QFileInfo(path).absoluteFilePath()).c_str());
    if (!name)
        return QString();
    const QString result = QString::fromLocal8Bit(name);
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// Starts a Linux program, which Wine runs as it would a Windows one but
// without a process handle to wait on: its result is awaited instead.
template <typename Done>
bool runLinuxProgram(const wchar_t *program, const QString &arguments, Done done)
{
    std::wstring commandLine = arguments.toStdWString();
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    if (process.hThread)
        CloseHandle(process.hThread);
    if (process.hProcess)
        CloseHandle(process.hProcess);
    return waitFor(done, 10000);
}

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

void removeAttempt(const QString &link)
{
    if (!DeleteFileW(native(link).c_str()))
        RemoveDirectoryW(native(link).c_str());
}

// Under Wine a Linux link goes on the Linux side: Wine's DeleteFileW on a
// link to a file deletes the file it names, and it cannot remove one to a folder.
void removeLinuxLink(const QString &link)
{
    const QString unixLink = unixPathOf(link);
    if (!unixLink.isEmpty())
        (void)runLinuxProgram(L"Z:\\usr\\bin\\rm", QStringLiteral("rm -f ") + quoted(unixLink),
                              [&]() { return entryKind(link) == EntryKind::Missing; });
}

#endif

} // namespace

bool makeLink(const QString &target, const QString &link, QString *why)
{
#ifndef Q_OS_WIN
    if (!makeSymbolicLink(target, link))
        return fail(why, QStringLiteral("cannot make the link %1").arg(link));
    return true;
#else
    const bool folder = QFileInfo(target).isDir();
    if (makeSymbolicLink(target, link))
        return true;
    removeAttempt(link);
    if (folder && makeJunction(target, link) && isReparsePoint(link))
        return true;
    if (!runningUnderWine())
        return fail(why, QStringLiteral("this account may make neither symbolic links nor junctions"));
    removeAttempt(link);
    if (!QFileInfo::exists(target))
        return fail(why, QStringLiteral("Wine makes no links, and shows a Linux link to nothing as nothing"));
    const QString unixTarget = unixPathOf(target);
    const QString unixLink = unixPathOf(link);
    if (unixTarget.isEmpty() || unixLink.isEmpty()
        || !runLinuxProgram(L"Z:\\usr\\bin\\ln",
                            QStringLiteral("ln -s ") + quoted(unixTarget) + QLatin1Char(' ') + quoted(unixLink),
                            [&]() { return entryKind(link) != EntryKind::Missing; }))
        return fail(why, QStringLiteral("Wine makes no links and the Linux side could not make one"));
    if (isReparsePoint(link))
        return true;
    removeLinuxLink(link);
    return fail(why, QStringLiteral("Wine makes no links, and shows a Linux link to a file as the file"));
#endif
}
