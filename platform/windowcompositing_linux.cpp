#include "platform/windowcompositing.h"

#include <QByteArray>

#include <xcb/xcb.h>

#include <cstdlib>

bool desktopComposesTranslucentWindows(const QString &qtPlatform)
{
    // Wayland composes every surface; the offscreen and minimal plugins draw
    // into memory, where the alpha channel is kept.
    if (qtPlatform != QLatin1String("xcb"))
        return true;

    // A connection of our own to the display Qt uses: the plugin's own is
    // not reachable through public headers.
    int screen = 0;
    xcb_connection_t *connection = xcb_connect(nullptr, &screen);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection)
            xcb_disconnect(connection);
        return false;
    }
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
    bool owned = false;
    xcb_intern_atom_reply_t *atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, uint16_t(name.size()), name.constData()),
                              nullptr);
    if (atom && atom->atom != XCB_ATOM_NONE) {
        xcb_get_selection_owner_reply_t *owner =
            xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
        owned = owner && owner->owner != XCB_WINDOW_NONE;
        std::free(owner);
    }
    std::free(atom);
    xcb_disconnect(connection);
    return owned;
}
