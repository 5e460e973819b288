#include "platform/shortcutfile.h"

#include "platform/win32support_p.h"

// Shell links (.lnk through IShellLinkW) are not wired up in this build yet.
int writeShortcutFile(const QString &, const ShortcutFileFields &)
{
    return reportUnavailable("Writing shortcuts");
}
