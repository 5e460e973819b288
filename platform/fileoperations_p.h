#pragma once

// The system call behind renameFileEntry, one per system. Private to
// platform/fileoperations*.cpp.

#include <QString>

// Moves from to to in one step, replacing a file at to, never by copying.
// False with the system's reason in *reason.
bool renameEntryNatively(const QString &from, const QString &to, QString *reason);
