/*
 * Cuts a top-level window to a rounded mask where the desktop does not compose translucent
 * windows, and removes the mask where it does. The object filters the window's show and resize
 * events, and apply decides anew on each. It is the window's child, so install's caller has
 * nothing to delete.
 */
#include "ui/roundedwindowshape.h"

#include "platform/windowcompositing.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

#include <algorithm>
#include <cmath>

RoundedWindowShape *RoundedWindowShape::install(QWidget *window, int radius)
{
    return new RoundedWindowShape(window, radius);
}

RoundedWindowShape::RoundedWindowShape(QWidget *window, int radius)
    : QObject(window)
    , m_window(window)
    , m_radius(radius)
{
    // An already visible window may get no further show event, hence the direct apply after this.
    window->installEventFilter(this);
    if (window->isVisible())
        apply();
}

bool RoundedWindowShape::eventFilter(QObject *watched, QEvent *event)
{
    // The show event comes before the window is mapped, so a mask set here is
    // in place for the first frame.
    if (watched == m_window && (event->type() == QEvent::Show || event->type() == QEvent::Resize))
        apply();
    return QObject::eventFilter(watched, event);
}

void RoundedWindowShape::apply()
{
    if (!m_window || !m_window->isWindow())
        return;
    if (desktopComposesTranslucentWindows(QGuiApplication::platformName())) {
        if (!m_window->mask().isEmpty())
            m_window->clearMask();
        return;
    }
    const QRegion shape = roundedWindowRegion(m_window->size(), m_radius);
    if (m_window->mask() != shape)
        m_window->setMask(shape);
}

QRegion roundedWindowRegion(const QSize &size, int radius)
{
    const int width = size.width();
    const int height = size.height();
    if (width <= 0 || height <= 0)
        return QRegion();
    // Half the shorter side is the limit, or the corners would overlap.
    const int r = std::max(0, std::min(radius, std::min(width, height) / 2));
    QRegion region(0, r, width, height - 2 * r);
    for (int row = 0; row < r; ++row) {
        // Left edge of the outline at this row's pixel centres.
        const double dy = r - (row + 0.5);
        const double edge = r - std::sqrt(double(r) * r - dy * dy);
        // First pixel whose centre is inside: with r = 16 in row 0, dy is 15.5, edge about 12.03
        // and inset 12, since 12.5 lies beyond the edge.
        const int inset = int(std::ceil(edge - 0.5));
        if (inset * 2 >= width)
            continue;
        region += QRect(inset, row, width - 2 * inset, 1);
        region += QRect(inset, height - 1 - row, width - 2 * inset, 1);
    }
    return region;
}
