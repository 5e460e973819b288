#include "tests/support/boundprocess.h"

#include "platform/processes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

BoundProcess::BoundProcess(QObject *parent)
    : QProcess(parent)
    , m_parentPid(QCoreApplication::applicationPid())
{
}

void BoundProcess::setupChildProcess()
{
#ifdef Q_OS_LINUX
    // Runs in the child between fork and exec. A parent that ended before the
    // request was made would never send the signal: give up at once then.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || qint64(::getppid()) != m_parentPid)
        ::_exit(127);
#endif
}

bool adoptDetachedDescendants()
{
#ifdef Q_OS_LINUX
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
#else
    return false;
#endif
}

QList<ChildProcess> runningChildProcesses()
{
    QList<ChildProcess> children;
#ifdef Q_OS_LINUX
    const qint64 self = QCoreApplication::applicationPid();
    const QStringList names = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        bool isPid = false;
        const qint64 pid = name.toLongLong(&isPid);
        if (!isPid)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2 || fields.at(0) == "Z" || fields.at(1).toLongLong() != self)
            continue;
        // A "#!" program counts by its script, as the snapshots see it.
        ProcessHandle handle;
        QString image;
        if (!handle.open(pid) || !handle.imagePath(&image))
            image.clear();
        children.append({pid, image});
    }
#endif
    return children;
}

int endChildProcessesIn(const QString &folder)
{
    int ended = 0;
#ifdef Q_OS_LINUX
    const QString prefix = QDir(folder).canonicalPath() + QLatin1Char('/');
    for (bool found = true; found;) {
        found = false;
        for (const ChildProcess &child : runningChildProcesses()) {
            if (prefix.size() == 1 || !child.imagePath.startsWith(prefix))
                continue;
            found = true;
            ::kill(pid_t(child.pid), SIGKILL);
            ::waitpid(pid_t(child.pid), nullptr, 0);
            ++ended;
        }
    }
#else
    Q_UNUSED(folder)
#endif
    return ended;
}
