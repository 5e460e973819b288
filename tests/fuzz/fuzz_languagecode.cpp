// Fuzz target: any language code from the command line or the settings must
// normalise without crashing, and normalising twice changes nothing.

#include "app/languageutilities.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString code = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const QString normalized = normalizeLanguageCode(code);
    if (normalizeLanguageCode(normalized) != normalized)
        std::abort();
    return 0;
}
