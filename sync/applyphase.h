#pragma once

#include "app/failure.h"
#include "sync/applyhost.h"
#include "sync/installedstate.h"
#include "sync/stagingtransfer.h"
#include "sync/syncplan.h"
#include "sync/updatemanifest.h"

#include <QString>

#include <atomic>

// How the installed files are made durable before the installed manifest names them.
// Both ways are correct; bench/bench_sync.sh compares them.
enum class InstalledDurability {
    // The faster of the two for what this sync installed: EachFile up to
    // maxFilesFlushedOneByOne files, WholeFileSystem beyond. Flushing each file
    // costs what the sync wrote, so a sync that changed nothing flushes nothing,
    // and no-change, incremental and large-file syncs are not held up by other
    // programs' unwritten data, which made one flush of the whole file system take
    // seconds. Each file's flush costs a journal commit shared by only a few
    // files, so a very large install may do better with one flush of all.
    // Measured on a fresh install of 2 000 small files (medians of 3 rounds on
    // a shared machine): without another program writing, the files' flushes
    // took 0.11-0.14 s against 0.03-0.09 s for the file system's; with one
    // writing, 0.20-0.26 s against 0.63-0.89 s. Each file wins there.
    ByFileCount,
    EachFile,       // the files this sync installed, then the folders whose entries it changed
    WholeFileSystem // one flush of the whole file system, other programs' data included
};

// Limits of the apply phase. Tests shorten them; the program uses the defaults.
struct ApplyPhaseTimings
{
    int unlockTimeoutMs = 60000; // how long targets held open by other programs are waited for
    int unlockPollMs = 200;
    InstalledDurability durability = InstalledDurability::ByFileCount;
    // Each file won at 101 and at 2 000 files; beyond, it was not measured.
    int maxFilesFlushedOneByOne = 2000;
};

// Everything the apply phase works on, handed over by the sync driver.
struct ApplyPhaseInput
{
    QString installDirectory;            // absolute, forward slashes, collapsed
    QString appName;               // names the registry key
    UpdateManifest manifest;
    SyncPlan plan;
    RegistryStateSnapshot snapshot; // registry state taken before the sync
    bool changes = false;           // the plan has something to do
    QString stagingFolder;
    StagedFileDigests stagedDigests; // what the download phase wrote; a missing one is hashed
    const std::atomic<int> *cancelFlag = nullptr;
    SyncStatusCallback statusCallback;
    SyncProgressCallback progressCallback;
    ApplyHostFactory hostFactory;   // empty: createPassiveApplyHost
    ApplyPhaseTimings timings;
};

// Moves the verified staging folder into the installation with a rollback
// journal, records the installed state and registers the product. Any failure
// after the first change rolls everything back (see the returned message).
[[nodiscard]] bool runApplyPhase(const ApplyPhaseInput &input, bool *updated, QString *errorText,
                                 ErrorKind *errorKind = nullptr);

// Waits until no planned target is held open by another program.
[[nodiscard]] bool waitForUnlockedTargets(const QString &installDirectory, const SyncPlan &plan, const std::atomic<int> *cancelFlag,
                            const SyncStatusCallback &statusCallback, QString *errorText,
                            const ApplyPhaseTimings &timings = ApplyPhaseTimings());
