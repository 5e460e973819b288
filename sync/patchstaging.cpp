/*
 * Rebuilds a file from its installed copy and a downloaded patch, and places it in the staging
 * area. The steps run strictly in order: check the installed copy, fetch and verify the patch,
 * wait for a share of the memory budget, rebuild under a temporary name, then rename. The budget
 * is one counter shared by the workers, and a worker holds its share only while the decoder runs.
 * The caller's digest record is filled in only after the rename has succeeded.
 */
#include "sync/patchstaging.h"

#include "app/enginemessages.h"
#include "platform/fileattributes.h"
#include "platform/fileoperations.h"
#include "sync/updatemanifest.h"

#include <QFileInfo>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>

namespace {

// How often a rebuild waiting for memory looks again.
constexpr int kBudgetPollMs = 20;

void removeIfPresent(const QString &path)
{
    if (entryKind(path) != EntryKind::Missing)
        removeTemporary(path);
}

} // namespace

// The first test lets a request in whenever nothing is held, however large it is. With a capacity
// of 256 MiB, a request for 100 waits while 200 are in use (300 > 256), but one for 300 runs as
// soon as the counter is 0, and later requests then wait until it is released.
bool PatchMemoryBudget::acquire(qint64 bytes, const DeltaContinueCheck &keepGoing, int pollMs)
{
    for (;;) {
        {
            // The lock ends with this inner block. Holding it through keepGoing or the sleep would
            // keep release() from ever making room.
            QMutexLocker locker(&m_mutex);
            if (m_used == 0 || m_used + bytes <= m_capacity) {
                m_used += bytes;
                return true;
            }
        }
        if (keepGoing && !keepGoing())
            return false;
        // At least 1 ms, so a zero cannot turn the loop into a busy wait and a negative value
        // cannot become a huge unsigned sleep.
        QThread::msleep(ulong(std::max(1, pollMs)));
    }
}

// Must be called once for each successful acquire, with the same number of bytes; otherwise the
// counter drifts and either blocks or over-admits later rebuilds.
void PatchMemoryBudget::release(qint64 bytes)
{
    QMutexLocker locker(&m_mutex);
    m_used -= bytes;
}

bool stageFromPatch(StagingTransfer *transfer, const QString &downloadBaseUrl, const ManifestFileEntry &entry,
                    const ManifestFileDelta &delta, const PatchStagingPaths &paths, const std::atomic<int> *cancelFlag,
                    DeltaDecoder *decoder, PatchMemoryBudget *budget, const DeltaContinueCheck &keepGoing,
                    WrittenFileDigest *written, QString *errorText)
{
    const QFileInfo reference(paths.referencePath);
    // Only a regular file will do as the reference; anything else at that path fails here, before
    // a download is spent on it.
    if (entryKind(reference) != EntryKind::File || reference.size() > kDeltaMaxFileSize) {
        if (errorText)
            *errorText = QStringLiteral("installed copy of %1 is gone or too large").arg(entry.path);
        return false;
    }
    const QString patchPath = paths.temporaryBase + QStringLiteral(".patch");
    // Describes the patch as if it were a manifest file, so the ordinary staged-file check can be
    // used on it.
    const ManifestFileEntry patchEntry{delta.path, delta.size, delta.sha256};
    StagingTransferResult fetched =
        transfer->downloadToStaging(fileUrl(downloadBaseUrl, delta.path), patchPath,
                                    patchPath + QStringLiteral(".part"), entry.path, delta.size);
    if (!fetched.ok) {
        if (errorText)
            *errorText = fetched.error;
        return false;
    }
    // A patch that is not the listed one is never applied, even though the
    // rebuilt file is checked anyway: a decoder only ever sees bytes the manifest vouches for.
    if (!verifyStagedFile(patchPath, patchEntry, cancelFlag, errorText, nullptr, &fetched.written)) {
        removeIfPresent(patchPath);
        return false;
    }

    const QString &rebuiltPath = paths.temporaryBase;
    QByteArray digest;
    // A negative listed size would lower the shared counter, so it counts as 0.
    const qint64 memory = std::max<qint64>(0, entry.size);
    if (!budget->acquire(memory, keepGoing, kBudgetPollMs)) {
        removeIfPresent(patchPath);
        if (errorText)
            *errorText = EngineMessages::updateCancelled();
        return false;
    }
    const bool rebuilt =
        decoder->apply(paths.referencePath, patchPath, rebuiltPath, entry.size, keepGoing, &digest, errorText);
    // Given back before the result is looked at, so success and failure both return the share. The
    // patch is likewise removed in both cases.
    budget->release(memory);
    removeIfPresent(patchPath);
    if (!rebuilt) {
        removeIfPresent(rebuiltPath);
        return false;
    }
    // Read while the file still has its temporary name, but handed over only once the file is in
    // place.
    const FileIdentity identity = fileIdentity(rebuiltPath);
    QString reason;
    // The order matters: an old entry at the staged path is cleared first, then the parent folder
    // is made, then the file is moved. The first step that fails stops the rest.
    const bool placed = (entryKind(paths.stagedPath) == EntryKind::Missing
                         || removeFileEntry(paths.stagedPath, &reason))
        && makeStagingParentFolder(paths.stagedPath) && renameFileEntry(rebuiltPath, paths.stagedPath, &reason);
    if (!placed) {
        removeIfPresent(rebuiltPath);
        if (errorText)
            *errorText = QStringLiteral("无法提交暂存文件：%1 %2").arg(paths.stagedPath, reason);
        return false;
    }
    // The digest comes from the decoder's run, so the file is not read again here.
    written->sha256 = digest;
    written->identity = identity;
    return true;
}
