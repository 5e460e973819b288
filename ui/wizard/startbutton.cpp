/*
 * Paints a push button completely by hand, from fill to label to arrow, while QPushButton still
 * supplies the clicks and the pressed state.
 */
#include "ui/wizard/startbutton.h"

#include "ui/languagewidgets.h"

#include <QPainter>

StartButton::StartButton(QWidget *parent)
    : QPushButton(parent)
{
    // Repaint on enter and leave for the hover colour.
    setAttribute(Qt::WA_Hover);
}

void StartButton::paintEvent(QPaintEvent *)
{
    QColor fill(42, 102, 244);
    // Pressed is tested first because the pointer is normally still over the button while it is
    // held down.
    if (isDown())
        fill = QColor(31, 82, 208);
    else if (underMouse())
        fill = QColor(52, 114, 252);

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), 8, 8);

    painter.setPen(Qt::white);
    painter.setFont(uiFont(16, 63));
    painter.drawText(rect(), Qt::AlignCenter, text());

    // The arrow hangs on the right edge: at width 400, ax is 371 and the shaft runs from 366 to
    // 376.
    const qreal ax = width() - 29;
    const qreal cy = height() / 2.0;
    painter.setPen(QPen(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawLine(QPointF(ax - 5, cy), QPointF(ax + 5, cy));
    painter.drawLine(QPointF(ax + 1, cy - 4), QPointF(ax + 5, cy));
    painter.drawLine(QPointF(ax + 1, cy + 4), QPointF(ax + 5, cy));
}
