#pragma once

#include "update/hostmaintenance.h"

#include <QString>
#include <QVector>

#include <atomic>

// Removal of the lighting product's background service before the
// installation folder changes: its own uninstall script first, then, when
// that fails or leaves the service behind, stop and delete with sc — but
// only for a service whose identity still matches its snapshot.

enum class AuraHostProbe {
    Present,
    Gone,
    MarkedForDeletion,
    Error,
};

// Runs the uninstall script, or the sc fallback, for the snapshots that
// belong to this installation. cancelFlag may be null.
[[nodiscard]] bool uninstallAuraHost(const QString &installDirectory, const QVector<ServiceSnapshot> &snapshots,
                                     const std::atomic<int> *cancelFlag, QString *errorText,
                                     const HostMaintenanceTimings &timings = HostMaintenanceTimings());

// The service's state now; Error (with *errorText) also when its command
// line changed since the snapshot or it is no longer safely identified.
// *currentState is the service state when Present.
AuraHostProbe probeAuraHostService(const QString &installDirectory, const ServiceSnapshot &snapshot,
                                   quint32 *currentState, QString *errorText);

// Stops and deletes the service with the system's sc and waits until it is gone.
[[nodiscard]] bool deleteServiceWithSc(const QString &installDirectory, const ServiceSnapshot &snapshot,
                                       const std::atomic<int> *cancelFlag, QString *errorText,
                                       const HostMaintenanceTimings &timings = HostMaintenanceTimings());

// The identity rules: whether the service is this installation's lighting
// service, and whether it is identified well enough to be deleted.
bool belongsToInstallation(const QString &installDirectory, const ServiceSnapshot &snapshot);
bool isSafelyIdentified(const QString &installDirectory, const ServiceSnapshot &snapshot);

// The folder sc is run from (systemProgramsDirectory), with forward slashes;
// empty with *errorCode when the system does not say.
QString systemDirectory(int *errorCode = nullptr);
