/*
 * Tells for a batch of paths whether each could be opened exclusively, in three passes. Paths are
 * first resolved to a device and inode pair or an error code; the pairs then go through one walk
 * of /proc; last, the results are put together in input order, with a trial open for files not
 * found in use. During the walk keys move from a pending set to a found set, and the loops end
 * early once pending is empty.
 */
#include "platform/fileinuse.h"

#include "platform/fileattributes.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace {

using FileKey = std::pair<dev_t, ino_t>;

// Process folders in /proc have all-digit names; entries such as "self" or "meminfo" are kept out.
bool isPidName(const char *name)
{
    if (!*name)
        return false;
    for (const char *p = name; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
    }
    return true;
}

// Moves every key of *pending that the process holds open into *found.
void scanDescriptors(int procFd, const char *pid, std::set<FileKey> *pending, std::set<FileKey> *found)
{
    char path[sizeof(dirent::d_name) + 8];
    std::snprintf(path, sizeof path, "%s/fd", pid);
    const int fdDir = ::openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0)
        return; // gone meanwhile, or not ours to inspect
    // On success the stream owns fdDir and closedir() closes both, so only the failure branch
    // closes the descriptor itself.
    DIR *dir = ::fdopendir(fdDir);
    if (!dir) {
        ::close(fdDir);
        return;
    }
    while (!pending->empty()) {
        const dirent *entry = ::readdir(dir);
        if (!entry)
            break;
        if (entry->d_name[0] == '.')
            continue;
        struct stat info;
        // Flags of 0 follow the /proc link to the open file itself, so a file renamed since it was
        // opened is still matched. A descriptor closed meanwhile fails here and is passed over.
        if (::fstatat(fdDir, entry->d_name, &info, 0) != 0)
            continue;
        const auto it = pending->find(FileKey(info.st_dev, info.st_ino));
        if (it != pending->end()) {
            // Copied before the erase, which invalidates the iterator.
            found->insert(*it);
            pending->erase(it);
        }
    }
    ::closedir(dir);
}

// The same for mapped files, read from the "dev inode" columns of maps.
void scanMappings(int procFd, const char *pid, std::set<FileKey> *pending, std::set<FileKey> *found)
{
    char path[sizeof(dirent::d_name) + 8];
    std::snprintf(path, sizeof path, "%s/maps", pid);
    const int fd = ::openat(procFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    FILE *file = ::fdopen(fd, "r");
    if (!file) {
        ::close(fd);
        return;
    }
    char line[4096 + 256];
    while (!pending->empty() && std::fgets(line, sizeof line, file)) {
        const size_t length = std::strlen(line);
        const bool complete = length > 0 && line[length - 1] == '\n';
        // address perms offset major:minor inode [path]
        unsigned int devMajor = 0;
        unsigned int devMinor = 0;
        unsigned long long inode = 0;
        // Starred fields are not counted, so 3 means device and inode were all read. "08:01 1234"
        // gives major 8 and minor 1, read as hexadecimal, and inode 1234, read as decimal. Inode 0
        // marks memory without a file, such as the heap.
        if (std::sscanf(line, "%*s %*s %*s %x:%x %llu", &devMajor, &devMinor, &inode) == 3 && inode != 0) {
            const auto it = pending->find(FileKey(makedev(devMajor, devMinor), ino_t(inode)));
            if (it != pending->end()) {
                found->insert(*it);
                pending->erase(it);
            }
        }
        // Skip the rest of an overlong line (a very long path name).
        while (!complete) {
            if (!std::fgets(line, sizeof line, file))
                break;
            const size_t more = std::strlen(line);
            if (more > 0 && line[more - 1] == '\n')
                break;
        }
    }
    std::fclose(file);
}

// Every key of targets held open or mapped by a process other than this one.
std::set<FileKey> keysInUse(const std::set<FileKey> &targets)
{
    std::set<FileKey> found;
    if (targets.empty())
        return found;
    std::set<FileKey> pending = targets;
    // Without /proc nothing counts as in use, and the trial open alone decides.
    const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0)
        return found;
    // The stream takes over closing procFd, which stays usable for the openat() calls until
    // closedir().
    DIR *proc = ::fdopendir(procFd);
    if (!proc) {
        ::close(procFd);
        return found;
    }
    char self[32];
    std::snprintf(self, sizeof self, "%ld", long(::getpid()));
    while (!pending.empty()) {
        const dirent *entry = ::readdir(proc);
        if (!entry)
            break;
        if (!isPidName(entry->d_name) || std::strcmp(entry->d_name, self) == 0)
            continue;
        scanDescriptors(procFd, entry->d_name, &pending, &found);
        scanMappings(procFd, entry->d_name, &pending, &found);
    }
    ::closedir(proc);
    return found;
}

// One path between the first and the last pass. key has a meaning only while code is Success; an
// error found early is reported unchanged.
struct Target
{
    int code = FileInUseError::Success;
    FileKey key;
    QByteArray nativePath;
};

} // namespace

QVector<int> exclusiveOpenResults(const QStringList &paths)
{
    QVector<Target> targets(paths.size());
    std::set<FileKey> keys;
    for (int i = 0; i < paths.size(); ++i) {
        Target &target = targets[i];
        target.nativePath = QFile::encodeName(paths.at(i));
        struct stat info;
        if (paths.at(i).isEmpty()) {
            target.code = FileInUseError::FileNotFound;
        } else if (::stat(target.nativePath.constData(), &info) != 0) {
            target.code = windowsErrorFromErrno(errno);
        } else if (S_ISDIR(info.st_mode)) {
            target.code = FileInUseError::AccessDenied; // folders cannot be opened as files
        } else {
            target.key = FileKey(info.st_dev, info.st_ino);
            // Hard links and repeated paths share one key, so the file is searched for once and
            // each path still gets its answer.
            keys.insert(target.key);
        }
    }

    const std::set<FileKey> inUse = keysInUse(keys);

    QVector<int> results;
    results.reserve(targets.size());
    for (const Target &target : qAsConst(targets)) {
        int code = target.code;
        if (code == FileInUseError::Success) {
            // Checked before the trial open, which would not notice other holders: a plain open on
            // Linux succeeds beside them.
            if (inUse.count(target.key)) {
                code = FileInUseError::SharingViolation;
            } else {
                // The open itself still has to be possible (immutable or read-only file systems).
                const int fd = ::open(target.nativePath.constData(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
                if (fd < 0)
                    code = windowsErrorFromErrno(errno);
                else
                    ::close(fd);
            }
        }
        results.append(code);
    }
    return results;
}

int exclusiveOpenResult(const QString &path)
{
    return exclusiveOpenResults(QStringList{path}).value(0, FileInUseError::FileNotFound);
}
