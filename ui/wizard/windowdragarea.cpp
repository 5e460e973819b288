/*
 * Moves the whole window by a strip inside it: a left press stores the cursor's offset from the
 * window's corner, and each move until the release puts the window back at that offset.
 */
#include "ui/wizard/windowdragarea.h"

#include <QMouseEvent>

WindowDragArea::WindowDragArea(QWidget *parent)
    : QWidget(parent)
{
    setCursor(Qt::ArrowCursor);
}

void WindowDragArea::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_offset = event->globalPos() - window()->frameGeometry().topLeft();
    m_dragging = true;
    event->accept();
}

void WindowDragArea::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragging || !(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    // With an offset of (100, 50), a cursor at (520, 310) puts the window at (420, 260).
    window()->move(event->globalPos() - m_offset);
    event->accept();
}

void WindowDragArea::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        m_dragging = false;
    QWidget::mouseReleaseEvent(event);
}
