#include "platform/processes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int codeForErrno(int error)
{
    switch (error) {
    case EPERM:
    case EACCES:
        return ProcessError::AccessDenied;
    case ESRCH:
    case ENOENT:
        return ProcessError::InvalidParameter;
    default:
        return ProcessError::InvalidFunction;
    }
}

void setCode(int *errorCode, int code)
{
    if (errorCode)
        *errorCode = code;
}

QString procPath(qint64 pid, const char *leaf)
{
    return QStringLiteral("/proc/%1/").arg(pid) + QLatin1String(leaf);
}

// readlink of /proc/<pid>/exe; a replaced image reads "<path> (deleted)".
bool readImageLink(qint64 pid, QString *path, int *error)
{
    const QByteArray link = QFile::encodeName(procPath(pid, "exe"));
    QByteArray buffer(4096, '\0');
    const ssize_t length = ::readlink(link.constData(), buffer.data(), size_t(buffer.size()));
    if (length < 0) {
        *error = errno;
        return false;
    }
    QString text = QFile::decodeName(buffer.left(int(length)));
    static const QString deletedMark = QStringLiteral(" (deleted)");
    if (text.endsWith(deletedMark))
        text.chop(deletedMark.size());
    *path = text;
    return true;
}

// Whether a "#!" line names the running image as its interpreter: directly
// (after links are resolved), or through env by the program's name.
bool interpreterMatches(const QByteArray &firstLine, const QString &image)
{
    const QList<QByteArray> words = firstLine.mid(2).simplified().split(' ');
    if (words.isEmpty() || words.first().isEmpty())
        return false;
    const QString interpreter = QFile::decodeName(words.first());
    const QString resolvedImage = QFileInfo(image).canonicalFilePath();
    if (QFileInfo(interpreter).canonicalFilePath() == resolvedImage)
        return true;
    if (QFileInfo(interpreter).fileName() != QLatin1String("env") || words.size() < 2)
        return false;
    const QString program = QFile::decodeName(words.at(1));
    if (program.startsWith(QLatin1Char('-')))
        return false;
    const QString found = QStandardPaths::findExecutable(program);
    return (!found.isEmpty() && QFileInfo(found).canonicalFilePath() == resolvedImage)
        || QFileInfo(resolvedImage).fileName().startsWith(program);
}

// A "#!" program runs as its interpreter with the script's path among the
// first arguments (after the one optional word of the "#!" line). For such a
// process the script is what was started, so it stands for the image, as an
// executable of its own would on Windows. Empty for any other process.
QString scriptImage(qint64 pid, const QString &image)
{
    QFile cmdline(procPath(pid, "cmdline"));
    if (!cmdline.open(QIODevice::ReadOnly))
        return QString();
    const QList<QByteArray> arguments = cmdline.read(64 * 1024).split('\0');
    for (int i = 1; i <= 2 && i < arguments.size(); ++i) {
        const QString argument = QFile::decodeName(arguments.at(i));
        if (argument.isEmpty())
            continue;
        const QString path = QDir::isAbsolutePath(argument)
            ? argument
            : QFileInfo(procPath(pid, "cwd")).canonicalFilePath() + QLatin1Char('/') + argument;
        QFile script(path);
        if (!QFileInfo(path).isFile() || !script.open(QIODevice::ReadOnly))
            continue;
        const QByteArray firstLine = script.readLine(4096).trimmed();
        if (firstLine.startsWith("#!") && interpreterMatches(firstLine, image))
            return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    }
    return QString();
}

// The image of a process: its executable, or the script it runs.
bool readProcessImage(qint64 pid, QString *path, int *error)
{
    if (!readImageLink(pid, path, error))
        return false;
    const QString script = scriptImage(pid, *path);
    if (!script.isEmpty())
        *path = script;
    return true;
}

// The image name of a process whose image link cannot be read: the program
// it was started as (anyone may read the command line), else the short name.
QString fallbackImageName(qint64 pid)
{
    QFile cmdline(procPath(pid, "cmdline"));
    if (cmdline.open(QIODevice::ReadOnly)) {
        const QByteArray first = cmdline.readAll().split('\0').value(0);
        if (!first.isEmpty())
            return QFileInfo(QFile::decodeName(first)).fileName();
    }
    QFile comm(procPath(pid, "comm"));
    if (comm.open(QIODevice::ReadOnly))
        return QString::fromUtf8(comm.readAll()).trimmed();
    return QString();
}

} // namespace

bool snapshotProcesses(QVector<ProcessEntry> *processes, int *errorCode)
{
    processes->clear();
    QDir proc(QStringLiteral("/proc"));
    if (!proc.exists()) {
        setCode(errorCode, ProcessError::InvalidFunction);
        return false;
    }
    const QStringList names = proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        bool isPid = false;
        const qint64 pid = name.toLongLong(&isPid);
        if (!isPid || pid <= 0)
            continue;
        ProcessEntry entry;
        entry.pid = pid;
        QString image;
        int error = 0;
        if (readProcessImage(pid, &image, &error)) {
            entry.imageName = QFileInfo(image).fileName();
            entry.imagePath = image;
        } else if (error == ENOENT && !QFileInfo::exists(procPath(pid, ""))) {
            continue; // ended while the list was read
        } else {
            entry.imageName = fallbackImageName(pid);
            entry.imagePathError = error == ENOENT ? int(ProcessError::InvalidFunction) : codeForErrno(error);
        }
        processes->append(entry);
    }
    setCode(errorCode, ProcessError::Success);
    return true;
}

ProcessHandle::~ProcessHandle()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ProcessHandle::open(qint64 pid, int *errorCode)
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_pid = pid;
    if (pid <= 0) {
        setCode(errorCode, ProcessError::InvalidParameter);
        return false;
    }
    const long fd = ::syscall(SYS_pidfd_open, pid_t(pid), 0u);
    if (fd < 0) {
        setCode(errorCode, codeForErrno(errno));
        return false;
    }
    m_fd = int(fd);
    setCode(errorCode, ProcessError::Success);
    return true;
}

bool ProcessHandle::isRunning() const
{
    if (m_fd < 0)
        return false;
    pollfd entry{m_fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 0;
}

bool ProcessHandle::imagePath(QString *path, int *errorCode) const
{
    if (m_fd < 0) {
        setCode(errorCode, ProcessError::InvalidParameter);
        return false;
    }
    int error = 0;
    QString image;
    const bool read = readProcessImage(m_pid, &image, &error);
    // The pid belongs to our process as long as it has not ended (an ended
    // one keeps its pid until reaped, and a reaped one shows as ended here),
    // so a read followed by "still running" cannot describe another process.
    if (!isRunning()) {
        setCode(errorCode, ProcessError::InvalidParameter);
        return false;
    }
    if (!read) {
        setCode(errorCode, error == ENOENT ? int(ProcessError::InvalidFunction) : codeForErrno(error));
        return false;
    }
    *path = image;
    setCode(errorCode, ProcessError::Success);
    return true;
}

bool ProcessHandle::sendSignal(int signalNumber, int *errorCode) const
{
    if (m_fd < 0) {
        setCode(errorCode, ProcessError::InvalidParameter);
        return false;
    }
    if (::syscall(SYS_pidfd_send_signal, m_fd, signalNumber, nullptr, 0u) != 0) {
        setCode(errorCode, codeForErrno(errno));
        return false;
    }
    setCode(errorCode, ProcessError::Success);
    return true;
}

bool ProcessHandle::requestClose(int *errorCode) const
{
    return sendSignal(SIGTERM, errorCode);
}

bool ProcessHandle::terminate(int *errorCode) const
{
    return sendSignal(SIGKILL, errorCode);
}

bool ProcessHandle::waitForExit(int timeoutMs) const
{
    if (m_fd < 0)
        return true;
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const qint64 left = qMax<qint64>(0, timeoutMs - timer.elapsed());
        pollfd entry{m_fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, int(left));
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return !isRunning();
    }
}
