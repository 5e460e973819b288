#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QtGlobal>

#include <initializer_list>

class QJsonDocument;
class QJsonObject;
class QJsonValue;

// A patch that rebuilds a file of the release from an older copy of it
// ("format" "zstd-patch"): the old copy's digest, the patch's place in the file
// pool, its size and its digest.
struct ManifestFileDelta
{
    QByteArray fromSha256; // 32 raw bytes
    QString path;          // normalised pool path of the patch
    qint64 size = 0;
    QByteArray sha256;     // 32 raw bytes, of the patch
};

// The only patch format this program applies; others are skipped.
extern const char kDeltaFormatZstdPatch[];

// One file of a release: normalised relative path (letter case as written),
// byte count and the 32 raw SHA-256 bytes.
struct ManifestFileEntry
{
    QString path;
    qint64 size = 0;
    QByteArray sha256;
};

// One application's release as described by the server's update manifest.
struct UpdateManifest
{
    QString version;           // declaredVersion, or the releaseId text when none is declared
    QString declaredVersion;   // as selected from the document, possibly empty
    QString downloadBaseUrl;   // file pool base, never empty in a parsed record
    int manifestVersion = 0;
    quint64 releaseId = 0;     // 1 .. 2^53 - 1
    QVector<ManifestFileEntry> files;
    QStringList emptyDirs;
    QStringList managedRoots;
    QStringList preserve;      // always contains ".update/**"
    // Patches of files, keyed by the lower-cased file path; optional, an invalid
    // list is dropped (with a warning), never the manifest.
    QHash<QString, QVector<ManifestFileDelta>> fileDeltas;

    // The patch that rebuilds file path from an installed copy with that digest, or null.
    const ManifestFileDelta *deltaFrom(const QString &path, const QByteArray &installedSha256) const;
    bool hasDeltas(const QString &path) const;
};

// Largest integer a JSON number carries exactly (2^53 - 1).
constexpr qint64 kManifestMaxExactInteger = 9007199254740991LL;

// Longest version text the server may give.
constexpr int kMaxVersionTextLength = 64;

// Checks a version text from the server: at most kMaxVersionTextLength
// characters, no control characters, valid UTF-16. field names it in the
// refusal ("LatestVersion", "DownloaderVersion").
[[nodiscard]] bool validateVersionText(const QString &field, const QString &text, QString *errorText);

// Trims, turns backslashes into slashes and collapses the path lexically
// ("." and ".." segments, repeated and trailing slashes). "." becomes "".
// Letter case is kept; compare paths through their lower-case form.
QString normalizeRelativePath(const QString &text);

// True for a non-empty relative path without drive, ":" or any step above its
// base, each name of which Windows can hold as it is (isRepresentableName()).
// Expects the normalizeRelativePath() form.
bool isSafeRelativePath(const QString &path);

// The downloader's own working folder ".update" or anything below it. Below it
// letter case never matters; folderNameCase says how the bare name compares
// (the server manifest takes it exactly, the recorded manifest in any case).
bool isProtectedRelativePath(const QString &path, Qt::CaseSensitivity folderNameCase);

// Name prefix of the apply phase's rollback folders at the top of an installation;
// every commit deletes what carries it, so no release may hold such a name.
extern const char kRollbackFolderNamePrefix[];

// True when the first segment of a relative path starts with the rollback folders'
// prefix (without regard to case).
bool isRollbackFolderName(const QString &path);

// The first of keys whose value in entry is a string that is not blank,
// trimmed; empty when there is none.
QString firstNonEmptyString(const QJsonObject &entry, std::initializer_list<const char *> keys);

// Reads "emptyDirs", "managedRoots" or "preserve": an array of strings or one
// string; blank items are skipped, the rest trimmed with forward slashes.
QStringList readPathList(const QJsonValue &value);

// Checks every item of a path list and drops repeats (case-insensitive on the
// normalised form). Plain lists are normalised, pattern lists kept as written.
// The list is replaced only on success.
[[nodiscard]] bool validatePathList(const QString &listName, QStringList *list, bool isPattern, QString *errorText);

// Reads the "deltas" member of a file element (absent: none). Each patch is checked
// with the rules of the file's own fields; the first bad one rejects the whole list
// (false, *reason says why). Patches in formats other than "zstd-patch" are skipped.
[[nodiscard]] bool readFileDeltas(const QJsonValue &value, QVector<ManifestFileDelta> *deltas, QString *reason);

// Finds the application entry of appName: the root itself when it holds
// "files", else the exact member or the first member with the same product
// key, in "apps" when that is a non-empty object, else in the root.
[[nodiscard]] bool selectManifestEntry(const QJsonObject &root, const QString &appName, QJsonObject *entry);

// Selects the entry of appName in the document and reads it into *manifest.
// On failure *manifest is left untouched and *errorText holds the reason.
[[nodiscard]] bool parseUpdateManifest(const QJsonDocument &document, const QString &appName,
                         UpdateManifest *manifest, QString *errorText);
