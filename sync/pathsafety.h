#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QFileInfo;

// The rules every path of the sync engine goes through before it touches the
// disk. A manifest path becomes a file-system path only through resolveInside(),
// which keeps it inside its base folder and away from links and junctions.
// Results use forward slashes; prefix and equality tests ignore letter case.

// What is about to be done to a target (checkTargetKind, RollbackJournal::capture).
enum class TargetOperation {
    InstallFile,
    RemoveFile,
    CreateDirectory,
};

// Turns relativePath (as found in a manifest) into an absolute path inside
// baseDir. Refuses unsafe paths, paths leaving the base and paths through a
// symbolic link or other reparse point; the messages quote relativePath as passed.
[[nodiscard]] bool resolveInside(const QString &baseDir, const QString &relativePath, QString *absolutePath,
                   QString *errorText);

// True when a component of absolutePath below baseDir (the base itself is not
// examined) exists and is a reparse point. The walk ends at the first missing
// component. A path that is not below baseDir at all also answers true.
bool pathCrossesReparsePoint(const QString &baseDir, const QString &absolutePath);

// True when path lies strictly below base ("App" never contains "Application/x").
// Both are taken as given (absolute, forward slashes, collapsed); letter case is ignored.
bool isPathInside(const QString &base, const QString &path);

// True when a preserve rule protects relativePath; ".update" and everything in
// it are always preserved.
bool isPreserved(const QString &relativePath, const QStringList &preserveRules);

// A whole-path regular expression for a preserve pattern: "**" any characters,
// "*" any characters but "/", "?" one character but "/", the rest literal.
// Match it case-insensitively.
QString globToRegex(const QString &pattern);

// Refuses a directory where a file is installed or removed, and a
// non-directory where a directory is created. exists tells whether anything
// (a dangling link included) is at the path; missing targets never conflict.
[[nodiscard]] bool checkTargetKind(const QFileInfo &fileInfo, bool exists, TargetOperation operation, QString *errorText);

// Deletes a regular file, clearing its read-only state first. Nothing to do
// when nothing is there; directories, links and special files are refused.
[[nodiscard]] bool removePlainFile(const QString &absolutePath, QString *errorText);

// Deletes one of the engine's own folders below baseDir (staging, say) with
// everything in it. Never reaches outside: a folder whose way from the base
// passes through a link is left alone (false), and a link or file in the
// folder's own place is removed itself, never followed. Nothing there counts
// as removed.
[[nodiscard]] bool removeFolderInside(const QString &baseDir, const QString &folder);

// True when name, one entry of a folder, could stand in a manifest path on
// the rules of the system the releases are made for: no control character, none
// of < > : " / \ | ? *, no blank or dot at its end, no device name (CON, NUL,
// COM1, CONIN$, ... also before blanks or an extension). (A name whose bytes are not text
// never reaches a walk: Qt's folder listing leaves it out.)
bool isRepresentableName(const QString &name);

// Directory walk over an installation: regular files only, hidden and system
// files included; sub-folders are entered but links are neither followed nor
// listed. visit gets each file's path relative to relativeTo, normalised, and
// its absolute path; returning false stops the walk, and the walk then returns false.
// Entries whose relative path could not be a manifest path (a name that is not
// isRepresentableName(), or a path that normalising would change) are left out
// with everything below them; skipped, when given, hears of each such entry
// with its path as found.
using InstalledFileVisitor = std::function<bool(const QString &relativePath, const QString &absolutePath)>;
using SkippedEntryVisitor = std::function<void(const QString &relativePath, bool isDirectory)>;
bool walkInstalledFiles(const QString &folder, const QString &relativeTo, const InstalledFileVisitor &visit,
                        const SkippedEntryVisitor &skipped = SkippedEntryVisitor());

// All files walkInstalledFiles() would visit, as normalised relative paths.
QStringList listInstalledFiles(const QString &folder, const QString &relativeTo);
