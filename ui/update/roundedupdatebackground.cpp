/*
 * Fills the widget's whole area with an antialiased white rounded rectangle, leaving the corners
 * outside the curve unpainted.
 */
#include "ui/update/roundedupdatebackground.h"

#include <QPainter>

RoundedUpdateBackground::RoundedUpdateBackground(QWidget *parent)
    : QWidget(parent)
{
}

void RoundedUpdateBackground::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(rect(), 16, 16);
}
