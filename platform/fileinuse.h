#pragma once

#include "platform/windowserror.h"

#include <QString>
#include <QStringList>
#include <QVector>

// Opening a file for reading and writing with no sharing allowed: on Windows
// the open itself, on Linux the stand-in below.
//
// A file counts as in use (Windows error 32, sharing violation) while another
// process holds it open or has it mapped. On Linux handles of the current
// process do not count and processes this program may not inspect are passed
// over; on Windows the open fails for any handle, the program's own included,
// as the move after it would.
//
// One check looks at /proc once for all its targets: each target is stat'ed
// once and compared by device and inode with every open descriptor
// (/proc/<pid>/fd) and every mapping (/proc/<pid>/maps), so watching thousands
// of files costs one walk, not thousands.

// SharingViolation: another process has it open or mapped; AccessDenied: a
// directory, or the file cannot be opened for writing.
namespace FileInUseError = WindowsError;

// One result per path, in the order given: 0 when an exclusive open would
// succeed, 32 when the file is in use, another Windows error code when it
// cannot be opened for reading and writing at all.
QVector<int> exclusiveOpenResults(const QStringList &paths);

// The same for a single path.
int exclusiveOpenResult(const QString &path);
