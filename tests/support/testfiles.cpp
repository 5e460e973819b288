/*
 * Gives tests whole-file reads and writes, tree comparisons, repeatable content, links and unusual
 * file-system conditions. The tree functions build on writeFile and readFile, with treeListing
 * reducing each file to a digest. Failures come back as false or a fallback value, so the caller
 * decides what they mean for the test. Immutable marks and the ramfs mount rely on external
 * programs; ImmutableGuard and RamfsVolume undo them in their destructors, while a bare
 * setImmutable must be undone by its caller.
 */
#include "tests/support/testfiles.h"

#include "tests/support/testtools.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // write returns the count of bytes taken, or -1, so a short write fails too.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

QByteArray readFile(const QString &path, const QByteArray &ifUnreadable)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : ifUnreadable;
}

bool writeTree(const QString &root, const FileTree &tree)
{
    // Stops at the first failure, and files written before it stay on disk.
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (!writeFile(root + QLatin1Char('/') + it.key(), it.value()))
            return false;
    }
    return true;
}

FileTree readTree(const QString &root, const QStringList &skippedPrefixes)
{
    FileTree result;
    const QDir base(root);
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = base.relativeFilePath(it.next());
        // Prefixes are compared as plain text: ".update/" skips ".update/a" but keeps
        // ".updates/a", whereas ".update" would skip both.
        const bool skipped = std::any_of(skippedPrefixes.cbegin(), skippedPrefixes.cend(),
                                         [&](const QString &prefix) { return path.startsWith(prefix); });
        if (!skipped)
            result.insert(path, readFile(it.filePath()));
    }
    return result;
}

QStringList treeListing(const QString &root, const QStringList &skippedPrefixes)
{
    QStringList lines;
    const QDir base(root);
    // The System filter adds entries such as dangling links, which readTree does not ask for.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = base.relativeFilePath(path);
        if (std::any_of(skippedPrefixes.cbegin(), skippedPrefixes.cend(),
                        [&](const QString &prefix) { return relative.startsWith(prefix); }))
            continue;
        // isDir() follows links, hence the second test: a link to a folder gets a "=" line, so
        // replacing a folder with a link changes the listing.
        if (it.fileInfo().isDir() && !it.fileInfo().isSymLink())
            lines.append(relative + QLatin1Char('/'));
        else
            lines.append(relative + QLatin1Char('=') + sha256Hex(readFile(path)));
    }
    // The iterator promises no order, so two equal trees could otherwise give different lists.
    std::sort(lines.begin(), lines.end());
    return lines;
}

bool writeFakeUsbDevice(const QString &sysfsRoot, const QString &name, const QByteArray &vid,
                        const QByteArray &pid, const QByteArray &rev)
{
    const QString base = sysfsRoot + QStringLiteral("/bus/usb/devices/") + name + QLatin1Char('/');
    return writeFile(base + QStringLiteral("idVendor"), vid + '\n')
        && writeFile(base + QStringLiteral("idProduct"), pid + '\n')
        && writeFile(base + QStringLiteral("bcdDevice"), rev + '\n');
}

QByteArray patternBytes(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Unsigned arithmetic wraps modulo 2^32, which keeps the sequence the same on every platform.
    // Seed 0 starts with x = 1, the first step gives 0x41C67EA6, and the first byte is 0x41.
    quint32 x = seed * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes the top byte because the low bits of such a generator repeat after short periods.
        bytes[i] = char(x >> 24);
    }
    return bytes;
}

QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(sha256(bytes).toHex());
}

#ifdef Q_OS_WIN
namespace {

// The "\\?\" form accepts only absolute paths with backslashes, so both conversions come before
// the call: C:/t/a. becomes \\?\C:\t\a.
std::wstring verbatimName(const QString &path)
{
    return (QStringLiteral("\\\\?\\") + QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath())).toStdWString();
}

} // namespace
#endif

bool writeFileVerbatim(const QString &path, const QByteArray &content)
{
#ifdef Q_OS_WIN
    const HANDLE file = CreateFileW(verbatimName(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null.
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, content.constData(), DWORD(content.size()), &written, nullptr)
        && written == DWORD(content.size());
    CloseHandle(file);
    return ok;
#else
    return writeFile(path, content);
#endif
}

QByteArray readFileVerbatim(const QString &path, const QByteArray &ifUnreadable)
{
#ifdef Q_OS_WIN
    const HANDLE file = CreateFileW(verbatimName(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return ifUnreadable;
    QByteArray content;
    char buffer[4096];
    DWORD read = 0;
    bool ok = true;
    // A successful read of 0 bytes marks the end of the file. A failed read also ends the loop but
    // leaves ok false, so partial content is dropped for ifUnreadable.
    while ((ok = ReadFile(file, buffer, sizeof buffer, &read, nullptr)) && read > 0)
        content.append(buffer, int(read));
    CloseHandle(file);
    return ok ? content : ifUnreadable;
#else
    return readFile(path, ifUnreadable);
#endif
}

bool makeSymbolicLink(const QString &target, const QString &link)
{
#ifdef Q_OS_WIN
    const std::wstring nativeTarget = QDir::toNativeSeparators(target).toStdWString();
    const std::wstring nativeLink = QDir::toNativeSeparators(link).toStdWString();
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    // Windows fixes the kind of link when it is made. A target that does not exist counts as a
    // file.
    if (QFileInfo(target).isDir())
        flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    // Windows versions that do not know the unprivileged flag reject the call because of it, so a
    // second attempt goes without.
    if (!CreateSymbolicLinkW(nativeLink.c_str(), nativeTarget.c_str(), flags)
        && !CreateSymbolicLinkW(nativeLink.c_str(), nativeTarget.c_str(),
                                flags & ~DWORD(SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)))
        return false;
    // Success alone proves nothing: Wine reports it and makes no link.
    const DWORD attributes = GetFileAttributesW(nativeLink.c_str());
    // The attributes are those of the link itself, so a link whose target is missing passes as
    // well.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
    return QFile::link(target, link) && QFileInfo(link).isSymLink();
#endif
}

QString symbolicLinksMissingReason()
{
    if (runningUnderWine())
        return QStringLiteral("Wine makes no symbolic links or junctions (CreateSymbolicLinkW does nothing)");
    return QString();
}

bool setImmutable(const QString &path, bool on)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("chattr"));
    if (program.isEmpty())
        return false;
    QProcess process;
    process.start(program, {on ? QStringLiteral("+i") : QStringLiteral("-i"), path});
    // A program that never started or runs past 10 seconds fails the wait. The exit code means
    // something only after a normal exit.
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool immutableFilesSupported()
{
    QTemporaryDir dir;
    const QString probe = dir.path() + QStringLiteral("/probe");
    // Tries the mark on a real file, since finding chattr says nothing about privileges or the
    // file system.
    if (!dir.isValid() || !writeFile(probe, "x") || !setImmutable(probe, true))
        return false;
    // Must happen before dir goes out of scope, or the probe could not be deleted with it.
    setImmutable(probe, false);
    return true;
}

ImmutableGuard::~ImmutableGuard()
{
    for (const QString &path : qAsConst(m_paths))
        setImmutable(path, false);
}

bool ImmutableGuard::lock(const QString &path)
{
    if (!setImmutable(path, true))
        return false;
    // Recorded only once the mark is set. Prepending gives the destructor its order: locking a,
    // then b, leaves b, a.
    m_paths.prepend(path);
    return true;
}

// Relies on m_dir being declared before m_mountPoint, as members are initialised in declaration
// order.
RamfsVolume::RamfsVolume()
    : m_mountPoint(m_dir.path() + QStringLiteral("/volume"))
{
    m_valid = m_dir.isValid() && QDir().mkpath(m_mountPoint);
}

// The body runs before m_dir is destroyed, so the volume is unmounted before its folder is
// removed.
RamfsVolume::~RamfsVolume()
{
    if (m_mounted)
        QProcess::execute(QStringLiteral("umount"), {m_mountPoint});
}

bool RamfsVolume::mount()
{
    // execute returns a negative value when the program cannot start or crashes, so only 0 counts
    // as mounted.
    m_mounted = QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("ramfs"),
                                                              QStringLiteral("none"), m_mountPoint}) == 0;
    return m_mounted;
}

QStringList filesBelow(const QString &folder)
{
    QStringList result;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        result << QDir(folder).relativeFilePath(it.next());
    result.sort();
    return result;
}

QString downloadFolderRunLogs()
{
    // On Linux homePath() follows HOME, so this reads the folder of the active TemporaryHome. A
    // missing folder gives empty text.
    const QDir downloads(QDir::homePath() + QStringLiteral("/Downloads"));
    QString text;
    for (const QString &name : downloads.entryList({QStringLiteral("app_*.log")}, QDir::Files))
        text += QString::fromUtf8(readFile(downloads.filePath(name)));
    return text;
}
