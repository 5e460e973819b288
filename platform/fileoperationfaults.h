#pragma once

#include "platform/fileoperations.h"

#include <QStringList>

// Test builds only (LOOM_FILE_FAULT_INJECTION): makes the operations of
// platform/fileoperations.h fail on purpose, counted from the moment a fault
// is armed, in every thread of the process.
#ifdef LOOM_FILE_FAULT_INJECTION

enum class InjectedFileError
{
    NoSpace,      // the disk is full
    AccessDenied, // the file or folder may not be changed
    InUse,        // another program holds it
};

enum class FileFaultMode
{
    Once,        // only operation N fails
    FromNthOn,   // operation N and every later one fail
};

// Arms a fault at the nth operation (1 = the next one) and resets the count.
void armFileFault(qint64 nth, FileFaultMode mode, InjectedFileError error);
// Stops failing; the count goes on until the next arm.
void disarmFileFault();
// Operations done (or failed) since the last arm.
qint64 fileOperationCount();
// "kind path" of every operation that was made to fail since the last arm.
QStringList injectedFileFaults();

#endif
