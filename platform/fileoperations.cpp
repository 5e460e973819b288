/*
 * Renames, removes, creates and writes files and folders, reporting failure as false plus an
 * optional text. The operations share one shape: injectedFailure() counts the operation and may
 * fail it before the real call, then the Qt or native call runs, and fail() passes the reason on.
 * Removing a tree is built from the single removals, so it is counted entry by entry. With fault
 * injection compiled in, the fault state is shared by all threads under one mutex; without it
 * nothing is counted.
 */
#include "platform/fileoperations.h"

#include "platform/fileattributes.h"
#include "platform/fileoperationfaults.h"
#include "platform/fileoperations_p.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#ifdef LOOM_FILE_FAULT_INJECTION
#include <QMutex>
#include <QMutexLocker>
#endif

namespace {

// Returns false so that a caller can report and leave in one statement.
bool fail(QString *errorText, const QString &text)
{
    if (errorText)
        *errorText = text;
    return false;
}

#ifdef LOOM_FILE_FAULT_INJECTION

QString systemErrorText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// Guarded by mutex. count also runs while no fault is armed; nth is compared with it only while
// one is.
struct FaultState
{
    QMutex mutex;
    bool armed = false;
    qint64 nth = 0;
    FileFaultMode mode = FileFaultMode::Once;
    InjectedFileError error = InjectedFileError::NoSpace;
    qint64 count = 0;
    QStringList injected;
};

FaultState &faultState()
{
    static FaultState state;
    return state;
}

const char *kindName(FileOperationKind kind)
{
    switch (kind) {
    case FileOperationKind::Rename: return "rename";
    case FileOperationKind::Remove: return "remove";
    case FileOperationKind::CreateFolder: return "create-folder";
    case FileOperationKind::OpenForWriting: return "open";
    case FileOperationKind::Write: return "write";
    case FileOperationKind::Flush: return "flush";
    case FileOperationKind::SetAttributes: return "set-attributes";
    }
    return "?";
}

int errorCode(InjectedFileError error)
{
    switch (error) {
    case InjectedFileError::NoSpace: return ENOSPC;
    case InjectedFileError::AccessDenied: return EACCES;
    case InjectedFileError::InUse: return EBUSY;
    }
    return EIO;
}

#endif

// Counts one operation; true (with the injected reason) when it is to fail.
bool injectedFailure(FileOperationKind kind, const QString &path, QString *reason)
{
#ifdef LOOM_FILE_FAULT_INJECTION
    FaultState &state = faultState();
    QMutexLocker locker(&state.mutex);
    const qint64 number = ++state.count;
    if (!state.armed)
        return false;
    // With nth 3, Once fails operation 3 alone, the other mode 3, 4, 5 and so on. A fault stays
    // armed after Once has hit, but count has then passed nth.
    const bool hit = state.mode == FileFaultMode::Once ? number == state.nth : number >= state.nth;
    if (!hit)
        return false;
    state.injected.append(QStringLiteral("%1 %2").arg(QLatin1String(kindName(kind)), path));
    *reason = systemErrorText(errorCode(state.error));
    return true;
#else
    Q_UNUSED(kind);
    Q_UNUSED(path);
    Q_UNUSED(reason);
    return false;
#endif
}

// Writes on until everything is written or a write fails: a short write
// carries no reason, the next one does.
bool writeAll(QFileDevice &file, const char *data, qint64 size, QString *errorText)
{
    for (qint64 done = 0; done < size;) {
        const qint64 count = file.write(data + done, size - done);
        // Zero is a failure too; otherwise a write that takes nothing would loop forever.
        if (count <= 0)
            return fail(errorText, file.errorString());
        done += count;
    }
    return true;
}


} // namespace

#ifdef LOOM_FILE_FAULT_INJECTION

// The fields change under one lock, so an operation in another thread meets the old fault or the
// new one, not a mix.
void armFileFault(qint64 nth, FileFaultMode mode, InjectedFileError error)
{
    FaultState &state = faultState();
    QMutexLocker locker(&state.mutex);
    state.armed = true;
    state.nth = nth;
    state.mode = mode;
    state.error = error;
    state.count = 0;
    state.injected.clear();
}

// Leaves count and the list of injected faults alone, so both can still be read afterwards.
void disarmFileFault()
{
    FaultState &state = faultState();
    QMutexLocker locker(&state.mutex);
    state.armed = false;
}

qint64 fileOperationCount()
{
    FaultState &state = faultState();
    QMutexLocker locker(&state.mutex);
    return state.count;
}

QStringList injectedFileFaults()
{
    FaultState &state = faultState();
    QMutexLocker locker(&state.mutex);
    return state.injected;
}

#endif

bool renameFileEntry(const QString &from, const QString &to, QString *errorText)
{
    QString reason;
    if (injectedFailure(FileOperationKind::Rename, from, &reason))
        return fail(errorText, reason);
    if (renameEntryNatively(from, to, &reason))
        return true;
    return fail(errorText, reason);
}

bool removeFileEntry(const QString &path, QString *errorText)
{
    QString reason;
    if (injectedFailure(FileOperationKind::Remove, path, &reason))
        return fail(errorText, reason);
    QFile file(path);
    if (file.remove())
        return true;
    // A folder link (a junction, say) goes as a folder does: the link alone.
    if (entryKind(path) == EntryKind::Link && (getEntryKindAttributes(path) & FileAttribute::Directory)
        && QDir().rmdir(path))
        return true;
    return fail(errorText, file.errorString());
}

bool removeEmptyFolder(const QString &path, QString *errorText)
{
    QString reason;
    if (injectedFailure(FileOperationKind::Remove, path, &reason))
        return fail(errorText, reason);
    // rmdir refuses a folder that still has entries, so a file left behind shows as a failure
    // here.
    if (QDir().rmdir(path))
        return true;
    return fail(errorText, QStringLiteral("cannot remove folder %1").arg(QDir::toNativeSeparators(path)));
}

namespace {

// Trees with this many files have them removed by several threads: on a busy
// file system each removal can wait milliseconds for the journal, and waits
// side by side overlap (a rollback folder of 100 old files: 0.3 s one by one).
constexpr int kParallelRemovalFiles = 64;
// Includes the calling thread, so at most 7 helpers are started.
constexpr int kRemovalThreads = 8;

} // namespace

// Runs action on every path, also after a failure, and reports the failing path that stands
// earliest in the list, so the text does not depend on which thread was faster. action must bear
// being called from several threads at once.
bool forEachPathInParallel(const QStringList &paths, int maxThreads,
                           const std::function<bool(const QString &, QString *)> &action, QString *firstError)
{
    const int total = paths.size();
    std::atomic<int> next{0};
    std::mutex failureMutex;
    int failedIndex = total; // guarded by failureMutex
    const auto work = [&] {
        // fetch_add hands each index to one thread only; an index past the end stops that thread.
        for (int i = next.fetch_add(1); i < total; i = next.fetch_add(1)) {
            QString error;
            if (action(paths.at(i), &error))
                continue;
            std::lock_guard<std::mutex> lock(failureMutex);
            // If path 7 fails and then path 3, the text of 3 wins; a later failure of 5 changes
            // nothing.
            if (i < failedIndex) {
                failedIndex = i;
                if (firstError)
                    *firstError = error;
            }
        }
    };
    std::vector<std::thread> helpers;
    // Starts at 1 because the caller does a share itself: 3 paths and 8 threads give 2 helpers, a
    // single path none.
    for (int i = 1; i < qMin(total, maxThreads); ++i)
        helpers.emplace_back(work);
    work();
    // The helpers use locals of this call by reference, so they must end before it returns. After
    // that failedIndex can be read without the lock.
    for (std::thread &helper : helpers)
        helper.join();
    return failedIndex == total;
}

// A path already gone counts as removed, and a link is removed without touching its target.
// Failures do not stop the work: as much as possible goes, and one failure is reported.
bool removeFolderTree(const QString &path, QString *errorText)
{
    const QFileInfo info(path);
    const EntryKind kind = entryKind(info);
    if (kind == EntryKind::Missing)
        return true;
    if (kind != EntryKind::Directory)
        return removeFileEntry(path, errorText);
    // Files first, then the folders deepest first, so each is empty when its turn comes.
    // The walk is ours: Qt's recursive one enters a junction as a folder.
    QStringList files;
    QStringList folders;
    QStringList pending{info.absoluteFilePath()};
    while (!pending.isEmpty()) {
        QDirIterator it(pending.takeLast(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            it.next();
            const QFileInfo entry = it.fileInfo();
            // entryKind() reports a folder link as Link, so it lands in files and is removed
            // without being entered.
            if (entryKind(entry) == EntryKind::Directory) {
                // Prepending puts children before the parent found earlier: for root/b/c the list
                // becomes c, b, and the root is appended after the walk.
                folders.prepend(entry.absoluteFilePath());
                pending.append(entry.absoluteFilePath());
            } else {
                files.append(entry.absoluteFilePath());
            }
        }
    }
    QString firstError;
    bool ok = forEachPathInParallel(files, files.size() >= kParallelRemovalFiles ? kRemovalThreads : 1,
                                    [](const QString &file, QString *error) { return removeFileEntry(file, error); },
                                    &firstError);
    folders.append(info.absoluteFilePath());
    for (const QString &folder : qAsConst(folders)) {
        QString error;
        // A file that could not be removed makes its folders fail as well; those later failures
        // must not replace the actual cause.
        if (!removeEmptyFolder(folder, &error) && ok) {
            ok = false;
            firstError = error;
        }
    }
    return ok || fail(errorText, firstError);
}

namespace {
// One level at a time from the deepest folder that exists: the download workers make the folders
// above their files at the same moment, and a folder another one made meanwhile is no failure
// (QDir::mkpath on Windows reports that race as one).
bool makeFolders(const QString &path)
{
    QStringList missing;
    QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // Climbs to the nearest existing folder and lists the missing ones outermost first: with /a
    // present, /a/b/c gives /a/b, then /a/b/c.
    while (!QFileInfo(folder).isDir()) {
        missing.prepend(folder);
        const QString parent = QFileInfo(folder).path();
        // A root is its own parent; if even that is no folder, as with an absent drive, the climb
        // has to end here.
        if (parent == folder)
            return false;
        folder = parent;
    }
    for (const QString &each : qAsConst(missing)) {
        if (!QDir().mkdir(each) && !QFileInfo(each).isDir())
            return false;
    }
    return true;
}
} // namespace

bool createFolderPath(const QString &path, QString *errorText)
{
    // An existing folder is not counted as an operation, while a path with several missing levels
    // counts as one.
    if (QFileInfo(path).isDir())
        return true;
    QString reason;
    if (injectedFailure(FileOperationKind::CreateFolder, path, &reason))
        return fail(errorText, reason);
    if (makeFolders(path))
        return true;
    return fail(errorText, QStringLiteral("cannot create folder %1").arg(QDir::toNativeSeparators(path)));
}

bool createUniqueFolder(const QString &pathTemplate, QString *createdPath, QString *errorText)
{
    QString reason;
    if (injectedFailure(FileOperationKind::CreateFolder, pathTemplate, &reason))
        return fail(errorText, reason);
    QTemporaryDir folder(pathTemplate);
    if (!folder.isValid())
        return fail(errorText, folder.errorString());
    // Otherwise the destructor would delete the folder on return; from here on it is the caller's
    // to remove.
    folder.setAutoRemove(false);
    *createdPath = folder.path();
    return true;
}

bool setFileModeBits(const QString &path, QFileDevice::Permissions permissions, QString *errorText)
{
    QString reason;
    if (injectedFailure(FileOperationKind::SetAttributes, path, &reason))
        return fail(errorText, reason);
    QFile file(path);
    if (file.setPermissions(permissions))
        return true;
    return fail(errorText, file.errorString());
}

// Counts as two operations, an open and a write. When the write fails, the file stays and may hold
// part of the bytes.
bool appendToFile(const QString &path, const QByteArray &bytes, QString *errorText)
{
    AppendingFile file;
    return file.open(path, errorText) && file.append(bytes, errorText);
}

bool AppendingFile::open(const QString &path, QString *errorText)
{
    // Closing first lets one object be opened again for another path; after a failed open it stays
    // closed.
    m_file.close();
    QString reason;
    if (injectedFailure(FileOperationKind::OpenForWriting, path, &reason))
        return fail(errorText, reason);
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return fail(errorText, m_file.errorString());
    return true;
}

bool AppendingFile::append(const QByteArray &bytes, QString *errorText)
{
    QString reason;
    if (injectedFailure(FileOperationKind::Write, m_file.fileName(), &reason))
        return fail(errorText, reason);
    return writeAll(m_file, bytes.constData(), bytes.size(), errorText);
}

// Until commit() the bytes sit in a temporary file, so a failure before it leaves the old content
// in place. A full run counts four operations: open, write, flush, rename; a fault armed at 3 hits
// the flush.
bool writeFileAtomically(const QString &path, const QByteArray &bytes, QString *errorText)
{
    QSaveFile file(path);
    // With the fallback, QSaveFile would write straight into the target where no temporary file
    // can be made, and a failure could leave it half written.
    file.setDirectWriteFallback(false);
    QString reason;
    if (injectedFailure(FileOperationKind::OpenForWriting, path, &reason))
        return fail(errorText, reason);
    // Unbuffered: a failing write (a full disk) shows at the write, with the
    // system's reason, instead of in the flush at commit, which QSaveFile
    // does not count as a write error.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail(errorText, file.errorString());
    if (injectedFailure(FileOperationKind::Write, path, &reason)) {
        file.cancelWriting();
        return fail(errorText, reason);
    }
    // The cause is taken before cancelWriting(), which would replace it.
    QString writeError;
    if (!writeAll(file, bytes.constData(), bytes.size(), &writeError)) {
        file.cancelWriting();
        return fail(errorText, writeError);
    }
    // commit() does both steps in one call, so their faults are raised just before it. An injected
    // flush failure leaves the rename uncounted.
    if (injectedFailure(FileOperationKind::Flush, path, &reason)
        || injectedFailure(FileOperationKind::Rename, path, &reason)) {
        file.cancelWriting();
        return fail(errorText, reason);
    }
    // commit() flushes to the disk and renames; it keeps the old file when
    // either fails.
    if (!file.commit())
        return fail(errorText, file.errorString());
    return true;
}

// Truncation happens at the open, so the old content is lost even if no write follows. On success
// the file stays open for the caller.
bool openFileForWriting(QFile *file, QString *errorText)
{
    QString reason;
    if (injectedFailure(FileOperationKind::OpenForWriting, file->fileName(), &reason))
        return fail(errorText, reason);
    if (file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return true;
    return fail(errorText, file->errorString());
}

// One call is one counted operation, however many partial writes it takes. After a failure part of
// the data may already be in the file.
bool writeToFile(QFile *file, const char *data, qint64 size, QString *errorText)
{
    QString reason;
    if (injectedFailure(FileOperationKind::Write, file->fileName(), &reason))
        return fail(errorText, reason);
    return writeAll(*file, data, size, errorText);
}
