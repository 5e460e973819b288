#pragma once

#include "sync/filehash.h"
#include "sync/installedstate.h"
#include "sync/updatemanifest.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <functional>

// What a sync has to change in the installation folder.
struct SyncPlan
{
    QVector<ManifestFileEntry> downloads; // ascending lower-cased path
    // Downloads whose installed copy a listed patch starts from, keyed by the
    // lower-cased path: the download phase tries the patch before the whole file.
    QHash<QString, ManifestFileDelta> deltaSources;
    QStringList removes;                  // normalised relative paths, in the order found
    QStringList createDirectories;        // emptyDirs without case-insensitive repeats
    bool recoveryMode = true;             // the local manifest is never trusted
    // The folder holds files that are not ours and were kept; the apply phase
    // records that in the folder, so later syncs keep them too.
    bool keepsForeignFiles = false;
};

struct SyncPlanOptions
{
    // Files hashed at once; 0 = min(8, ideal thread count).
    int hashThreads = 0;
};

using SyncStatusCallback = std::function<void(const QString &text)>;
using SyncProgressCallback = std::function<void(int percent)>;

// Whether files the release does not list may be deleted from a folder. Only
// a folder this program has installed is mirrored strictly; a folder picked
// by hand (a home or documents folder) keeps everything it held.
enum class FolderOwnership {
    Unowned, // not installed by us: nothing the release does not list is removed
    Shared,  // installed by us into a folder that held other files: only files
             // of the recorded earlier release are removed
    Owned,   // installed by us: strict mirror
};

// Written into .update by the first sync that kept files of others there.
QString sharedFolderMarkerPath(const QString &installDirectory);

// Shared when the marker of sharedFolderMarkerPath() is there; otherwise Owned
// when <installDirectory>/.update/installed-manifest.json exists or the recorded
// "InstallPath" names installDirectory (letter case ignored); otherwise Unowned.
FolderOwnership installationOwnership(const QString &installDirectory, const RegistryStateSnapshot &snapshot);

// Compares the installation with the manifest by hashing every existing file.
// Changes nothing on disk. Status and progress (1..15) are reported in key
// order even though several files are hashed at once; the first failure in
// key order is the one returned. Either callback may be empty. Files that no
// manifest entry or preserve rule covers are planned for removal in an owned
// folder; in a shared one only those the local manifest lists (files of the
// earlier release); the others are kept, with one warning naming them.
[[nodiscard]] bool planSync(const QString &installDirectory, const UpdateManifest &manifest,
                            const LocalManifestState &localState, FolderOwnership ownership,
                            const std::atomic<int> *cancelFlag, const SyncStatusCallback &statusCallback,
                            const SyncProgressCallback &progressCallback, SyncPlan *plan, QString *errorText,
                            const SyncPlanOptions &options = SyncPlanOptions());

struct SyncDecision
{
    bool changes = false;             // any of the three lists is non-empty
    bool metadataNeedsCommit = true;  // always: the local manifest is never trusted
};

// The decision the driver takes after planning; logs the plan.
SyncDecision decideAfterPlanning(const SyncPlan &plan);
