#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QtGlobal>

#include <atomic>
#include <functional>
#include <memory>

// The configuration needed to re-create one service taken down for a commit.
struct ServiceSnapshot
{
    QString name;            // service key name
    QString displayName;
    QString commandLine;     // executable path with its arguments
    QString account;         // start name; empty for the default
    QString loadOrderGroup;
    QString description;
    QByteArray dependencies; // UTF-16 names, each NUL-terminated, ended by a second NUL
    quint32 serviceType = 0;
    quint32 startType = 0;
    quint32 errorControl = 0;
    bool wasRunning = false;
    bool delayedAutoStart = false;
};

// Time limits and poll intervals of host maintenance. Tests shorten them; the
// program uses the defaults.
struct HostMaintenanceTimings
{
    int closeWaitMs = 3000;          // a closed process must end within this
    int terminateWaitMs = 5000;      // ... and a terminated one within this
    int helperStartMs = 5000;        // a service helper must start within this
    int helperTimeoutMs = 60000;     // ... and end within this
    int helperPollMs = 100;
    int helperKillWaitMs = 3000;     // a killed helper is given this to end
    int restoreRetryMs = 10000;      // re-creating a service marked for deletion is retried this long
    int restorePauseMs = 100;
    int deletionWaitMs = 10000;      // a deleted lighting service must disappear within this
    int serviceStopWaitMs = 30000;   // a stopped lighting service must reach "stopped" within this
    int probePollMs = 100;
    // Called once deleting a lighting service saw it stopped, just before it
    // is checked again; lets a test restart the service in between. Unset in
    // the program.
    std::function<void(const QString &serviceName)> stoppedObserved;
};

// What host maintenance did for one sync, so that it can be undone. Owned by
// the sync that created it; destroying it while services are still taken
// down brings them back.
struct HostMaintenanceSession
{
    HostMaintenanceSession() = default;
    HostMaintenanceSession(const HostMaintenanceSession &) = delete;
    HostMaintenanceSession &operator=(const HostMaintenanceSession &) = delete;
    ~HostMaintenanceSession();

    QString installDirectory;           // forward slashes, cleaned
    bool prepared = false;              // services were snapshotted and may need restoring
    bool sensorBridgeInstalled = false; // the bridge's installation ran after the commit
    QVector<ServiceSnapshot> serviceSnapshots;

    // An earlier sync recorded host changes it never finished (it was ended
    // between preparing and finishing the host); this sync finishes them.
    bool pendingFromEarlierSync = false;
    QVector<ServiceSnapshot> pendingSnapshots; // the services that sync took down
    bool finished = false;                     // finishHostAfterCommit() succeeded

    HostMaintenanceTimings timings;
};

// Starts the maintenance of one sync of installDirectory and reads the record
// of host changes an earlier sync left unfinished.
std::unique_ptr<HostMaintenanceSession> beginHostMaintenance(
    const QString &installDirectory, const HostMaintenanceTimings &timings = HostMaintenanceTimings());

// Before the new files are committed: stops the product's programs and takes
// its services down. cancelFlag may be null.
[[nodiscard]] bool prepareHostForCommit(HostMaintenanceSession &state, const std::atomic<int> *cancelFlag,
                                        QString *errorText);

// After a successful commit: installs the sensor bridge again, and brings back
// the services of an unfinished earlier sync. Not cancellable.
[[nodiscard]] bool finishHostAfterCommit(HostMaintenanceSession &state, QString *errorText);

// Rollback of finishHostAfterCommit().
[[nodiscard]] bool undoSensorBridgeInstall(HostMaintenanceSession &state, QString *errorText);

// Rollback: re-creates and restarts the services taken down.
[[nodiscard]] bool restoreHostServices(HostMaintenanceSession &state, QString *errorText);

// The update stands (or its files could not be put back): nothing is restored.
void keepHostChanges(HostMaintenanceSession &state);

// Whether host changes of an earlier sync wait to be finished.
bool hostChangesPending(const HostMaintenanceSession &state);

// Building blocks.

// Closes, and if need be terminates, every process running the image
// executablePath; same-name programs elsewhere are left alone.
[[nodiscard]] bool stopProcessesAt(const QString &executablePath, const std::atomic<int> *cancelFlag,
                                   QString *errorText,
                                   const HostMaintenanceTimings &timings = HostMaintenanceTimings());

// Runs a helper program to its end (merged output); fails on a crash, a
// non-zero exit code or, when expectedOutput is set, output without it.
[[nodiscard]] bool runServiceHelper(const QString &program, const QStringList &arguments,
                                    const QString &expectedOutput, const std::atomic<int> *cancelFlag,
                                    QString *errorText,
                                    const HostMaintenanceTimings &timings = HostMaintenanceTimings());

// The lighting services and the services whose executable lies inside
// installDirectory.
[[nodiscard]] bool snapshotServices(const QString &installDirectory, QVector<ServiceSnapshot> *snapshots,
                                    QString *errorText);

// What happens to a snapshotted service that no longer exists.
enum class MissingService {
    Recreate, // a rollback: the service comes back as it was
    Leave,    // the update stands: a service it removed stays removed
};

// Starts every snapshotted service that was running, re-creating missing
// ones as told.
[[nodiscard]] bool restoreServices(const QVector<ServiceSnapshot> &snapshots, QString *errorText,
                                   const HostMaintenanceTimings &timings = HostMaintenanceTimings(),
                                   MissingService missing = MissingService::Recreate);

// The rules every snapshot is taken by: a lighting service, or one whose
// executable lies inside installDirectory ...
bool isInstallationService(const QString &installDirectory, const QString &name, const QString &commandLine);
// ... running under one of the built-in service accounts (or the default).
bool isStandardServiceAccount(const QString &account);

// The executable of a service command line: the first quoted text when it
// starts with a quote, else up to and including the first ".exe", else all.
QString executableFromCommandLine(const QString &commandLine);

// The names the lighting product's service goes by (compared ignoring case).
bool isLightingServiceName(const QString &name);

// Forward slashes, cleaned.
QString hostPath(const QString &path);

// Dependencies in the service database's list form and back.
QByteArray serviceDependenciesData(const QStringList &names);
QStringList serviceDependencyNames(const QByteArray &data);
