// Fuzz target: any resource-pack configuration document must be matched
// against devices, or refused, without crashing.

#include "wizard/devicecatalog.h"
#include "wizard/resourcepackconfig.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Built once, at the first input, and constant after that, so a result depends on the input
    // bytes alone. The keyboard leaves its resolved profiles unset while the mouse has two, so the
    // matching meets both kinds of entry.
    static const QList<DeviceCatalogEntry> devices = [] {
        DeviceCatalogEntry keyboard;
        keyboard.id = QStringLiteral("LoomK65");
        keyboard.name = QStringLiteral("Loom K65");
        DeviceCatalogEntry mouse;
        mouse.id = QStringLiteral("LoomM3");
        mouse.name = QStringLiteral("Loom M3");
        mouse.resolvedProfiles = QStringList{QStringLiteral("M3"), QStringLiteral("M3 Wireless")};
        return QList<DeviceCatalogEntry>{keyboard, mouse};
    }();
    (void)matchResourcePacks(devices, QByteArray(reinterpret_cast<const char *>(data), int(size)));
    return 0;
}
