#pragma once

#include "wizard/devicecatalog.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

// The entries some hardware of which is present, in catalog order.
QList<DeviceCatalogEntry> connectedCatalogDevices(const QList<DeviceCatalogEntry> &catalog,
                                                  const std::function<bool(uint vid, uint pid)> &isPresent);

// Which catalog devices the user has chosen: connected devices are chosen
// for them and cannot be dropped while connected; up to maxHandPicked more
// can be picked by hand. A device that goes away stays chosen, but can be
// dropped again.
class DeviceSelection
{
public:
    static constexpr int maxHandPicked = 3;

    enum class Toggle {
        Selected,
        Deselected,
        Refused, // the hand-picked limit is reached
        Ignored, // unknown or connected
    };

    void setCatalog(const QList<DeviceCatalogEntry> &catalog) { m_catalog = catalog; }
    void addToCatalog(const DeviceCatalogEntry &entry) { m_catalog.append(entry); }
    const QList<DeviceCatalogEntry> &catalog() const { return m_catalog; }

    Toggle toggle(const QString &id);
    // The devices present now; false when nothing changed.
    bool setConnected(const QSet<QString> &ids);

    // In selection order: connected devices first after a change of what is connected.
    const QList<DeviceCatalogEntry> &selection() const { return m_selection; }
    QStringList selectedIds() const { return deviceIds(m_selection); }
    bool isSelected(const QString &id) const;
    bool isLocked(const QString &id) const { return m_connected.contains(id); }
    QSet<QString> connectedIds() const { return m_connected; }
    int lockedCount() const;
    int handPickedCount() const { return m_selection.size() - lockedCount(); }

private:
    QList<DeviceCatalogEntry> m_catalog;
    QList<DeviceCatalogEntry> m_selection;
    QSet<QString> m_connected;
};
