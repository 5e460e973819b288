#include "platform/fileattributes.h"

bool isReparsePoint(const QString &path)
{
    const quint32 attributes = getFileAttributes(path);
    return attributes != FileAttribute::Invalid && (attributes & FileAttribute::ReparsePoint);
}
