/*
 * Keeps the set of chosen devices in step with what is plugged in and what the user clicks.
 * connectedCatalogDevices finds the catalog entries with present hardware; the ids given to
 * setConnected then lock their entries, while toggle changes the others. The selection holds
 * copies of catalog entries, so the catalog has to be filled before either call can select
 * anything.
 */
#include "wizard/deviceselection.h"

// Once one pair is found, the short-circuit stops further isPresent calls for that entry.
QList<DeviceCatalogEntry> connectedCatalogDevices(const QList<DeviceCatalogEntry> &catalog,
                                                  const std::function<bool(uint, uint)> &isPresent)
{
    QList<DeviceCatalogEntry> connected;
    for (const DeviceCatalogEntry &entry : catalog) {
        bool present = false;
        for (const DetectionVariant &variant : entry.variants) {
            for (const HardwareId &id : variant.hardwareIds)
                present = present || isPresent(id.vid, id.pid);
        }
        if (present)
            connected.append(entry);
    }
    return connected;
}

bool DeviceSelection::isSelected(const QString &id) const
{
    for (const DeviceCatalogEntry &entry : m_selection) {
        if (entry.id == id)
            return true;
    }
    return false;
}

// Counts selected entries only, so a connected id that isn't in the catalog doesn't distort
// handPickedCount.
int DeviceSelection::lockedCount() const
{
    int count = 0;
    for (const DeviceCatalogEntry &entry : m_selection) {
        if (m_connected.contains(entry.id))
            ++count;
    }
    return count;
}

// The connected test comes first, which is what keeps a locked device from being dropped.
DeviceSelection::Toggle DeviceSelection::toggle(const QString &id)
{
    if (m_connected.contains(id))
        return Toggle::Ignored;
    for (int i = 0; i < m_selection.size(); ++i) {
        if (m_selection.at(i).id == id) {
            m_selection.removeAt(i);
            return Toggle::Deselected;
        }
    }
    for (const DeviceCatalogEntry &entry : qAsConst(m_catalog)) {
        if (entry.id != id)
            continue;
        // Connected devices don't count: two connected and three picked is full. Devices that were
        // unplugged count as picked, so the number can exceed the limit, hence >=.
        if (maxHandPicked > 0 && handPickedCount() >= maxHandPicked)
            return Toggle::Refused;
        m_selection.append(entry);
        return Toggle::Selected;
    }
    return Toggle::Ignored;
}

bool DeviceSelection::setConnected(const QSet<QString> &ids)
{
    if (ids == m_connected)
        return false;
    // The old choice is noted before the list is rebuilt. With catalog A, B, C, selection C and B
    // newly connected, the result is B, C.
    QSet<QString> selected;
    for (const DeviceCatalogEntry &entry : qAsConst(m_selection))
        selected.insert(entry.id);
    m_connected = ids;
    QList<DeviceCatalogEntry> selection;
    for (const DeviceCatalogEntry &entry : qAsConst(m_catalog)) {
        if (ids.contains(entry.id))
            selection.append(entry);
    }
    for (const DeviceCatalogEntry &entry : qAsConst(m_catalog)) {
        if (!ids.contains(entry.id) && selected.contains(entry.id))
            selection.append(entry);
    }
    m_selection = selection;
    return true;
}
