#pragma once

#include "sync/installedstate.h"

#include <QString>

// An apply phase that died half-way (the process was killed, the machine
// went down) leaves a mix of two releases, "Updating" in the registry and
// its rollback folder with the journal. The next run undoes it from that
// journal before anything else, so the folder is the old release again even
// when the server cannot be reached.

// Kept in the rollback folder: the registry state from before the apply, put
// back when the apply is undone by a later process.
[[nodiscard]] bool writeRollbackRegistryNote(const QString &rollbackFolder, const QString &appName,
                                             const RegistryStateSnapshot &snapshot, QString *errorText);

enum class InterruptedApplyResult
{
    NothingToDo, // no interrupted apply, or another sync holds the folder
    RolledBack,  // the folder, installed manifest and registry are as before it
    Failed,      // the undo was incomplete; "RecoveryRequired", folder kept
};

// Undoes an interrupted apply of installDirectory when a journal that was never
// finished is in place and the registry says "Updating" (or "Complete", when
// the apply died or failed after the registry commit and could not record
// anything since). The caller holds the installation lock.
InterruptedApplyResult rollBackInterruptedApply(const QString &installDirectory, const QString &appName,
                                                QString *errorText);
