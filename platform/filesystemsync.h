#pragma once

#include <QString>
#include <QtGlobal>

class QFileDevice;

// Writes everything still cached for the file system that holds path (a file
// or folder on it) to the disk, and waits until it is there. One call covers
// every file and folder of that file system, however many were written, and
// also whatever other programs wrote to it.
// False, with a readable *errorText, when the file system reports a failure.
[[nodiscard]] bool syncFileSystemOf(const QString &path, QString *errorText = nullptr);

// Asks the system to start writing length bytes from offset of an open file to
// the disk (length 0: up to the end), without waiting for it. Later durability
// calls then find the data written or on its way. Best effort: a file system
// that cannot do it simply writes later.
void startWriteBack(const QFileDevice &file, qint64 offset = 0, qint64 length = 0);

// Makes the content of the file at path durable, with what is needed to read it
// back (its size), and waits until it is on the disk.
[[nodiscard]] bool syncFileData(const QString &path, QString *errorText = nullptr);

// Makes the entries of the folder at path durable: files renamed into it or
// folders created in it survive a power cut once this returned true.
[[nodiscard]] bool syncFolder(const QString &path, QString *errorText = nullptr);

// Makes files' content durable on threads of its own while the caller goes on.
// A file is opened when it is handed over, so it may be renamed in between; the
// flush covers it under its new name. Destroying the flusher drops what has not
// been flushed yet (and waits for flushes under way).
class BackgroundFileFlusher
{
public:
    // threads flush at once (the file system groups their journal commits); at
    // most maxWaiting handed-over files wait, then add() waits for room.
    explicit BackgroundFileFlusher(int threads = 8, int maxWaiting = 64);
    ~BackgroundFileFlusher();
    BackgroundFileFlusher(const BackgroundFileFlusher &) = delete;
    BackgroundFileFlusher &operator=(const BackgroundFileFlusher &) = delete;

    // Opens the file at path and queues its flush.
    void add(const QString &path);
    // Waits until every file handed over so far is on the disk; false with the
    // first failure (opening or flushing) since the flusher was made.
    [[nodiscard]] bool waitForAll(QString *errorText = nullptr);

private:
    struct State;
    State *m_state;
};
