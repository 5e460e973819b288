#pragma once

#include "update/hostmaintenance.h"

#include <QString>
#include <QVector>

// The record that a sync has begun to change the host (stopped programs,
// uninstalled the sensor bridge, removed services) and not yet brought it
// back. It is written before the first change and cleared once the host is
// finished or restored, so a sync ended in between leaves it for the next
// one, which then finishes the host.
//
// It lives beside the recorded installed state in the machine-wide registry,
// one value per installation folder under
//   HKEY_LOCAL_MACHINE\Software\Tandrel\HostChanges
// where only the updater writes: never in the installation, which the
// product and its user can write. What is read back is checked like a fresh
// snapshot before anything acts on it.

// The registry key (below HKEY_LOCAL_MACHINE) and the value name of one installation.
QString hostChangesRecordKey();
QString hostChangesRecordValueName(const QString &installDirectory);

// Replaces the record atomically with these service snapshots.
[[nodiscard]] bool writeHostChangesRecord(const QString &installDirectory, const QVector<ServiceSnapshot> &snapshots,
                                          QString *errorText);

// *present says whether a record exists. A record that cannot be read or
// parsed is present with no snapshots (and false with the reason): the host
// still needs finishing, only the services are unknown. A record naming a
// service a fresh snapshot would not take (outside the installation and not
// the lighting service, or under another account) is dropped whole with a
// warning: not present.
[[nodiscard]] bool readHostChangesRecord(const QString &installDirectory, bool *present,
                                         QVector<ServiceSnapshot> *snapshots, QString *errorText);

// Whether a record of this installation exists (unchecked).
bool hostChangesRecorded(const QString &installDirectory);

// Removes the record; a missing record is no error.
[[nodiscard]] bool clearHostChangesRecord(const QString &installDirectory, QString *errorText);
