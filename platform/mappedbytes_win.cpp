#include "platform/mappedbytes.h"

// Windows refuses to cut a file short while a view of it is mapped
// (ERROR_USER_MAPPED_FILE), so a mapped read cannot lose its bytes here.
bool runGuardingMappedBytes(const void *begin, qint64 size, void (*body)(void *), void *context)
{
    Q_UNUSED(begin);
    Q_UNUSED(size);
    body(context);
    return true;
}

// The working-set manager trims mapped pages that are no longer touched.
void releaseMappedBytes(const void *begin, qint64 size)
{
    Q_UNUSED(begin);
    Q_UNUSED(size);
}
