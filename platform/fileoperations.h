#pragma once

#include <QByteArray>
#include <QFile>
#include <QFileDevice>
#include <QString>
#include <QStringList>

#include <functional>

// The one road by which the engine changes files that matter: the sync's
// moves and removals, the rollback journal, the installed-state and registry
// files, the service database and the archive commit. Each call is one
// operation of the kinds below; test builds can make the Nth of them fail
// (platform/fileoperationfaults.h). Every call is false with the system's
// reason in *errorText (may be null) when the operation did not happen.
enum class FileOperationKind
{
    Rename,
    Remove,
    CreateFolder,
    OpenForWriting,
    Write,
    Flush,
    SetAttributes,
};

// Moves from to to, never by copying: it happens whole or not at all.
[[nodiscard]] bool renameFileEntry(const QString &from, const QString &to, QString *errorText = nullptr);

// Deletes a file or a link (never what a link points at).
[[nodiscard]] bool removeFileEntry(const QString &path, QString *errorText = nullptr);

// Deletes a folder only when it is empty.
[[nodiscard]] bool removeEmptyFolder(const QString &path, QString *errorText = nullptr);

// Deletes a folder with everything in it, one operation per entry; links are
// deleted, never followed. A missing path counts as removed.
[[nodiscard]] bool removeFolderTree(const QString &path, QString *errorText = nullptr);

// Calls action on every path, up to maxThreads at once, all of them whatever
// fails; false with the message of the first failure in list order.
[[nodiscard]] bool forEachPathInParallel(const QStringList &paths, int maxThreads,
                                         const std::function<bool(const QString &, QString *)> &action,
                                         QString *firstError = nullptr);

// Creates a folder with its missing parents; an existing folder is success.
[[nodiscard]] bool createFolderPath(const QString &path, QString *errorText = nullptr);

// Creates a new folder named after pathTemplate, its trailing X's replaced by
// random characters so that no other folder had the name (the system's
// temporary-folder rules); its parent must exist. *createdPath receives the
// folder's path.
[[nodiscard]] bool createUniqueFolder(const QString &pathTemplate, QString *createdPath, QString *errorText = nullptr);

// Sets a file's permission bits.
[[nodiscard]] bool setFileModeBits(const QString &path, QFileDevice::Permissions permissions,
                                   QString *errorText = nullptr);

// Appends bytes to path (created when missing), unbuffered, so they are in
// the file once the call returns, even if the process dies right after.
[[nodiscard]] bool appendToFile(const QString &path, const QByteArray &bytes, QString *errorText = nullptr);

// A file kept open for appending, for a log written a line at a time: opening
// the file for each line costs more than writing it. Each append is in the
// file once it returns, as with appendToFile. Close it before the file or its
// folder is deleted (Windows refuses to delete an open file).
class AppendingFile
{
public:
    [[nodiscard]] bool open(const QString &path, QString *errorText = nullptr);
    [[nodiscard]] bool append(const QByteArray &bytes, QString *errorText = nullptr);
    bool isOpen() const { return m_file.isOpen(); }
    void close() { m_file.close(); }

private:
    QFile m_file;
};

// Replaces path with bytes: a temporary file beside it is written unbuffered,
// flushed to the disk and renamed over path. On any failure the temporary
// file is deleted and path keeps its old content. (A buffered write that
// fails only at close would otherwise still replace the file.)
[[nodiscard]] bool writeFileAtomically(const QString &path, const QByteArray &bytes, QString *errorText = nullptr);

// Opens file (its name set) for writing from its start, truncated and
// unbuffered, so that a failing write shows at the write that failed.
[[nodiscard]] bool openFileForWriting(QFile *file, QString *errorText = nullptr);

// Writes all size bytes at the file's position; a short write is a failure
// with the system's reason.
[[nodiscard]] bool writeToFile(QFile *file, const char *data, qint64 size, QString *errorText = nullptr);
