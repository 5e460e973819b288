#pragma once

#include "update/hostmaintenance.h"

#include <QString>
#include <QVector>

// The record, in the installation's ".update" folder, that a sync has begun to
// change the host (stopped programs, uninstalled the sensor bridge, removed
// services) and not yet brought it back. It is written before the first
// change and cleared once the host is finished or restored, so a sync ended
// in between leaves it for the next one, which then finishes the host.

QString hostChangesRecordPath(const QString &installDirectory);

// Replaces the record atomically with these service snapshots.
[[nodiscard]] bool writeHostChangesRecord(const QString &installDirectory, const QVector<ServiceSnapshot> &snapshots,
                                          QString *errorText);

// *present says whether a record exists. A record that cannot be read or
// parsed is present with no snapshots (and false with the reason): the host
// still needs finishing, only the services are unknown.
[[nodiscard]] bool readHostChangesRecord(const QString &installDirectory, bool *present,
                                         QVector<ServiceSnapshot> *snapshots, QString *errorText);

// Removes the record; a missing record is no error.
[[nodiscard]] bool clearHostChangesRecord(const QString &installDirectory, QString *errorText);
