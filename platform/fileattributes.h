#pragma once

#include "platform/windowserror.h"

#include <QString>
#include <QtGlobal>

class QFileInfo;

// File attributes: on Windows the file system's own; on Linux Windows-style
// attributes on top of POSIX:
//
// - A symbolic link (dangling or not) stands for every reparse point, junctions
//   included: the attributes are those of the link itself, never its target.
// - Hidden and system marks live in the user extended attribute
//   "user.tandrel.attributes" (decimal text of the two bits). A file system
//   without user extended attributes cannot carry them: reading reports them
//   absent, setting them fails with NotSupported.
// - Read-only means "no write permission bit at all".
//
// Results are Windows error codes (FileAttributeError).

namespace FileAttribute {
enum : quint32 {
    ReadOnly = 0x1,
    Hidden = 0x2,
    System = 0x4,
    Directory = 0x10,
    Archive = 0x20,
    Normal = 0x80,
    ReparsePoint = 0x400,
    Invalid = 0xFFFFFFFFu, // what the Windows call returns on failure
};
}

// Results are the codes of platform/windowserror.h; NotSupported means the
// file system cannot keep hidden/system marks.
namespace FileAttributeError = WindowsError;

// Name of the extended attribute carrying the hidden/system marks.
extern const char kFileAttributeMarksName[];

// The attributes of path (not following a final link), or FileAttribute::Invalid
// with *errorCode set. *errorCode is 0 on success.
[[nodiscard]] quint32 getFileAttributes(const QString &path, int *errorCode = nullptr);

// The attributes of path that say what the entry is (Directory, ReparsePoint,
// ReadOnly, Normal), without the hidden/system marks, which on Linux cost a
// second look at every entry: the path checks ask this of every folder on the
// way to every file. Invalid with *errorCode as for getFileAttributes.
[[nodiscard]] quint32 getEntryKindAttributes(const QString &path, int *errorCode = nullptr);

// Applies hidden, system and read-only from attributes; other bits are ignored
// (they describe what the entry is, not how it is marked). On a symbolic link
// only clearing marks is possible. Returns false with *errorCode and a
// readable *errorText when a change cannot be made.
[[nodiscard]] bool setFileAttributes(const QString &path, quint32 attributes, int *errorCode = nullptr,
                       QString *errorText = nullptr);

// Convenience: true when path itself is a symbolic link (a reparse point).
// Unreadable attributes count as no reparse point.
bool isReparsePoint(const QString &path);

// What an entry is itself: a link is never followed. On Windows every
// reparse point (junctions and mount points included) counts as a link.
enum class EntryKind {
    Missing,
    File,
    Directory,
    Link,
    Other, // a device, socket or pipe, or an entry whose kind cannot be read
};

// The kind of the entry info names. On Linux it is info's own answer (a
// symbolic link is Link whatever it leads to). On Windows it comes from the
// entry's attributes: Qt's QFileInfo there takes a shell link (.lnk) file for
// a link to what it names (a folder, or nothing), and a junction, or a
// folder link of another kind, for the folder behind it.
EntryKind entryKind(const QFileInfo &info);
EntryKind entryKind(const QString &path);

// Maps an errno value to the Windows error code used by the platform layer.
int windowsErrorFromErrno(int errnoValue);
