// Fuzz target: any body served at the manifest source (a manifest or a
// version-check document) must give an address or a refusal without crashing.

#include "update/manifestsource.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const QUrl source(QStringLiteral("https://updates.example.invalid/Loom/release/app-version-check-Windows.json"));
    for (const QString &app : {QString(), QStringLiteral("TandrelLoom")}) {
        QString address;
        QString error;
        (void)manifestUrlFromSourceDocument(source, body, app, &address, &error);
    }
    return 0;
}
