#include "update/hostmaintenance.h"

#include <QDebug>
#include <QDir>

HostMaintenanceSession::~HostMaintenanceSession()
{
    if (!prepared)
        return;
    QString error;
    if (!restoreHostServices(*this, &error))
        qCritical().noquote() << "[Update host]" << error;
}

std::unique_ptr<HostMaintenanceSession> beginHostMaintenance(const QString &installDirectory)
{
    auto state = std::make_unique<HostMaintenanceSession>();
    QString folder = installDirectory;
    folder.replace(QLatin1Char('\\'), QLatin1Char('/'));
    state->installDirectory = QDir::cleanPath(folder);
    return state;
}

bool prepareHostForCommit(HostMaintenanceSession &state, const std::atomic<int> *cancelFlag, QString *errorText)
{
    if (cancelFlag && cancelFlag->load()) {
        if (errorText)
            *errorText = QStringLiteral("Update cancelled.");
        return false;
    }
    // Not yet: stopping the product's processes and taking its services down
    // comes with the host layer; until then there is nothing to stop, so no
    // service is snapshotted and the session stays unprepared.
    qWarning().noquote() << QStringLiteral("[Update host] not implemented yet: no process or service of %1 was stopped")
                                .arg(state.installDirectory);
    return true;
}

bool finishHostAfterCommit(HostMaintenanceSession &state, QString *errorText)
{
    // Not yet: the sensor bridge's reinstallation comes with the host layer;
    // until then it is never run, so there is nothing to undo later.
    Q_UNUSED(errorText)
    state.sensorBridgeInstalled = false;
    qWarning().noquote() << QStringLiteral("[Update host] not implemented yet: the sensor bridge was not reinstalled");
    return true;
}

bool undoSensorBridgeInstall(HostMaintenanceSession &state, QString *errorText)
{
    Q_UNUSED(errorText)
    if (!state.sensorBridgeInstalled)
        return true;
    state.sensorBridgeInstalled = false;
    // Not yet: running the bridge's uninstallation comes with the host layer;
    // finishHostAfterCommit() never installs it until then.
    qWarning().noquote() << QStringLiteral("[Update host] not implemented yet: the sensor bridge was not uninstalled");
    return true;
}

bool restoreHostServices(HostMaintenanceSession &state, QString *errorText)
{
    Q_UNUSED(errorText)
    if (!state.prepared)
        return true;
    state.prepared = false;
    // Not yet: re-creating services from their snapshots comes with the host
    // layer; prepareHostForCommit() takes none down until then.
    qWarning().noquote() << QStringLiteral("[Update host] not implemented yet: no service was re-created");
    return true;
}

void keepHostChanges(HostMaintenanceSession &state)
{
    state.prepared = false;
}
