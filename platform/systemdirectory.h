#pragma once

#include <QString>

// The folder of the system's own programs, where sc.exe is: the Windows
// system directory. The Linux build has the sc stand-in instead, found in
// $TANDREL_SYSTEM_DIR, else beside this program with the other companion
// programs. Empty, with *errorCode (a Windows error code), when the system
// does not say.
QString systemProgramsDirectory(int *errorCode = nullptr);
