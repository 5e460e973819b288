#pragma once

#include "wizard/devicecatalog.h"
#include "wizard/resourcepackconfig.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

// The devices and packs of an install job, as the confirmation resolves them.
namespace installjob {

// A whole sync; generous, since a busy machine runs the suite in parallel.
constexpr int kRunTimeoutMs = 60000;

inline DeviceCatalogEntry device(const QString &id)
{
    DeviceCatalogEntry entry;
    entry.id = id;
    entry.name = id.toUpper();
    return entry;
}

// A pack whose MD5 is that of content.
inline ResourcePackEntry pack(const QString &deviceId, const QString &url, const QByteArray &content,
                              qint64 size = -1)
{
    ResourcePackEntry entry;
    entry.deviceId = deviceId;
    entry.profileKey = deviceId;
    entry.fileUrl = url;
    entry.md5 = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
    entry.sizeBytes = size;
    return entry;
}

} // namespace installjob
