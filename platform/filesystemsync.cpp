/*
 * Gets written data onto the disk, either while the caller waits or on a pool of threads. The
 * waiting calls open a descriptor of their own, run one sync call on it and close it. The pool
 * shares a queue of open descriptors under one mutex: add() fills it, the workers flush and close,
 * and waitForAll() blocks until nothing is queued or under way, then reports the first failure.
 * Destroying the pool drops what is still queued, so waitForAll() has to come first.
 */
#include "platform/filesystemsync.h"

#include <QFile>
#include <QFileDevice>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

QString systemError(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

// Read-only is enough for Linux to sync through, and a folder cannot be opened for writing at all.
// An open interrupted by a signal is tried again.
int openForSync(const QString &path, int extraFlags, QString *errorText)
{
    int fd = -1;
    do {
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | extraFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errorText)
        *errorText = QStringLiteral("cannot open %1: %2").arg(path, systemError(errno));
    return fd;
}

// Runs call on a fresh descriptor of path and closes it; false with the reason on failure.
template <typename Call>
bool syncThrough(const QString &path, int extraFlags, const QString &what, QString *errorText, Call call)
{
    const int fd = openForSync(path, extraFlags, errorText);
    if (fd < 0)
        return false;
    int result = 0;
    do {
        result = call(fd);
    } while (result != 0 && errno == EINTR);
    // close() may overwrite errno, so the reason is saved before it.
    const int saved = errno;
    ::close(fd);
    if (result != 0 && errorText)
        *errorText = QStringLiteral("cannot write %1 %2 to disk: %3").arg(what, path, systemError(saved));
    return result == 0;
}

} // namespace

bool syncFileSystemOf(const QString &path, QString *errorText)
{
    return syncThrough(path, 0, QStringLiteral("the file system of"), errorText, [](int fd) { return ::syncfs(fd); });
}

void startWriteBack(const QFileDevice &file, qint64 offset, qint64 length)
{
    const int fd = file.handle();
    if (fd < 0)
        return;
    // Only starts the write: no waiting here, and no metadata. A failure would show
    // again, and be reported, when the data is made durable.
    ::sync_file_range(fd, off64_t(offset), off64_t(length), SYNC_FILE_RANGE_WRITE);
}

bool syncFileData(const QString &path, QString *errorText)
{
    // With O_NOFOLLOW a link at path fails at the open instead of having its target flushed.
    return syncThrough(path, O_NOFOLLOW, QStringLiteral("the file"), errorText, [](int fd) { return ::fdatasync(fd); });
}

bool syncFolder(const QString &path, QString *errorText)
{
    return syncThrough(path, O_DIRECTORY, QStringLiteral("the folder"), errorText, [](int fd) { return ::fsync(fd); });
}

// One condition variable serves workers waiting for files, add() waiting for room and
// waitForAll(). Hence notify_all: notify_one could wake a thread that has nothing to do and leave
// the right one asleep.
struct BackgroundFileFlusher::State
{
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<int, QString>> waiting; // open descriptor, path for messages
    int maxWaiting = 64;
    // Files off the queue but not yet flushed; without this count waitForAll() could return while
    // they are still being written.
    int underWay = 0;
    bool stopping = false;
    QString firstError;
    std::vector<std::thread> threads;

    // Call with the mutex held. Nothing clears the text, so after one failure waitForAll() keeps
    // returning false.
    void fail(const QString &text)
    {
        if (firstError.isEmpty())
            firstError = text;
    }

    void work()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stopping || !waiting.empty(); });
            // Checked before the queue, so files still waiting are not flushed; a flush already
            // under way does finish.
            if (stopping)
                return;
            const std::pair<int, QString> file = waiting.front();
            waiting.pop_front();
            ++underWay;
            // Flushing can be slow, so it runs unlocked and other threads can use the queue
            // meanwhile.
            lock.unlock();
            changed.notify_all(); // room for add()
            int result = 0;
            do {
                result = ::fdatasync(file.first);
            } while (result != 0 && errno == EINTR);
            const int saved = errno;
            ::close(file.first);
            lock.lock();
            if (result != 0)
                fail(QStringLiteral("cannot write the file %1 to disk: %2").arg(file.second, systemError(saved)));
            --underWay;
            changed.notify_all();
        }
    }
};

BackgroundFileFlusher::BackgroundFileFlusher(int threads, int maxWaiting) : m_state(new State)
{
    // With no room or no thread, add() or waitForAll() would wait for ever, so both have a minimum
    // of one.
    m_state->maxWaiting = qMax(1, maxWaiting);
    for (int i = 0; i < qMax(1, threads); ++i)
        m_state->threads.emplace_back([this] { m_state->work(); });
}

BackgroundFileFlusher::~BackgroundFileFlusher()
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->stopping = true;
        for (const auto &file : m_state->waiting)
            ::close(file.first);
        m_state->waiting.clear();
    }
    m_state->changed.notify_all();
    for (std::thread &thread : m_state->threads)
        thread.join();
    // The workers use the state until they return, so it goes only after every join.
    delete m_state;
}

void BackgroundFileFlusher::add(const QString &path)
{
    QString openError;
    // Opened outside the lock, so a slow open holds up nobody. The descriptor stays with this file
    // even if it is renamed before its flush. A failed open is reported by waitForAll().
    const int fd = openForSync(path, O_NOFOLLOW, &openError);
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (fd < 0) {
        m_state->fail(openError);
        return;
    }
    // Limits the open descriptors: with 64 places and 4 threads, 64 are queued and 4 being flushed
    // at most, plus one for each caller blocked here.
    m_state->changed.wait(lock, [this] { return int(m_state->waiting.size()) < m_state->maxWaiting; });
    m_state->waiting.emplace_back(fd, path);
    lock.unlock();
    m_state->changed.notify_all();
}

bool BackgroundFileFlusher::waitForAll(QString *errorText)
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->changed.wait(lock, [this] { return m_state->waiting.empty() && m_state->underWay == 0; });
    if (!m_state->firstError.isEmpty() && errorText)
        *errorText = m_state->firstError;
    return m_state->firstError.isEmpty();
}
