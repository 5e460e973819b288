#pragma once

#include "sync/updatemanifest.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Registry values of one application's updater key, as read before a sync.
struct RegistryStateSnapshot
{
    bool exists = false;        // the key holds "ManifestSha256" or "UpdateState"
    QString installDirectory;
    QString installedVersion;
    quint64 releaseId = 0;
    QString manifestSha256;
    qint64 manifestFileSize = -1;
    QString updateState;
};

// What the recorded installed manifest says, and whether it may be believed.
struct LocalManifestState
{
    bool trusted = false;
    QString reason;             // why it is not trusted
    QString installedVersion;
    quint64 releaseId = 0;
    QHash<QString, ManifestFileEntry> files; // keyed by the lower-cased normalised path
    QStringList emptyDirs;
    QStringList managedRoots;
    QStringList preserve;
};

// The application name without anything but letters, digits, "_" and "-";
// "Application" when nothing remains.
QString sanitizeAppId(const QString &appName);

// "Software\Tandrel\<appId>\Updater" below HKEY_LOCAL_MACHINE (64-bit view).
QString updaterRegistrySubKey(const QString &appName);

// Makes sure <installDirectory>/.update is a real, private directory: refuses a link
// or a file, creates it, repairs the access of one that already existed, and
// marks it hidden and system where the file system can keep the marks (where
// it cannot, one warning is logged and the folder is used unmarked).
[[nodiscard]] bool prepareUpdateDirectory(const QString &path, QString *errorText);

// The locked-down, non-inheriting access list (SDDL) the repair below
// recognises: full access for SYSTEM and the administrators, read and run
// for the users.
inline const char kLockedDownUpdateFolderAccess[] = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)";

// Returns a directory with exactly that access list to the access it would
// inherit, once nothing below it is unreadable or a reparse point (4393).
// Any other list is left alone. Windows error code; 0 = done or nothing to do.
int restoreInheritedAccess(const QString &path);

// installed-manifest.json for the release: compact JSON, keys in ascending order.
QByteArray buildInstalledManifest(const QString &appName, const UpdateManifest &manifest);

// Writes the file atomically, then reads it back and checks it is JSON.
// *storedBytes (may be null) receives the bytes read back, for the registry digest.
[[nodiscard]] bool commitInstalledManifest(const QString &path, const QByteArray &bytes, QString *errorText,
                             QByteArray *storedBytes = nullptr);

// The recorded state. A missing key or value is "nothing recorded" (a
// snapshot that does not exist) and succeeds; a store that cannot be read or
// is corrupt fails with "无法读取下载器更新状态注册表。", so a caller never
// mistakes it for a first install.
[[nodiscard]] bool readRegistryState(const QString &appName, RegistryStateSnapshot *snapshot, QString *errorText);
// For looking at the state only: an unreadable store reads as nothing recorded.
RegistryStateSnapshot readRegistryState(const QString &appName);
// "UpdateState" = "Updating"; other values untouched.
[[nodiscard]] bool markUpdating(const QString &appName, QString *errorText);
// Records the committed release; manifestBytes are the bytes re-read from the
// committed file, so size and digest describe the file as stored.
[[nodiscard]] bool commitRegistryState(const QString &appName, const QString &installDirectory, const UpdateManifest &manifest,
                         const QByteArray &manifestBytes, QString *errorText);
// Puts the key back as the snapshot found it (an empty key for a snapshot that did not exist).
[[nodiscard]] bool restoreRegistryState(const QString &appName, const RegistryStateSnapshot &snapshot,
                          QString *errorText = nullptr);
// "UpdateState" = "RecoveryRequired"; other values untouched.
[[nodiscard]] bool markRecoveryRequired(const QString &appName);

// Decides whether the recorded state vouches for itself. Never fails; the
// verdict explains itself in reason.
LocalManifestState checkLocalManifest(const QString &appId, const QString &installDirectory,
                                      const RegistryStateSnapshot &snapshot);

// Every sync verifies the actual files: turns the verdict into "not trusted"
// with the matching reason and logs the verdict.
void applyManifestTrustPolicy(LocalManifestState *state);
