/*
 * Looks up a file's version resource in three steps (block size, block, fixed header inside it)
 * and formats the product version as text. Each failing step gives an empty string.
 */
#include "platform/fileversion.h"

#include "platform/win32support_p.h"

#include <QByteArray>

#include <windows.h>

QString readFileProductVersion(const QString &path)
{
    const std::wstring nativePath = win32Path(path);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(nativePath.c_str(), &ignored);
    if (size == 0)
        return QString();
    QByteArray block(int(size), '\0');
    if (!GetFileVersionInfoW(nativePath.c_str(), 0, size, block.data()))
        return QString();
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    // On success fixed points into block, so block must stay alive and unchanged until the last
    // read.
    if (!VerQueryValueW(block.constData(), L"\\", reinterpret_cast<void **>(&fixed), &length) || !fixed
        || length < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != kFixedVersionSignature)
        return QString();
    return QStringLiteral("%1.%2.%3.%4")
        .arg(HIWORD(fixed->dwProductVersionMS))
        .arg(LOWORD(fixed->dwProductVersionMS))
        .arg(HIWORD(fixed->dwProductVersionLS))
        .arg(LOWORD(fixed->dwProductVersionLS));
}
