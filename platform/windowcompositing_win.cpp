#include "platform/windowcompositing.h"

// Qt draws translucent top-level windows on Windows as layered windows, whose
// per-pixel alpha the system shows with or without desktop composition.
bool desktopComposesTranslucentWindows(const QString &)
{
    return true;
}
