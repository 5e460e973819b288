/*
 * Draws a 12-pixel padlock from a half-ring outline and a filled rounded body below it.
 */
#include "ui/wizard/lockmark.h"

#include <QPainter>

LockMark::LockMark(QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(12, 12);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void LockMark::paintEvent(QPaintEvent *)
{
    const QColor blue(13, 69, 192);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(blue, 1.4, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.setBrush(Qt::NoBrush);
    // QPainter counts angles in sixteenths of a degree, hence the 16; from 0 the sweep runs
    // counter-clockwise over the top.
    painter.drawArc(QRectF(3, 0.6, 6, 6.4), 0, 180 * 16);

    painter.setPen(Qt::NoPen);
    painter.setBrush(blue);
    painter.drawRoundedRect(QRectF(1.6, 5.2, 8.8, 6.2), 1.4, 1.4);
}
