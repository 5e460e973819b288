#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Small file helpers shared by the tests: whole-file writes and reads,
// SHA-256 digests and the immutable mark that makes a delete or move fail
// even for root.

// Writes content to path (truncating), creating the parent folders first.
// True when every byte was written.
bool writeFile(const QString &path, const QByteArray &content);

// The whole file, or ifUnreadable when it cannot be opened (a test can pass a
// marker so that a missing file never compares equal to empty content).
QByteArray readFile(const QString &path, const QByteArray &ifUnreadable = QByteArray());

// A folder's files: relative path -> content.
using FileTree = QMap<QString, QByteArray>;

// Writes every file of tree below root (folders created). True when all were written.
bool writeTree(const QString &root, const FileTree &tree);

// Every regular file below root, hidden ones included, except those whose
// relative path starts with one of skippedPrefixes (e.g. ".update/").
FileTree readTree(const QString &root, const QStringList &skippedPrefixes);

// Writes a USB device into a fake sysfs tree: idVendor, idProduct and
// bcdDevice (hex text, each with a newline) in <sysfsRoot>/bus/usb/devices/<name>/.
// Every entry below root, hidden ones included, as "path=<sha256 hex>" for
// files and "path/" for folders, sorted; entries whose relative path starts
// with one of skippedPrefixes are left out. Equal listings: the same tree,
// byte for byte.
QStringList treeListing(const QString &root, const QStringList &skippedPrefixes = {});

// Relative paths of every file below folder, hidden ones included, sorted.
QStringList filesBelow(const QString &folder);

// The text of every run log (app_*.log) in the current home's download
// folder, one after the other; a running program's log so far.
QString downloadFolderRunLogs();

bool writeFakeUsbDevice(const QString &sysfsRoot, const QString &name, const QByteArray &vid,
                        const QByteArray &pid, const QByteArray &rev = QByteArrayLiteral("0100"));

// size bytes that look random (they do not compress) and are the same for the
// same seed, so a test can build a file and its edited copies.
QByteArray patternBytes(int size, quint32 seed);

// Raw 32-byte SHA-256 digest, and the same as lower-case hex text.
QByteArray sha256(const QByteArray &bytes);
QString sha256Hex(const QByteArray &bytes);

// writeFile and readFile for names Windows would change on the way: there
// every name is made absolute by the system first, which drops a trailing dot
// or blank and takes "aux.txt" for a device, while the "\\?\" form a user can
// type passes the name on as it is. The same as writeFile and readFile
// elsewhere; the folder must exist.
bool writeFileVerbatim(const QString &path, const QByteArray &content);
QByteArray readFileVerbatim(const QString &path, const QByteArray &ifUnreadable = QByteArray());

// Makes link a symbolic link to target (a folder link when target is a
// folder) the way the system's own call does: symlink() on Linux,
// CreateSymbolicLinkW on Windows, where QFile::link makes a shell link (.lnk)
// that the file system does not follow. True only when link now exists as a
// link (a reparse point on Windows).
bool makeSymbolicLink(const QString &target, const QString &link);

// Why a test that needs a symbolic link cannot run here: Wine 8 makes none
// (CreateSymbolicLinkW reports success and leaves nothing), empty elsewhere.
QString symbolicLinksMissingReason();

// In a test function: makes the link, or skips the test under Wine and fails
// it everywhere else.
#define LOOM_MAKE_SYMBOLIC_LINK(target, link)                                                                   \
    do {                                                                                                       \
        if (!makeSymbolicLink((target), (link))) {                                                             \
            const QString loomLinkReason = symbolicLinksMissingReason();                                       \
            if (!loomLinkReason.isEmpty())                                                                     \
                QSKIP(qPrintable(loomLinkReason));                                                             \
            QFAIL(qPrintable(QStringLiteral("cannot link %1 to %2").arg(link, target)));                       \
        }                                                                                                      \
    } while (false)

// Sets or clears the immutable mark with chattr; false when chattr is missing,
// fails or the file system does not support the mark.
bool setImmutable(const QString &path, bool on);

// Whether the mark works in the default temporary folder (where the fixtures live).
bool immutableFilesSupported();

// Marks paths immutable and clears the marks again, newest first, whatever way
// the test ends, so the temporary folders can be removed.
class ImmutableGuard
{
public:
    ImmutableGuard() = default;
    ImmutableGuard(const ImmutableGuard &) = delete;
    ImmutableGuard &operator=(const ImmutableGuard &) = delete;
    ~ImmutableGuard();

    // False (and nothing to undo) when the mark could not be set.
    bool lock(const QString &path);

private:
    QStringList m_paths;
};

// A ramfs mounted below a temporary folder while the object lives: a file
// system without user extended attributes, like vfat or some network shares.
// Mounting one needs root.
class RamfsVolume
{
public:
    RamfsVolume();
    RamfsVolume(const RamfsVolume &) = delete;
    RamfsVolume &operator=(const RamfsVolume &) = delete;
    ~RamfsVolume();

    // Whether the temporary folder and the mount point were made.
    bool isValid() const { return m_valid; }
    // False when mount fails (not root, no ramfs).
    bool mount();
    // The mount point.
    QString path() const { return m_mountPoint; }

private:
    QTemporaryDir m_dir;
    QString m_mountPoint;
    bool m_valid = false;
    bool m_mounted = false;
};
