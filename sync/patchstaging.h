#pragma once

#include "sync/deltapatch.h"
#include "sync/stagingtransfer.h"

#include <QString>

struct ManifestFileDelta;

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
// whole file. decoder is the calling thread's; keepGoing holds the rebuild while
// paused and stops it on a cancel.
[[nodiscard]] bool stageFromPatch(StagingTransfer *transfer, const QString &downloadBaseUrl,
                                  const ManifestFileEntry &entry, const ManifestFileDelta &delta,
                                  const PatchStagingPaths &paths, const std::atomic<int> *cancelFlag,
                                  DeltaDecoder *decoder, const DeltaContinueCheck &keepGoing,
                                  WrittenFileDigest *written, QString *errorText);
