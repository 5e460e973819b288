#include "platform/fileoperations_p.h"

#include "platform/win32support_p.h"

#include <windows.h>

// What rename() does on POSIX: an existing file at to is replaced in the same
// step; no copy across volumes.
bool renameEntryNatively(const QString &from, const QString &to, QString *reason)
{
    if (MoveFileExW(win32Path(from).c_str(), win32Path(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    *reason = win32ErrorText(GetLastError());
    return false;
}
