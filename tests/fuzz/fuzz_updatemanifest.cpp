// Fuzz target: any document must be parsed or refused as an update manifest
// without crashing, for a named application and for none.

#include "sync/updatemanifest.h"

#include <QJsonDocument>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size)));
    for (const QString &app : {QString(), QStringLiteral("TandrelLoom")}) {
        UpdateManifest manifest;
        QString error;
        (void)parseUpdateManifest(document, app, &manifest, &error);
    }
    return 0;
}
