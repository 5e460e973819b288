#include "platform/userhome.h"

// Qt takes the desktop, download and data folders from the shell's known
// folders of the user on Windows; HOME plays no part there.
bool ensureHomeEnvironment()
{
    return false;
}
