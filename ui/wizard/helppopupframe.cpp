/*
 * Paints a white, thin-bordered card on a see-through tooltip window, with one radius of 12 for
 * shape and outline.
 */
#include "ui/wizard/helppopupframe.h"

#include "ui/roundedwindowshape.h"

#include <QPainter>

HelpPopupFrame::HelpPopupFrame(QWidget *parent)
    : QFrame(parent, Qt::ToolTip | Qt::FramelessWindowHint)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    RoundedWindowShape::install(this, 12);
}

void HelpPopupFrame::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(QStringLiteral("#ffffff")));
    painter.setPen(QPen(QColor(QStringLiteral("#d4dae6")), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    // The half-pixel inset centres the 1-pixel pen on whole pixels, so no side of the border is
    // clipped.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}
