#pragma once

#include <QString>

// Whether the desktop shows translucent top-level windows through their alpha
// channel. On X11 that takes a compositing manager, the owner of the
// _NET_WM_CM_S<screen> selection; without one the transparent pixels of a
// window come out black. qtPlatform is the name of the GUI's platform plugin
// ("xcb", "wayland", "windows", "offscreen", ...). False when it cannot be
// told, so a caller falls back to what looks right either way.
bool desktopComposesTranslucentWindows(const QString &qtPlatform);
