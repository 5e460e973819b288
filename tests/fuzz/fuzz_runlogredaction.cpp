// Fuzz target: any message must be redacted without crashing, and what is
// left holds nothing a second pass would blank out.

#include "app/runlog.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString redacted = redactUrls(QString::fromUtf8(reinterpret_cast<const char *>(data), int(size)));
    if (redactUrls(redacted) != redacted)
        std::abort();
    return 0;
}
