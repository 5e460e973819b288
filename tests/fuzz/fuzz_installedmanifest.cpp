// Fuzz target: any installed-manifest file whose size and digest the
// registry vouches for must go through the trust check without crashing.

#include "sync/installedstate.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One folder serves the whole process, so an input costs one file write rather than a new
    // folder.
    static QTemporaryDir folder;
    static const bool prepared = folder.isValid() && QDir().mkpath(folder.filePath(QStringLiteral(".update")));
    if (!prepared)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QFile file(folder.filePath(QStringLiteral(".update/installed-manifest.json")));
    // Truncation matters because the file is shared: the tail of a longer earlier input would make
    // it differ from the size and digest below.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return 0;
    // Closing flushes the buffered bytes, which the check reads back by path.
    file.close();
    // Size and digest come from the same bytes that were written, so neither can differ from the
    // file.
    RegistryStateSnapshot snapshot;
    snapshot.exists = true;
    snapshot.installDirectory = folder.path();
    snapshot.updateState = QStringLiteral("Complete");
    snapshot.manifestFileSize = bytes.size();
    snapshot.manifestSha256 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    (void)checkLocalManifest(QStringLiteral("TandrelLoom"), folder.path(), snapshot);
    return 0;
}
