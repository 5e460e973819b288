// Fuzz target: any registry text must be parsed or refused without crashing.

#include "update/registrytemplate.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    RegistryTemplate parsed;
    QString error;
    (void)parseRegistryText(QString::fromUtf8(reinterpret_cast<const char *>(data), int(size)), &parsed, &error);
    return 0;
}
