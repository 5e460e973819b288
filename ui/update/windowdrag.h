#pragma once

#include <QPoint>

class QMouseEvent;
class QWidget;

// Moving a frameless window with the left button held anywhere on its surface.
// Each handler returns true when it used the event.
struct WindowDrag
{
    QPoint dragOffset; // cursor position minus the window's top-left at the press
    bool dragging = false;

    bool press(QWidget *window, QMouseEvent *event);
    bool move(QWidget *window, QMouseEvent *event);
    bool release(QMouseEvent *event);
};
