#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

class QByteArray;
class QJsonArray;
class QJsonValue;

// One USB vendor/product pair of a device model.
struct HardwareId
{
    uint vid = 0;
    uint pid = 0;
};

// A hardware variant of a model; its profile name selects the resource pack.
struct DetectionVariant
{
    QString profileName;
    QList<HardwareId> hardwareIds;
};

// One device model of the build's catalog, handed from page to page.
struct DeviceCatalogEntry
{
    QString id;
    QString name;
    QString imagePath;
    QStringList keywords;
    bool visibleByDefault = true;
    QString group; // never empty once loaded: falls back to the id
    bool required = false;
    QList<DetectionVariant> variants;
    QStringList resolvedProfiles; // filled by resource detection only
};

Q_DECLARE_METATYPE(DeviceCatalogEntry)

// One vendor or product id: a whole JSON number 0..65535, or a string in
// decimal or, after "0x" (any case), hexadecimal. Anything else is rejected.
bool parseHardwareIdValue(const QJsonValue &value, uint *result);
// The valid pairs of a "hardwareIds" array (vendor 1..65535, product 0..65535);
// invalid pairs are dropped.
QList<HardwareId> parseHardwareIds(const QJsonArray &array);

// The catalog entries of a parsed catalog array, in file order, without the
// invalid and duplicate ones.
QList<DeviceCatalogEntry> readDeviceCatalog(const QJsonArray &array);
// Reads the catalog file (the build's product catalog by default). A missing
// or malformed file is logged and gives an empty catalog.
QList<DeviceCatalogEntry> loadDeviceCatalog(const QString &path = QString());

// The ids of entries, in their order.
QStringList deviceIds(const QList<DeviceCatalogEntry> &entries);

// The search rule of the device page: spaces removed, lower case, then a
// substring or a subsequence of a keyword, the id or the name.
bool deviceMatchesFilter(const DeviceCatalogEntry &entry, const QString &filter);
