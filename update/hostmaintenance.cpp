/*
 * Takes an installation's programs and services down before its files are replaced and settles the
 * host afterwards. A session carries the state: preparing snapshots the services, records them and
 * stops things; finishing installs the bridge and restarts what an earlier sync left stopped; then
 * either restoring or keeping the changes ends it. While the session's prepared flag is set, its
 * destructor restores the services, and the registry record covers a process that ends before
 * that. The rest are the tools these steps share: ending processes, running helpers under a time
 * limit, and reading or recreating services.
 */
#include "update/hostmaintenance.h"

#include "app/controlflag.h"

#include "app/failure.h"
#include "app/productprofile.h"
#include "platform/processes.h"
#include "platform/servicemanager.h"
#include "update/aurahostremoval.h"
#include "update/hostchangesrecord.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <algorithm>

namespace {

// Limits what goes to the log; the search for expected text still sees the whole output.
const int kHelperResultTailBytes = 2048;

QString sensorBridgePath(const HostMaintenanceSession &state)
{
    return state.installDirectory + QStringLiteral("/SensorBridge.exe");
}

ServiceSnapshot snapshotOf(const ServiceEntry &entry)
{
    ServiceSnapshot s;
    s.name = entry.config.name;
    s.displayName = entry.config.displayName;
    s.commandLine = entry.config.binaryPathName;
    s.account = entry.config.account;
    s.loadOrderGroup = entry.config.loadOrderGroup;
    s.description = entry.config.description;
    s.dependencies = serviceDependenciesData(entry.config.dependencies);
    s.serviceType = entry.config.serviceType;
    s.startType = entry.config.startType;
    s.errorControl = entry.config.errorControl;
    // Anything but fully stopped counts as running, so a service caught while starting, stopping
    // or paused is started again on restore.
    s.wasRunning = entry.status.currentState != ServiceState::Stopped;
    s.delayedAutoStart = entry.config.delayedAutoStart;
    return s;
}

// Counterpart of snapshotOf. wasRunning has no place in a configuration; restoreOne acts on it
// after the service is created.
ServiceConfig configOf(const ServiceSnapshot &s)
{
    ServiceConfig c;
    c.name = s.name;
    c.displayName = s.displayName;
    c.binaryPathName = s.commandLine;
    c.account = s.account;
    c.loadOrderGroup = s.loadOrderGroup;
    c.description = s.description;
    c.dependencies = serviceDependencyNames(s.dependencies);
    c.serviceType = s.serviceType;
    c.startType = s.startType;
    c.errorControl = s.errorControl;
    c.delayedAutoStart = s.delayedAutoStart;
    return c;
}

// A service that already runs is in the wanted state, so that answer counts as success and a
// restore may be repeated.
bool startedOrRunning(int result)
{
    return result == ServiceError::Success || result == ServiceError::ServiceAlreadyRunning;
}

// One snapshot back in place: true when restored, false when it failed for
// good; *retry asks to try again later (the old service still goes away).
bool restoreOne(ServiceManager &manager, const ServiceSnapshot &snapshot, MissingService missing, bool *retry)
{
    *retry = false;
    const int opened = manager.openService(snapshot.name);
    // A service that still exists is at most started; its present configuration is left as it is.
    if (opened == ServiceError::Success)
        return !snapshot.wasRunning || startedOrRunning(manager.startService(snapshot.name));
    // With Leave, a service that is gone or on its way out counts as done. This has to come before
    // the retry branch, or a service marked for deletion would be waited for and then created
    // again.
    if (missing == MissingService::Leave
        && (opened == ServiceError::ServiceMarkedForDelete || opened == ServiceError::ServiceDoesNotExist))
        return true;
    if (opened == ServiceError::ServiceMarkedForDelete) {
        *retry = true;
        return false;
    }
    if (opened != ServiceError::ServiceDoesNotExist)
        return false;
    // A service is recreated only if its program is on disk; otherwise the entry would point at
    // nothing and could not start.
    if (!QFileInfo(executableFromCommandLine(snapshot.commandLine)).isFile())
        return false;
    const int created = manager.createService(configOf(snapshot));
    // The old entry may still be in deletion when the create call is made, even though opening it
    // reported it as absent, so this case asks for a retry here too.
    if (created == ServiceError::ServiceMarkedForDelete) {
        *retry = true;
        return false;
    }
    if (created != ServiceError::Success)
        return false;
    return !snapshot.wasRunning || startedOrRunning(manager.startService(snapshot.name));
}

// Adds the snapshots of an unfinished earlier sync that this sync's own
// snapshot lacks (those services are gone now).
void mergeSnapshots(QVector<ServiceSnapshot> *into, const QVector<ServiceSnapshot> &earlier)
{
    // On a name in both lists the entry already in into stays, as it shows the present
    // configuration. With AuraHost fresh and aurahost plus Demo from earlier, the result is the
    // fresh AuraHost and Demo.
    for (const ServiceSnapshot &old : earlier) {
        const bool known = std::any_of(into->cbegin(), into->cend(), [&](const ServiceSnapshot &s) {
            return s.name.compare(old.name, Qt::CaseInsensitive) == 0;
        });
        if (!known)
            into->append(old);
    }
}

// A failure is only logged: the host itself is settled by then, and a record left behind merely
// makes the next sync finish it once more.
void clearRecord(const HostMaintenanceSession &state)
{
    QString error;
    if (!clearHostChangesRecord(state.installDirectory, &error))
        qWarning().noquote() << "[Update host]" << error;
}

} // namespace

// Both restoreHostServices and keepHostChanges clear prepared, so after either of them this does
// nothing. A destructor cannot report a failure, hence the log; the record stays in that case.
HostMaintenanceSession::~HostMaintenanceSession()
{
    if (!prepared)
        return;
    QString error;
    if (!restoreHostServices(*this, &error))
        qCritical().noquote() << "[Update host]" << error;
}

// Other accounts may need a password, and a snapshot carries none, so a service removed under such
// an account could not be recreated from it.
bool isStandardServiceAccount(const QString &account)
{
    static const QStringList builtIn = {QStringLiteral("LocalSystem"), QStringLiteral("NT AUTHORITY\\LocalService"),
                                        QStringLiteral("NT AUTHORITY\\NetworkService")};
    return account.isEmpty() || builtIn.contains(account, Qt::CaseInsensitive);
}

bool isInstallationService(const QString &installDirectory, const QString &name, const QString &commandLine)
{
    if (isLightingServiceName(name))
        return true;
    const QString executable = hostPath(executableFromCommandLine(commandLine));
    // The added slash keeps neighbours out: for C:/Apps/Demo, C:/Apps/Demo/x.exe matches but
    // C:/Apps/Demo2/x.exe does not. Since hostPath resolves "..", C:/Apps/Demo/../Other/x.exe
    // counts as outside as well.
    return executable.startsWith(hostPath(installDirectory) + QLatin1Char('/'), Qt::CaseInsensitive);
}

// Backslashes are replaced by hand because Qt's own conversion does so only on Windows. cleanPath
// then drops doubled slashes, dots and a trailing slash. Links are not followed; stopProcessesAt
// deals with them itself.
QString hostPath(const QString &path)
{
    QString text = path;
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QDir::cleanPath(text);
}

// The whole name has to match, ignoring case. Each spelling stands for a service name of its own,
// so altering one would stop that service from being recognized.
bool isLightingServiceName(const QString &name)
{
    static const QStringList names = {QStringLiteral("AuraHost"), QStringLiteral("Aura Host"),
                                      QStringLiteral("AuraHost.exe"), QStringLiteral("LumerisServerice"),
                                      QStringLiteral("LumerisService")};
    return names.contains(name, Qt::CaseInsensitive);
}

// Handles quoted and unquoted command lines. "C:\A b\x.exe" -run yields the text between the
// quotes; C:\A b\x.exe -run is cut behind .exe, because a space cannot mark the end of the path.
// With neither a closing quote nor .exe the text comes back whole.
QString executableFromCommandLine(const QString &commandLine)
{
    if (commandLine.startsWith(QLatin1Char('"'))) {
        const int closing = commandLine.indexOf(QLatin1Char('"'), 1);
        if (closing > 0)
            return commandLine.mid(1, closing - 1);
    }
    const int exe = commandLine.indexOf(QLatin1String(".exe"), 0, Qt::CaseInsensitive);
    if (exe >= 0)
        return commandLine.left(exe + 4);
    return commandLine;
}

// Builds the block form Windows uses for dependencies: each name in UTF-16, low byte first, closed
// by a zero unit, then one more zero unit for the end. The single name AB gives 41 00 42 00 00 00
// 00 00, and an empty list gives 00 00.
QByteArray serviceDependenciesData(const QStringList &names)
{
    QByteArray data;
    for (const QString &name : names) {
        for (const QChar c : name) {
            data.append(char(c.unicode() & 0xff));
            data.append(char(c.unicode() >> 8));
        }
        data.append(2, '\0');
    }
    data.append(2, '\0');
    return data;
}

QStringList serviceDependencyNames(const QByteArray &data)
{
    QStringList names;
    QString current;
    // Steps through whole two-byte units, so an odd last byte is ignored. Empty data gives no
    // names, and a name whose closing zero unit is missing is dropped.
    for (int i = 0; i + 1 < data.size(); i += 2) {
        // char may be signed. Without the uchar casts a low byte such as E9 would widen to FFE9
        // and overwrite the high byte.
        const ushort unit = ushort(uchar(data.at(i)) | (uchar(data.at(i + 1)) << 8));
        if (unit == 0) {
            // A zero unit with no name before it is the end of the block, so whatever follows it
            // is not read.
            if (current.isEmpty())
                break;
            names.append(current);
            current.clear();
        } else {
            current.append(QChar(unit));
        }
    }
    return names;
}

std::unique_ptr<HostMaintenanceSession> beginHostMaintenance(const QString &installDirectory,
                                                             const HostMaintenanceTimings &timings)
{
    auto state = std::make_unique<HostMaintenanceSession>();
    state->installDirectory = hostPath(installDirectory);
    state->timings = timings;
    QString error;
    // An unreadable record is no reason to give up: pendingFromEarlierSync is true then, so
    // hostChangesPending still reports the work, just without services.
    if (!readHostChangesRecord(state->installDirectory, &state->pendingFromEarlierSync, &state->pendingSnapshots,
                               &error))
        qWarning().noquote() << "[Update host]" << error;
    if (state->pendingFromEarlierSync)
        qWarning().noquote() << "[Update host] An earlier update left host changes unfinished; finishing them."
                             << "services=" << state->pendingSnapshots.size();
    return state;
}

bool hostChangesPending(const HostMaintenanceSession &state)
{
    return state.pendingFromEarlierSync;
}

// A false return can leave programs stopped and services removed. Once prepared is set,
// restoreHostServices or the session's destructor brings the services back, so a caller need not
// undo single steps.
bool prepareHostForCommit(HostMaintenanceSession &state, const std::atomic<int> *cancelFlag, QString *errorText)
{
    if (isFlagSet(cancelFlag))
        return fail(errorText, QStringLiteral("Update cancelled."));

    QVector<ServiceSnapshot> snapshots;
    if (!snapshotServices(state.installDirectory, &snapshots, errorText))
        return false;
    // The session's list, with the earlier sync's services merged in, is what gets recorded and
    // restored. The local snapshots stay as they are, because uninstallAuraHost below is given
    // just the services found now.
    state.serviceSnapshots = snapshots;
    mergeSnapshots(&state.serviceSnapshots, state.pendingSnapshots);
    // From here on the destructor restores the services, even if writing the record fails.
    state.prepared = true;
    // Recorded before anything changes, so a sync ended from here on leaves
    // the next one enough to bring the host back.
    if (!writeHostChangesRecord(state.installDirectory, state.serviceSnapshots, errorText))
        return false;

    const HostMaintenanceTimings &t = state.timings;
    if (!stopProcessesAt(state.installDirectory + QLatin1Char('/') + ProductProfile::productExecutableName(),
                         cancelFlag, errorText, t)
        || !stopProcessesAt(state.installDirectory + QStringLiteral("/StatusWatch_Text.exe"), cancelFlag, errorText,
                            t))
        return false;

    const QString bridge = sensorBridgePath(state);
    // The bridge uninstalls itself, so this must run while its old file is still there. A process
    // of it that outlives the uninstall is ended afterwards, as it would keep the file in use.
    if (QFileInfo(bridge).isFile()) {
        if (!runServiceHelper(bridge, {QStringLiteral("--uninstall")}, QString(), cancelFlag, errorText, t)
            || !stopProcessesAt(bridge, cancelFlag, errorText, t))
            return false;
    }
    return uninstallAuraHost(state.installDirectory, snapshots, cancelFlag, errorText, t);
}

bool finishHostAfterCommit(HostMaintenanceSession &state, QString *errorText)
{
    const QString bridge = sensorBridgePath(state);
    // Looked up again, since the commit may have added or removed the file. It is noted before the
    // helper runs, so that undoSensorBridgeInstall can also clean up after an install that failed
    // halfway.
    state.sensorBridgeInstalled = QFileInfo(bridge).isFile();
    // No cancel flag is passed: the files are already committed, so the time limit alone can cut
    // the helper short.
    if (state.sensorBridgeInstalled
        && !runServiceHelper(bridge, {QStringLiteral("--install")}, QString(), nullptr, errorText, state.timings))
        return false;
    if (state.pendingFromEarlierSync && !state.pendingSnapshots.isEmpty()) {
        // The earlier sync took these services down and never came back for
        // them: the stopped ones start again, the removed ones stay removed,
        // as after any update that stands.
        if (!restoreServices(state.pendingSnapshots, errorText, state.timings, MissingService::Leave))
            return false;
    }
    // A failure above leaves this false, and keepHostChanges then leaves the record in place.
    state.finished = true;
    return true;
}

bool undoSensorBridgeInstall(HostMaintenanceSession &state, QString *errorText)
{
    if (!state.sensorBridgeInstalled)
        return true;
    // Both flags are reset before the helper runs, so a second call does nothing even if this
    // uninstall fails, and the host no longer counts as finished.
    state.sensorBridgeInstalled = false;
    state.finished = false;
    return runServiceHelper(sensorBridgePath(state), {QStringLiteral("--uninstall")}, QString(), nullptr, errorText,
                            state.timings);
}

bool restoreHostServices(HostMaintenanceSession &state, QString *errorText)
{
    if (!state.prepared)
        return true;
    // Cleared before the attempt, so that the destructor does not repeat a restore that failed.
    // The record is removed after success alone, which leaves a failed restore to the next sync.
    state.prepared = false;
    if (!restoreServices(state.serviceSnapshots, errorText, state.timings))
        return false;
    clearRecord(state);
    return true;
}

void keepHostChanges(HostMaintenanceSession &state)
{
    // The changes stand from here on: the destructor no longer brings the old services back.
    state.prepared = false;
    // Without a finished host (the files could not be put back) the record
    // stays, so the next sync still finishes it.
    if (state.finished)
        clearRecord(state);
}

// Ends processes whose image is this very path: each is asked to close, given closeWaitMs, and
// then terminated. One that cannot be opened or whose path cannot be read is skipped with a
// warning, since nothing shows that it is the target. No match at all is a success.
bool stopProcessesAt(const QString &executablePath, const std::atomic<int> *cancelFlag, QString *errorText,
                     const HostMaintenanceTimings &timings)
{
    QVector<ProcessEntry> processes;
    int snapshotError = 0;
    if (!snapshotProcesses(&processes, &snapshotError)) {
        if (snapshotError == ProcessError::NotSupported) {
            // Nothing can be stopped here; a program that still holds its
            // files is caught by the wait for locked files.
            qWarning().noquote() << "[Update host] Process control is not available on this platform; not stopping"
                                 << QDir::toNativeSeparators(executablePath);
            return true;
        }
        return fail(errorText, QStringLiteral("Cannot enumerate processes."));
    }
    const QString target = hostPath(executablePath);
    // A running image is known by its resolved path; the folder may have been
    // reached through a link.
    const QString resolved = QFileInfo(target).canonicalFilePath();
    // canonicalFilePath is empty when the file does not exist, so it is compared only when set. If
    // D:/Link leads to C:/Apps/Demo, a process reported as C:/Apps/Demo/x.exe matches through
    // resolved alone.
    const auto isTarget = [&](const QString &path) {
        return path.compare(target, Qt::CaseInsensitive) == 0
            || (!resolved.isEmpty() && path.compare(resolved, Qt::CaseInsensitive) == 0);
    };
    const QString imageName = QFileInfo(target).fileName();
    const QString resolvedName = QFileInfo(resolved).fileName();
    const QString failure = QStringLiteral("Cannot stop update process: %1").arg(executablePath);

    for (const ProcessEntry &entry : qAsConst(processes)) {
        // File names are compared first, so unrelated processes are not opened. The second name
        // matters when the file itself is a link to one named differently.
        if (entry.imageName.compare(imageName, Qt::CaseInsensitive) != 0
            && (resolvedName.isEmpty() || entry.imageName.compare(resolvedName, Qt::CaseInsensitive) != 0))
            continue;
        ProcessHandle process;
        int code = 0;
        if (!process.open(entry.pid, &code)) {
            qWarning().noquote() << "[Update host] skip uninspectable same-name process"
                                 << "pid=" << entry.pid << "error=" << code;
            continue;
        }
        // It may have ended since the list was taken.
        if (!process.isRunning())
            continue;
        QString image;
        if (!process.imagePath(&image, &code)) {
            qWarning().noquote() << "[Update host] skip same-name process without path"
                                 << "pid=" << entry.pid << "error=" << code
                                 << "running=" << (process.isRunning() ? "true" : "false");
            continue;
        }
        if (!isTarget(hostPath(image)))
            continue; // a program of the same name elsewhere
        qDebug().noquote() << "[Update host] closing" << QDir::toNativeSeparators(image) << "pid=" << entry.pid;
        // A failed request is not final: the wait still follows, and termination after it.
        if (!process.requestClose(&code))
            qWarning().noquote() << "[Update host] close request failed" << "pid=" << entry.pid << "error=" << code;
        if (process.waitForExit(timings.closeWaitMs))
            continue;
        // A cancelled sync stops short of force: up to this point the process has merely been
        // asked to close.
        if (isFlagSet(cancelFlag))
            return fail(errorText, failure);
        qWarning().noquote() << "[Update host] terminating" << QDir::toNativeSeparators(image) << "pid=" << entry.pid;
        if (!process.terminate(&code)) {
            qWarning().noquote() << "[Update host] terminate failed" << "pid=" << entry.pid << "error=" << code;
            return fail(errorText, failure);
        }
        // Termination takes effect with a delay, and the program's file stays in use until the
        // process is really gone.
        if (!process.waitForExit(timings.terminateWaitMs))
            return fail(errorText, failure);
    }
    return true;
}

// Blocks until the helper ends, is cancelled or exceeds its time. Success needs a normal exit,
// exit code 0 and, unless expectedOutput is empty, that text somewhere in the output.
bool runServiceHelper(const QString &program, const QStringList &arguments, const QString &expectedOutput,
                      const std::atomic<int> *cancelFlag, QString *errorText, const HostMaintenanceTimings &timings)
{
    qDebug().noquote() << "[Update host]" << program
                       << QStringLiteral("(%1)").arg(arguments.join(QStringLiteral(", ")));
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // Relative paths in the helper then resolve beside its own program instead of in this
    // process's current folder.
    process.setWorkingDirectory(QFileInfo(program).absolutePath());
    // Merging lets the log and the search for expectedOutput cover error output as well.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start();
    if (!process.waitForStarted(timings.helperStartMs)) {
        process.kill();
        process.waitForFinished(timings.helperKillWaitMs);
        return fail(errorText, QStringLiteral("Cannot start service helper: %1").arg(program));
    }

    QByteArray output;
    QElapsedTimer timer;
    timer.start();
    while (process.state() != QProcess::NotRunning) {
        // Waits in slices so that cancel and time limit are checked in between. The return value
        // is not needed: it is false for a slice that merely ran out, and the state tells whether
        // the helper has ended.
        process.waitForFinished(timings.helperPollMs);
        output += process.readAll();
        // A helper that ended within this slice is judged by its result, even if a cancel arrived
        // at the same moment.
        if (process.state() == QProcess::NotRunning)
            break;
        // Read once, so that the decision and the message agree if the flag changes in between.
        // With slices of 100 ms and a limit of 1000 ms, a hanging helper is killed about one slice
        // after the limit at the latest.
        const bool cancelled = isFlagSet(cancelFlag);
        if (cancelled || timer.elapsed() > timings.helperTimeoutMs) {
            process.kill();
            process.waitForFinished(timings.helperKillWaitMs);
            return fail(errorText, cancelled ? QStringLiteral("Update cancelled during service preparation.")
                                             : QStringLiteral("Service helper timed out: %1").arg(program));
        }
    }
    output += process.readAll();
    qDebug().noquote() << "[Update host] helper result" << "exitCode=" << process.exitCode()
                       << QString::fromLocal8Bit(output.right(kHelperResultTailBytes));
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0
        || (!expectedOutput.isEmpty() && !QString::fromLocal8Bit(output).contains(expectedOutput)))
        return fail(errorText, QStringLiteral("Service helper failed: %1").arg(program));
    return true;
}

// Collects the services to take down and changes none of them. After a false return the list may
// be partly filled and must not be used.
bool snapshotServices(const QString &installDirectory, QVector<ServiceSnapshot> *snapshots, QString *errorText)
{
    snapshots->clear();
    ServiceManager manager;
    int code = manager.open(ServiceManagerAccess::Connect | ServiceManagerAccess::EnumerateService);
    if (code == ServiceError::NotSupported) {
        qWarning().noquote() << "[Update host] The service manager is not available on this platform;"
                             << "no service is taken down";
        return true;
    }
    if (code != ServiceError::Success)
        return fail(errorText, QStringLiteral("Cannot open service manager: %1").arg(code));
    QVector<ServiceEntry> services;
    code = manager.enumerateServices(&services);
    if (code != ServiceError::Success)
        return fail(errorText, QStringLiteral("Cannot enumerate services: %1").arg(code));

    for (const ServiceEntry &listed : qAsConst(services)) {
        const QString &name = listed.config.name;
        const bool lighting = isLightingServiceName(name);
        ServiceEntry entry;
        code = manager.openService(name, &entry);
        if (code == ServiceError::ServiceMarkedForDelete) {
            // Still configured while it waits for its last stop; the listing has it.
            entry = listed;
        } else if (code != ServiceError::Success) {
            // Failing to open an unrelated service is no reason to stop. A lighting service
            // belongs here by name alone, so failing to inspect it ends the sync, unless it has
            // vanished since the listing.
            if (lighting && code != ServiceError::ServiceDoesNotExist)
                return fail(errorText, QStringLiteral("Cannot inspect AuraHost service %1: %2").arg(name).arg(code));
            continue;
        }
        // Ownership is tested before the account, so someone else's service under a custom account
        // does not stop the sync.
        if (!isInstallationService(installDirectory, name, entry.config.binaryPathName))
            continue;
        // prepareHostForCommit calls this before its first change, so refusing here leaves the
        // host as it was.
        if (!isStandardServiceAccount(entry.config.account))
            return fail(errorText,
                        QStringLiteral("Service uses a custom account; automatic migration stopped: %1").arg(name));
        snapshots->append(snapshotOf(entry));
        if (lighting)
            qDebug().noquote() << "[AuraHost][服务快照]" << "service=" << name
                               << "binary=" << entry.config.binaryPathName << "state=" << entry.status.currentState;
    }
    return true;
}

bool restoreServices(const QVector<ServiceSnapshot> &snapshots, QString *errorText,
                     const HostMaintenanceTimings &timings, MissingService missing)
{
    ServiceManager manager;
    const int code = manager.open(ServiceManagerAccess::Connect | ServiceManagerAccess::CreateService);
    // Without a service manager no service was taken down, so none is owed.
    if (code == ServiceError::NotSupported && snapshots.isEmpty())
        return true;
    if (code != ServiceError::Success)
        return fail(errorText, QStringLiteral("Cannot restore service manager: %1").arg(code));

    QStringList failed;
    // A service that fails does not keep the others from being restored; the failed names are
    // gathered into one message.
    for (const ServiceSnapshot &snapshot : snapshots) {
        // The limit applies to each service separately. With restoreRetryMs 5000 and
        // restorePauseMs 500, one stuck in deletion is tried about 11 times, at 0, 500 and so on
        // up to 5000 ms, and the next one starts with a fresh 5000.
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            bool retry = false;
            if (restoreOne(manager, snapshot, missing, &retry))
                break;
            if (!retry || timer.elapsed() >= timings.restoreRetryMs) {
                failed.append(snapshot.name);
                break;
            }
            QThread::msleep(ulong(timings.restorePauseMs));
        }
    }
    if (!failed.isEmpty())
        return fail(errorText, QStringLiteral("Service recovery failed: %1").arg(failed.join(QStringLiteral(", "))));
    return true;
}
