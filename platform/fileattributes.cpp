/*
 * Tells links from other entries by their attributes.
 */
#include "platform/fileattributes.h"

bool isReparsePoint(const QString &path)
{
    const quint32 attributes = getEntryKindAttributes(path);
    // Invalid has every bit set, so it would pass the link test.
    return attributes != FileAttribute::Invalid && (attributes & FileAttribute::ReparsePoint);
}
