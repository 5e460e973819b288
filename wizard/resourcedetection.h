#pragma once

#include "wizard/devicecatalog.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// One thing resource detection may resolve: a non-required device (by id), or
// a required device and each of its variants (by profile name), with the
// hardware that proves a variant is there.
struct DetectionCandidate
{
    QString key;
    QString group;
    bool required = false;
    QList<HardwareId> hardwareIds;
};

// Is (vendor id, product id) connected right now?
using HardwarePresence = std::function<bool(uint vid, uint pid)>;

// The candidates of a whole catalog, in catalog order.
QList<DetectionCandidate> detectionCandidates(const QList<DeviceCatalogEntry> &catalog);

// The keys of the candidates resolved for the selected ids: non-required
// candidates that are selected, and required candidates of a selected group
// whose hardware is present. Each pair is asked once per call.
QStringList resolveDetectedProfiles(const QStringList &selectedIds, const QList<DetectionCandidate> &candidates,
                                    const HardwarePresence &isPresent);

// The selected devices that get resource packs, in selection order, with
// their resolved profile names filled in.
QList<DeviceCatalogEntry> resolveResourceDevices(const QList<DeviceCatalogEntry> &catalog,
                                                 const QList<DeviceCatalogEntry> &selection,
                                                 const HardwarePresence &isPresent);
