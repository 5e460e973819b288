/*
 * Draws a 22-pixel badge, a blue disc with a white check mark on top.
 */
#include "ui/wizard/selectionbadge.h"

#include <QPainter>

SelectionBadge::SelectionBadge(QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(22, 22);
}

void SelectionBadge::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(13, 69, 192));
    // The inset of one pixel on each side leaves room for the smoothed edge, which the widget's
    // border would otherwise cut flat.
    painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));

    painter.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    const QPointF check[] = {QPointF(6, 11), QPointF(9.5, 14.5), QPointF(16, 7.5)};
    painter.drawPolyline(check, 3);
}
