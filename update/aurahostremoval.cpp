/*
 * Removes the lighting service of one installation folder, first through the installation's own
 * uninstall script and otherwise with the system's sc program. uninstallAuraHost picks the
 * snapshots that belong to the folder and hands what remains to deleteServiceWithSc, which stops
 * the service, waits, deletes it and waits again. Between those steps the service is probed
 * afresh, and a command line that differs from the snapshot ends the work with an error.
 * Everything that varies is passed down: snapshots, cancel flag, timings and error text. The waits
 * poll every timings.probePollMs and have separate time limits.
 */
#include "update/aurahostremoval.h"

#include "app/controlflag.h"

#include "app/failure.h"
#include "platform/servicemanager.h"
#include "platform/systemdirectory.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <algorithm>

namespace {

// A directory of exactly this length still passes; locateSc refuses a longer one with
// InsufficientBuffer.
const int kMaxSystemDirectoryLength = 260;

const QString kUninstallCancelled = QStringLiteral("Update cancelled during AuraHost uninstall.");
const QString kDeletionCancelled = QStringLiteral("Update cancelled during AuraHost service deletion.");
const QString kStopCancelled = QStringLiteral("Update cancelled during AuraHost service stop.");

QString nodeRuntimePath(const QString &installDirectory)
{
    return hostPath(installDirectory) + QStringLiteral("/node/node20.exe");
}

QString scriptPath(const QString &installDirectory)
{
    return hostPath(installDirectory) + QStringLiteral("/AuraHost/index.js");
}

// Both sides go through hostPath and letter case is ignored, so a service registered with
// different capitals still matches the installation path.
bool samePath(const QString &a, const QString &b)
{
    return hostPath(a).compare(hostPath(b), Qt::CaseInsensitive) == 0;
}

// Takes the text by value because remove() changes the string in place. Only the space character
// goes; tabs stay.
QString withoutSpaces(QString text)
{
    return text.remove(QLatin1Char(' '));
}

// The sc program of the system directory.
bool locateSc(QString *program, QString *errorText)
{
    int code = 0;
    const QString directory = systemDirectory(&code);
    // The code in the message depends on the cause: a directory of 300 characters reports
    // InsufficientBuffer, an empty one keeps the code set by systemDirectory, and an empty one
    // without a code reports FileNotFound, since 0 would read as success.
    if (directory.isEmpty() || directory.size() > kMaxSystemDirectoryLength) {
        if (!directory.isEmpty())
            code = WindowsError::InsufficientBuffer;
        else if (code == 0)
            code = WindowsError::FileNotFound;
        return fail(errorText, QStringLiteral("Cannot locate system sc.exe: %1").arg(code));
    }
    // The stand-in is built without the Windows suffix.
    const QString withSuffix = directory + QStringLiteral("/sc.exe");
    *program = QFileInfo(withSuffix).isFile() ? withSuffix : directory + QStringLiteral("/sc");
    return true;
}

// Waits while the service is marked for deletion; the next probe result
// (anything but "marked") is returned in *probe.
bool waitWhileMarked(const QString &installDirectory, const ServiceSnapshot &snapshot,
                     const std::atomic<int> *cancelFlag, const HostMaintenanceTimings &timings, AuraHostProbe *probe,
                     QString *errorText)
{
    QElapsedTimer timer;
    timer.start();
    quint32 state = 0;
    // The limit is checked before the sleep and the cancel flag after it, so a cancellation during
    // the sleep is noticed before the next probe. A true result means only that the mark is gone:
    // *probe may be Present, Gone or Error, and the caller has to tell them apart.
    while (*probe == AuraHostProbe::MarkedForDeletion) {
        if (timer.elapsed() >= timings.deletionWaitMs)
            return fail(errorText, QStringLiteral("AuraHost service deletion not completed: %1").arg(snapshot.name));
        QThread::msleep(ulong(timings.probePollMs));
        if (isFlagSet(cancelFlag))
            return fail(errorText, kUninstallCancelled);
        *probe = probeAuraHostService(installDirectory, snapshot, &state, errorText);
    }
    return true;
}

} // namespace

QString systemDirectory(int *errorCode)
{
    const QString directory = systemProgramsDirectory(errorCode);
    // An empty directory is handed on unchanged, since locateSc recognises failure by isEmpty().
    return directory.isEmpty() ? directory : hostPath(directory);
}

bool belongsToInstallation(const QString &installDirectory, const ServiceSnapshot &snapshot)
{
    // The name alone settles it, whatever program the command line runs.
    if (isLightingServiceName(snapshot.name))
        return true;
    const QString executable = hostPath(executableFromCommandLine(snapshot.commandLine));
    // The trailing slash keeps sibling folders out: with C:/App, a program in C:/App/AuraHost/
    // matches and one in C:/App/AuraHostOld/ does not.
    const QString serviceFolder = hostPath(installDirectory) + QStringLiteral("/AuraHost/");
    if (executable.startsWith(serviceFolder, Qt::CaseInsensitive))
        return true;
    // Running the bundled node is not enough: one of its arguments must also be this
    // installation's script.
    if (!samePath(executable, nodeRuntimePath(installDirectory)))
        return false;
    // mid(1) drops the program and leaves its arguments. splitCommand honours double quotes, so a
    // quoted script path with spaces stays one argument.
    const QStringList arguments = QProcess::splitCommand(snapshot.commandLine).mid(1);
    const QString script = scriptPath(installDirectory);
    return std::any_of(arguments.cbegin(), arguments.cend(),
                       [&](const QString &argument) { return samePath(argument, script); });
}

bool isSafelyIdentified(const QString &installDirectory, const ServiceSnapshot &snapshot)
{
    // An empty name is refused even when the program matches, because the name is the only thing
    // that tells sc which service to act on.
    if (!belongsToInstallation(installDirectory, snapshot) || snapshot.name.isEmpty())
        return false;
    if (isLightingServiceName(snapshot.name))
        return true;
    const QString executable = hostPath(executableFromCommandLine(snapshot.commandLine));
    if (samePath(executable, nodeRuntimePath(installDirectory)))
        return true;
    // Spaces are removed before the search, so a program called "Aura Host.exe" is found as
    // "AuraHost.exe".
    const QString marker = QStringLiteral("AuraHost");
    return withoutSpaces(snapshot.commandLine).contains(marker, Qt::CaseInsensitive)
        || withoutSpaces(QFileInfo(executable).fileName()).contains(marker, Qt::CaseInsensitive);
}

// *currentState is written only for Present and *errorText only for Error, so a caller that reuses
// its state variable must look at the result first.
AuraHostProbe probeAuraHostService(const QString &installDirectory, const ServiceSnapshot &snapshot,
                                   quint32 *currentState, QString *errorText)
{
    ServiceManager manager;
    int code = manager.open(ServiceManagerAccess::Connect);
    if (code != ServiceError::Success) {
        fail(errorText, QStringLiteral("Cannot open service manager: %1").arg(code));
        return AuraHostProbe::Error;
    }
    ServiceEntry entry;
    code = manager.openService(snapshot.name, &entry);
    // This code and the next are answers, not failures: they leave *errorText alone and return
    // before the identity check.
    if (code == ServiceError::ServiceDoesNotExist)
        return AuraHostProbe::Gone;
    if (code == ServiceError::ServiceMarkedForDelete)
        return AuraHostProbe::MarkedForDeletion;
    if (code != ServiceError::Success) {
        fail(errorText, QStringLiteral("Cannot query AuraHost service %1: %2").arg(snapshot.name).arg(code));
        return AuraHostProbe::Error;
    }
    // The copy keeps the snapshot's name but takes the command line registered now, so the
    // identity is judged on the service as it is at this moment. If another program was registered
    // under the same name after the snapshot, the result is Error and callers go no further with
    // it.
    ServiceSnapshot fresh = snapshot;
    fresh.commandLine = entry.config.binaryPathName;
    if (fresh.commandLine.compare(snapshot.commandLine, Qt::CaseInsensitive) != 0
        || !isSafelyIdentified(installDirectory, fresh)) {
        fail(errorText, QStringLiteral("AuraHost service identity changed or is ambiguous: %1").arg(snapshot.name));
        return AuraHostProbe::Error;
    }
    if (currentState)
        *currentState = entry.status.currentState;
    return AuraHostProbe::Present;
}

bool deleteServiceWithSc(const QString &installDirectory, const ServiceSnapshot &snapshot,
                         const std::atomic<int> *cancelFlag, QString *errorText, const HostMaintenanceTimings &timings)
{
    if (isFlagSet(cancelFlag))
        return fail(errorText, kDeletionCancelled);
    if (!isSafelyIdentified(installDirectory, snapshot))
        return fail(errorText,
                    QStringLiteral("Cannot safely identify AuraHost service for deletion: %1").arg(snapshot.name));
    QString sc;
    if (!locateSc(&sc, errorText))
        return false;

    quint32 state = 0;
    AuraHostProbe probe = probeAuraHostService(installDirectory, snapshot, &state, errorText);
    if (probe == AuraHostProbe::Gone)
        return true;
    // A mark found before this function's own delete counts as a failure; uninstallAuraHost waits
    // such a mark out before it calls here after a successful script run.
    if (probe == AuraHostProbe::MarkedForDeletion)
        return fail(errorText, QStringLiteral("AuraHost service is already marked for deletion: %1").arg(snapshot.name));
    if (probe == AuraHostProbe::Error)
        return false;
    qWarning().noquote() << "[AuraHost][sc兜底]" << "service=" << snapshot.name << "binary=" << snapshot.commandLine
                         << "state=" << state;

    // A service that is already stopping gets no second stop request; the loop below waits for it.
    if (state != ServiceState::Stopped && state != ServiceState::StopPending) {
        QString stopError;
        const bool stopped = runServiceHelper(sc, {QStringLiteral("stop"), snapshot.name}, QString(), cancelFlag,
                                              &stopError, timings);
        // Checked before the helper's result, so a stop that was cut short by cancelling is
        // reported as cancelled and not as an sc error.
        if (isFlagSet(cancelFlag))
            return fail(errorText, kStopCancelled);
        if (!stopped) {
            // sc can fail to stop a service that ended by itself in the meantime, so a new probe
            // decides. Only a service that is still neither stopped nor stopping makes the failure
            // final, and then sc's own message is reported; probeError is dropped.
            QString probeError;
            probe = probeAuraHostService(installDirectory, snapshot, &state, &probeError);
            if (probe == AuraHostProbe::Gone)
                return true;
            if (probe != AuraHostProbe::Present
                || (state != ServiceState::Stopped && state != ServiceState::StopPending))
                return fail(errorText, stopError);
        }
    }

    QElapsedTimer timer;
    timer.start();
    // Each pass probes before it looks at the flag or the clock, so a service that has stopped by
    // the deadline is accepted, and even a limit of 0 allows one probe.
    for (;;) {
        probe = probeAuraHostService(installDirectory, snapshot, &state, errorText);
        if (probe == AuraHostProbe::Gone)
            return true;
        if (probe == AuraHostProbe::MarkedForDeletion)
            return fail(errorText, QStringLiteral("AuraHost service is marked for deletion: %1").arg(snapshot.name));
        if (probe == AuraHostProbe::Error)
            return false;
        if (state == ServiceState::Stopped)
            break;
        if (isFlagSet(cancelFlag))
            return fail(errorText, kStopCancelled);
        if (timer.elapsed() >= timings.serviceStopWaitMs)
            return fail(errorText, QStringLiteral("Timed out stopping AuraHost service: %1").arg(snapshot.name));
        QThread::msleep(ulong(timings.probePollMs));
    }

    if (timings.stoppedObserved)
        timings.stoppedObserved(snapshot.name);
    // Time has passed since Stopped was seen, not least in the callback, so the state is read
    // again right before the delete. A service that was started again in between is left
    // registered.
    probe = probeAuraHostService(installDirectory, snapshot, &state, errorText);
    if (probe == AuraHostProbe::Gone)
        return true;
    if (probe == AuraHostProbe::Error)
        return false;
    if (probe == AuraHostProbe::MarkedForDeletion)
        return fail(errorText, QStringLiteral("AuraHost service is marked for deletion: %1").arg(snapshot.name));
    if (state != ServiceState::Stopped)
        return fail(errorText, QStringLiteral("AuraHost service restarted before deletion: %1").arg(snapshot.name));

    if (isFlagSet(cancelFlag))
        return fail(errorText, kDeletionCancelled);
    // Held back until the loop below knows whether the service is still there; if it is gone, the
    // failure of sc does not matter.
    QString deleteError;
    const bool deleted = runServiceHelper(sc, {QStringLiteral("delete"), snapshot.name}, QString(), cancelFlag,
                                          &deleteError, timings);
    if (isFlagSet(cancelFlag))
        return fail(errorText, kDeletionCancelled);

    // The deletion gets its full time limit, however long the stop took.
    timer.restart();
    for (;;) {
        probe = probeAuraHostService(installDirectory, snapshot, &state, errorText);
        if (probe == AuraHostProbe::Gone) {
            qDebug().noquote() << "[AuraHost][sc删除完成]" << "service=" << snapshot.name;
            return true;
        }
        if (probe == AuraHostProbe::Error)
            return false;
        // Present after a failed delete is final. Present after a successful delete, or a mark in
        // either case, keeps the loop polling until the service is gone or the time is up.
        if (probe == AuraHostProbe::Present && !deleted)
            return fail(errorText, deleteError);
        if (isFlagSet(cancelFlag))
            return fail(errorText, kDeletionCancelled);
        if (timer.elapsed() >= timings.deletionWaitMs)
            return fail(errorText, QStringLiteral("AuraHost service deletion not completed: %1").arg(snapshot.name));
        QThread::msleep(ulong(timings.probePollMs));
    }
}

bool uninstallAuraHost(const QString &installDirectory, const QVector<ServiceSnapshot> &snapshots,
                       const std::atomic<int> *cancelFlag, QString *errorText, const HostMaintenanceTimings &timings)
{
    if (isFlagSet(cancelFlag))
        return fail(errorText, kUninstallCancelled);
    QVector<ServiceSnapshot> ours;
    for (const ServiceSnapshot &snapshot : snapshots) {
        if (belongsToInstallation(installDirectory, snapshot))
            ours.append(snapshot);
    }
    // Nothing to remove counts as success; this also covers an empty snapshot list.
    if (ours.isEmpty()) {
        qDebug().noquote() << "[Update host] No AuraHost service registered for this installation; skipping uninstall.";
        return true;
    }

    const QString node = nodeRuntimePath(installDirectory);
    const QString script = scriptPath(installDirectory);
    QString failure;
    if (QFileInfo(node).isFile() && QFileInfo(script).isFile()) {
        if (runServiceHelper(node, {script, QStringLiteral("uninstall")}, QStringLiteral("Uninstall complete"),
                             cancelFlag, &failure, timings)) {
            // A failure here ends the uninstall at once, without the sc fallback.
            if (!stopProcessesAt(node, cancelFlag, errorText, timings))
                return false;
            // A successful script run is checked against the service manager for services with a
            // lighting name. Each of them is also in ours, because the name alone makes a service
            // belong.
            for (const ServiceSnapshot &snapshot : qAsConst(snapshots)) {
                if (!isLightingServiceName(snapshot.name))
                    continue;
                if (isFlagSet(cancelFlag))
                    return fail(errorText, kUninstallCancelled);
                quint32 state = 0;
                AuraHostProbe probe = probeAuraHostService(installDirectory, snapshot, &state, errorText);
                // The mark has to be waited out first, since deleteServiceWithSc refuses a marked
                // service. The checks below then act on the probe that ended the wait.
                if (probe == AuraHostProbe::MarkedForDeletion
                    && !waitWhileMarked(installDirectory, snapshot, cancelFlag, timings, &probe, errorText))
                    return false;
                if (probe == AuraHostProbe::Gone)
                    continue;
                if (probe == AuraHostProbe::Error)
                    return false;
                qWarning().noquote() << "[AuraHost][脚本卸载后仍存在，尝试sc兜底]" << "service=" << snapshot.name;
                QString deleteError;
                if (!deleteServiceWithSc(installDirectory, snapshot, cancelFlag, &deleteError, timings))
                    return fail(errorText, QStringLiteral("AuraHost fallback failed: %1").arg(deleteError));
            }
            return true;
        }
    } else {
        // Names one missing file: the script if node is there, otherwise node, even when both are
        // missing. The text goes in front of any later fallback error.
        failure = QStringLiteral("AuraHost service exists, but its uninstall helper is incomplete. Missing: %1")
                      .arg(QFileInfo(node).isFile() ? script : node);
    }

    // A script run that failed because of cancelling must not lead on to deletion with sc.
    if (isFlagSet(cancelFlag))
        return fail(errorText, kUninstallCancelled);
    qWarning().noquote() << "[AuraHost][卸载失败，尝试sc兜底]" << failure;
    // All services are checked before the first is deleted, so one doubtful entry leaves every one
    // of them registered.
    for (const ServiceSnapshot &snapshot : qAsConst(ours)) {
        if (!isSafelyIdentified(installDirectory, snapshot))
            return fail(errorText, QStringLiteral("%1; Cannot safely identify AuraHost service for deletion: %2")
                                       .arg(failure, snapshot.name));
    }
    // Stops at the first failure; services deleted before it stay deleted.
    for (const ServiceSnapshot &snapshot : qAsConst(ours)) {
        QString deleteError;
        if (!deleteServiceWithSc(installDirectory, snapshot, cancelFlag, &deleteError, timings))
            return fail(errorText, QStringLiteral("%1; AuraHost fallback failed: %2").arg(failure, deleteError));
    }
    return true;
}
