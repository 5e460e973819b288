/*
 * Paints a round 36-pixel icon by hand: kind 1 gets a pale disc with a branding pixmap, which the
 * constructor fetches once so that repaints only draw it, and other kinds get a green document
 * built from plain shapes.
 */
#include "ui/wizard/installcontenticon.h"

#include "ui/wizard/brandingpixmap.h"

#include <QPainter>

InstallContentIcon::InstallContentIcon(int kind, QWidget *parent)
    : QWidget(parent)
    , m_kind(kind)
{
    setFixedSize(36, 36);
    if (m_kind == 1) {
        setObjectName(QStringLiteral("productCoreSoftwareIcon"));
        m_brandingIcon = brandingPixmap();
    }
}

void InstallContentIcon::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setPen(Qt::NoPen);

    if (m_kind == 1) {
        painter.setBrush(QColor(237, 239, 255));
        painter.drawEllipse(QRectF(rect()));
        // Centres a 27-pixel box in the disc: (36 - 27) / 2 leaves 4.5 pixels on each side.
        drawPixmapFitted(&painter, QRectF((width() - 27) / 2.0, (height() - 27) / 2.0, 27, 27), m_brandingIcon);
        return;
    }

    const QColor circle(224, 250, 234);
    painter.setBrush(circle);
    painter.drawEllipse(QRectF(rect()));
    painter.setBrush(QColor(34, 190, 98));
    painter.drawRoundedRect(QRectF(9, 7, 19, 22), 2.5, 2.5);
    painter.setBrush(circle);
    // The sheet covers x 9 to 28 and y 7 to 29, so this triangle in the disc colour sits inside
    // its top right corner and reads as a fold.
    const QPointF corner[] = {QPointF(21, 7), QPointF(28, 14), QPointF(21, 14)};
    painter.drawPolygon(corner, 3);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Qt::white, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
    painter.drawLine(QPointF(14, 18), QPointF(23, 18));
    painter.drawLine(QPointF(14, 22), QPointF(23, 22));
    painter.drawLine(QPointF(14, 26), QPointF(20, 26));
}
