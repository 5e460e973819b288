#pragma once

#include "sync/deltapatch.h"
#include "sync/stagingtransfer.h"

#include <QMutex>
#include <QString>

struct ManifestFileDelta;

// What the rebuilds of one download phase may hold at once in all: each holds
// about the size of its file while it runs.
constexpr qint64 kPatchMemoryBudgetBytes = 256LL * 1024 * 1024;

// Bounds the memory of the rebuilds that run at the same time on several
// workers. A file larger than the whole budget waits until it can run alone.
class PatchMemoryBudget
{
public:
    explicit PatchMemoryBudget(qint64 capacity = kPatchMemoryBudgetBytes) : m_capacity(capacity) {}

    // Takes bytes of the budget, waiting (polling every pollMs, and keepGoing,
    // which may hold) until they fit; false when keepGoing says stop.
    [[nodiscard]] bool acquire(qint64 bytes, const DeltaContinueCheck &keepGoing, int pollMs);
    void release(qint64 bytes);

private:
    QMutex m_mutex;
    const qint64 m_capacity;
    qint64 m_used = 0; // guarded by m_mutex
};

// What the patch path of one file needs: where the installed copy is, where the
// file is staged, and a transfer name no staged path meets (the patch is received
// at temporaryBase + ".patch", the file rebuilt at temporaryBase).
struct PatchStagingPaths
{
    QString referencePath;
    QString stagedPath;
    QString temporaryBase;
};

// Fetches the patch of a file (capped at its listed size), checks its size and
// SHA-256, rebuilds the file from the installed copy and puts it at the staged
// path; *written then describes the staged bytes for verifyStagedFile(), which
// the caller runs exactly as for a file fetched whole. Leaves no temporary file
// behind. False with *errorText on any failure; the caller then fetches the
// whole file. decoder is the calling thread's; the rebuild runs once budget has
// room for it; keepGoing holds it while paused and stops it on a cancel.
[[nodiscard]] bool stageFromPatch(StagingTransfer *transfer, const QString &downloadBaseUrl,
                                  const ManifestFileEntry &entry, const ManifestFileDelta &delta,
                                  const PatchStagingPaths &paths, const std::atomic<int> *cancelFlag,
                                  DeltaDecoder *decoder, PatchMemoryBudget *budget,
                                  const DeltaContinueCheck &keepGoing,
                                  WrittenFileDigest *written, QString *errorText);
