// Fuzz target: any device catalog document must load (or load empty) without
// crashing, and its entries must stay usable by the device page's filter.

#include "wizard/devicecatalog.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size)));
    const QList<DeviceCatalogEntry> entries = readDeviceCatalog(document.array());
    (void)deviceIds(entries);
    for (const DeviceCatalogEntry &entry : entries)
        (void)deviceMatchesFilter(entry, QStringLiteral("k6"));
    return 0;
}
