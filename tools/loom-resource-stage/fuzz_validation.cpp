// libFuzzer target: any byte string opened as a ZIP must go through the name
// reading and the validation pass without crashing or leaking.

#include "archivestage.h"

#include <zip.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_buffer_create(data, size, 0, &error);
    if (!source) {
        zip_error_fini(&error);
        return 0;
    }
    zip_t *archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        zip_source_free(source);
        zip_error_fini(&error);
        return 0;
    }
    QList<ArchiveEntryName> entries;
    QString errorText;
    if (readArchiveEntryNames(archive, &entries, &errorText))
        (void)validateArchiveEntries(entries, QStringLiteral("/stage/files"), &errorText);
    zip_discard(archive);
    zip_error_fini(&error);
    return 0;
}
