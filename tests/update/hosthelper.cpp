// Plays the product's programs in the host-maintenance tests: the product
// itself, the status monitor, the sensor bridge and the lighting product's
// Node.js runtime. It is copied under those names into test installations.
//
// Started without arguments it runs until it is asked to close (SIGTERM),
// unless told to ignore that. Started with arguments it records the call,
// acts as told and ends. What it does comes from
// "$LOOM_HOSTHELPER_DIR/<its file name>.behaviour" (key=value lines; a key
// may be prefixed by the first argument, "--install.exitCode=1"), and every
// call is appended to "<its file name>.calls" in the same folder.
//
// Keys: exitCode=N, output=TEXT, hang=1 (never end), ignoreTerm=1,
// killParent=1 (SIGKILL the process that started it first),
// deleteService=NAME (stop and delete, as an uninstall script does),
// markService=NAME (delete without stopping: marked for deletion),
// recordFile=PATH (append "file:<content of PATH>" to the calls).
//
// Two modes serve the process tests instead: "--inspect PID" prints the
// error code of reading that process's image path and how a snapshot lists
// it ("error=N listed=NAME listedError=N"), and
// "--stop-at PATH UID" gives up the right to signal processes of UID while
// keeping the right to inspect them, then runs the product's stop of PATH with
// short waits and prints its result; both need to be started as root.

#include "platform/processes.h"
#include "platform/servicemanager.h"
#include "update/hostmaintenance.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStringList>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <sys/fsuid.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t closeRequested = 0;

void onTerm(int)
{
    closeRequested = 1;
}

QHash<QString, QString> readBehaviour(const QString &path)
{
    QHash<QString, QString> behaviour;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return behaviour;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const int equals = line.indexOf('=');
        if (equals > 0)
            behaviour.insert(QString::fromUtf8(line.left(equals)).trimmed(), QString::fromUtf8(line.mid(equals + 1)));
    }
    return behaviour;
}

void record(const QString &path, const QString &line)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(line.toUtf8() + '\n');
}

int inspect(qint64 pid)
{
    ProcessHandle process;
    int code = 0;
    QString path;
    if (process.open(pid, &code))
        (void)process.imagePath(&path, &code);
    QVector<ProcessEntry> processes;
    QString name = QStringLiteral("<not listed>");
    int listedError = -1;
    if (snapshotProcesses(&processes)) {
        for (const ProcessEntry &entry : processes) {
            if (entry.pid == pid) {
                name = entry.imageName;
                listedError = entry.imagePathError;
            }
        }
    }
    std::printf("error=%d listed=%s listedError=%d\n", code, qPrintable(name), listedError);
    return 0;
}

// Signals need a matching real or effective user; reading another process's
// image needs a matching file-system user. Keeping the target's user only as
// the saved and file-system user leaves inspecting allowed and signalling denied.
int stopAsUnprivileged(const QString &path, uint targetUser)
{
    const uid_t other = uid_t(targetUser - 1);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(other, other, gid_t(targetUser)) != 0
        || ::setresuid(other, other, uid_t(targetUser)) != 0)
        return 5;
    ::setfsgid(gid_t(targetUser));
    ::setfsuid(uid_t(targetUser));
    HostMaintenanceTimings timings;
    timings.closeWaitMs = 300;
    timings.terminateWaitMs = 300;
    QString error;
    const bool stopped = stopProcessesAt(path, nullptr, &error, timings);
    std::printf("%s\n", stopped ? "stopped" : qPrintable(error));
    // With its ids split between two users the process cannot be traced by
    // its own threads, which the leak check of sanitizer builds needs at exit;
    // end without exit handlers.
    std::fflush(stdout);
    std::_Exit(stopped ? 0 : 1);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString control = qEnvironmentVariable("LOOM_HOSTHELPER_DIR");
    const QString image = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QString base = control + QLatin1Char('/') + image;
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.value(0) == QLatin1String("--inspect"))
        return inspect(arguments.value(1).toLongLong());
    if (arguments.value(0) == QLatin1String("--stop-at"))
        return stopAsUnprivileged(arguments.value(1), arguments.value(2).toUInt());
    const QHash<QString, QString> behaviour = readBehaviour(base + QStringLiteral(".behaviour"));
    const QString prefix = arguments.value(0) + QLatin1Char('.');
    const auto value = [&](const char *key) {
        const QString name = QLatin1String(key);
        return behaviour.value(prefix + name, behaviour.value(name));
    };

    if (value("ignoreTerm") == QLatin1String("1"))
        std::signal(SIGTERM, SIG_IGN);
    else
        std::signal(SIGTERM, onTerm);

    record(base + QStringLiteral(".calls"), arguments.join(QLatin1Char(' ')));
    if (arguments.isEmpty()) {
        while (!closeRequested)
            QThread::msleep(10);
        record(base + QStringLiteral(".calls"), QStringLiteral("closed"));
        return 0;
    }

    if (value("killParent") == QLatin1String("1"))
        ::kill(::getppid(), SIGKILL);
    if (value("hang") == QLatin1String("1")) {
        for (;;)
            QThread::msleep(100);
    }
    const QString recordFile = value("recordFile");
    if (!recordFile.isEmpty()) {
        QFile file(recordFile);
        const QByteArray content = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray("<missing>");
        record(base + QStringLiteral(".calls"), QStringLiteral("file:") + QString::fromUtf8(content));
    }
    ServiceManager services;
    const QString toDelete = value("deleteService");
    if (!toDelete.isEmpty()) {
        const int stopped = services.stopService(toDelete);
        const int deleted = services.deleteService(toDelete);
        if ((stopped != ServiceError::Success && stopped != ServiceError::ServiceNotActive)
            || deleted != ServiceError::Success)
            return 3;
    }
    const QString toMark = value("markService");
    if (!toMark.isEmpty() && services.deleteService(toMark) != ServiceError::Success)
        return 3;
    const QString output = value("output");
    if (!output.isEmpty()) {
        const QByteArray bytes = output.toUtf8() + '\n';
        if (::write(STDOUT_FILENO, bytes.constData(), size_t(bytes.size())) < 0)
            return 4;
    }
    return value("exitCode").toInt();
}
