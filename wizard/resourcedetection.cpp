/*
 * Narrows the chosen devices to those that should get resource packs. The catalog is flattened
 * into candidates, the candidates are filtered by selection and by connected hardware, and the
 * surviving keys are mapped back onto the selected entries. No state outlives a call, so hardware
 * plugged in later counts only when detection runs again.
 */
#include "wizard/resourcedetection.h"

#include <QDebug>
#include <QHash>
#include <QSet>

namespace {

// Ids, groups and keys meet in this form, so " Loom K65" and "loom k65" are the same entry.
QString foldedKey(const QString &text)
{
    return text.trimmed().toCaseFolded();
}

// A candidate without a group counts as a group named after its key.
QString candidateGroup(const DetectionCandidate &candidate)
{
    const QString group = foldedKey(candidate.group);
    return group.isEmpty() ? foldedKey(candidate.key) : group;
}

bool containsIgnoringCase(const QStringList &list, const QString &text)
{
    return list.contains(text, Qt::CaseInsensitive);
}

} // namespace

// A required device with two variants gives three candidates; a non-required device gives one,
// however many variants it has.
QList<DetectionCandidate> detectionCandidates(const QList<DeviceCatalogEntry> &catalog)
{
    QList<DetectionCandidate> candidates;
    for (const DeviceCatalogEntry &entry : catalog) {
        if (!entry.required) {
            candidates.append({entry.id, QString(), false, {}});
            continue;
        }
        // The device itself marks its group as wanted; its variants carry the hardware.
        candidates.append({entry.id, entry.group, true, {}});
        for (const DetectionVariant &variant : entry.variants)
            candidates.append({variant.profileName, entry.group, true, variant.hardwareIds});
    }
    return candidates;
}

QStringList resolveDetectedProfiles(const QStringList &selectedIds, const QList<DetectionCandidate> &candidates,
                                    const HardwarePresence &isPresent)
{
    QSet<QString> selected;
    for (const QString &id : selectedIds)
        selected.insert(foldedKey(id));

    // Groups are collected before anything is resolved. Selecting one required device opens its
    // whole group, so variants of another device in that group are probed too;
    // resolveResourceDevices() walks the selection alone, which keeps that other device out.
    QSet<QString> requiredGroups;
    for (const DetectionCandidate &candidate : candidates) {
        if (candidate.required && selected.contains(foldedKey(candidate.key)))
            requiredGroups.insert(candidateGroup(candidate));
    }

    QHash<quint32, bool> presenceCache;
    const auto present = [&](const HardwareId &id) {
        // Vendor id in the upper half, product id in the lower: 0x1234 and 0x0001 give 0x12340001.
        // The range check ahead of present() keeps two pairs from sharing a key.
        const quint32 key = (id.vid << 16) | (id.pid & 0xFFFF);
        const auto cached = presenceCache.constFind(key);
        if (cached != presenceCache.constEnd())
            return cached.value();
        // Without a presence function nothing counts as connected; calling an empty std::function
        // would throw.
        const bool connected = isPresent && isPresent(id.vid, id.pid);
        presenceCache.insert(key, connected);
        qDebug().noquote() << QStringLiteral("[设备资源检测] VID=0x%1 PID=0x%2 connected=%3")
                                  .arg(id.vid, 4, 16, QLatin1Char('0'))
                                  .arg(id.pid, 4, 16, QLatin1Char('0'))
                                  .arg(connected ? 1 : 0);
        return connected;
    };

    QStringList resolved;
    QSet<QString> resolvedKeys;
    for (const DetectionCandidate &candidate : candidates) {
        bool isResolved = false;
        if (candidate.required) {
            if (requiredGroups.contains(candidateGroup(candidate))) {
                for (const HardwareId &id : candidate.hardwareIds) {
                    // Vendor id 0 is refused while product id 0 is allowed, and the first
                    // connected id settles the candidate. An empty hardware list, as on a required
                    // device's own candidate, never resolves.
                    if (id.vid >= 1 && id.vid <= 0xFFFF && id.pid <= 0xFFFF && present(id)) {
                        isResolved = true;
                        break;
                    }
                }
            }
        } else {
            isResolved = selected.contains(foldedKey(candidate.key));
        }
        if (!isResolved || candidate.key.isEmpty())
            continue;
        const QString key = candidate.key.toCaseFolded();
        // Keys that differ only in case are reported once, in the spelling that came first.
        if (resolvedKeys.contains(key))
            continue;
        resolvedKeys.insert(key);
        resolved.append(candidate.key);
    }
    return resolved;
}

QList<DeviceCatalogEntry> resolveResourceDevices(const QList<DeviceCatalogEntry> &catalog,
                                                 const QList<DeviceCatalogEntry> &selection,
                                                 const HardwarePresence &isPresent)
{
    const QStringList selectedIds = deviceIds(selection);
    const QStringList resolved = resolveDetectedProfiles(selectedIds, detectionCandidates(catalog), isPresent);

    QList<DeviceCatalogEntry> devices;
    for (const DeviceCatalogEntry &selected : selection) {
        DeviceCatalogEntry entry = selected;
        // The copy may carry names from an earlier detection; they must not mix with this one's.
        entry.resolvedProfiles.clear();
        if (entry.required) {
            for (const DetectionVariant &variant : qAsConst(entry.variants)) {
                if (containsIgnoringCase(resolved, variant.profileName))
                    entry.resolvedProfiles.append(variant.profileName);
            }
            // Selected but with no connected variant: the device gets no packs and drops out.
            if (entry.resolvedProfiles.isEmpty())
                continue;
        } else {
            if (!containsIgnoringCase(resolved, entry.id))
                continue;
            // A single variant is unambiguous without probing. With none or several the list stays
            // empty, and matchResourcePacks() falls back to the device name.
            if (entry.variants.size() == 1)
                entry.resolvedProfiles.append(entry.variants.first().profileName);
        }
        devices.append(entry);
    }
    qDebug().noquote() << QStringLiteral("[设备资源检测] selected=%1 resolved=%2")
                              .arg(selectedIds.join(QLatin1Char(',')), resolved.join(QLatin1Char(',')));
    return devices;
}
