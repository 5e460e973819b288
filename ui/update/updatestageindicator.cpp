/*
 * Paints a round mark: a ring, and inside it a drawing chosen by the stageState property. The
 * property is read afresh at each paint, and setting a dynamic property does not repaint a widget
 * by itself, so the code that changes it must also call update().
 */
#include "ui/update/updatestageindicator.h"

#include <QColor>
#include <QPainter>
#include <QPen>
#include <QVariant>

UpdateStageIndicator::UpdateStageIndicator(QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(28, 28);
    setAttribute(Qt::WA_TranslucentBackground);
    setProperty("stageState", 0);
}

void UpdateStageIndicator::paintEvent(QPaintEvent *)
{
    const int state = property("stageState").toInt();
    // States 1 and 2 keep this blue; a value outside 0 to 3 gives a blue ring with nothing inside.
    QColor colour(QStringLiteral("#174bd1"));
    if (state == 0)
        colour = QColor(QStringLiteral("#c7d0df"));
    else if (state == 3)
        colour = QColor(QStringLiteral("#c62828"));

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    // 2.5 + 23 + 2.5 fills the 28, leaving room for the 1.8 wide pen.
    painter.drawEllipse(QRectF(2.5, 2.5, 23, 23));

    switch (state) {
    case 1:
        painter.drawLine(QPointF(14, 8.2), QPointF(14, 14));
        painter.drawLine(QPointF(14, 14), QPointF(18, 16.3));
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(QRectF(12.8, 12.8, 2.4, 2.4));
        break;
    case 2:
        painter.drawLine(QPointF(8.2, 14), QPointF(12, 17.7));
        painter.drawLine(QPointF(12, 17.7), QPointF(20, 9.8));
        break;
    case 3:
        painter.drawLine(QPointF(9.3, 9.3), QPointF(18.7, 18.7));
        painter.drawLine(QPointF(18.7, 9.3), QPointF(9.3, 18.7));
        break;
    default:
        break;
    }
}
