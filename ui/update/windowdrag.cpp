/*
 * Drags a window by keeping the cursor at the offset from the frame's top-left corner that press()
 * stored.
 */
#include "ui/update/windowdrag.h"

#include <QMouseEvent>
#include <QWidget>

bool WindowDrag::press(QWidget *window, QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return false;
    dragging = true;
    dragOffset = event->globalPos() - window->frameGeometry().topLeft();
    event->accept();
    return true;
}

bool WindowDrag::move(QWidget *window, QMouseEvent *event)
{
    // The held button is checked too, so a drag whose release never arrived does not move the
    // window.
    if (!dragging || !(event->buttons() & Qt::LeftButton))
        return false;
    window->move(event->globalPos() - dragOffset);
    event->accept();
    return true;
}

bool WindowDrag::release(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return false;
    dragging = false;
    event->accept();
    return true;
}
