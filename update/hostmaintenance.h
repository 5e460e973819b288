#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>
#include <QtGlobal>

#include <atomic>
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
};

// Starts the maintenance of one sync of installDirectory.
std::unique_ptr<HostMaintenanceSession> beginHostMaintenance(const QString &installDirectory);

// Before the new files are committed: stops the product's programs and takes
// its services down. cancelFlag may be null.
bool prepareHostForCommit(HostMaintenanceSession &state, const std::atomic<int> *cancelFlag, QString *errorText);

// After a successful commit: installs the sensor bridge again. Not cancellable.
bool finishHostAfterCommit(HostMaintenanceSession &state, QString *errorText);

// Rollback of finishHostAfterCommit().
bool undoSensorBridgeInstall(HostMaintenanceSession &state, QString *errorText);

// Rollback: re-creates and restarts the services taken down.
bool restoreHostServices(HostMaintenanceSession &state, QString *errorText);

// The update stands (or its files could not be put back): nothing is restored.
void keepHostChanges(HostMaintenanceSession &state);
