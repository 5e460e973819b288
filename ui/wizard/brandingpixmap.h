#pragma once

#include <QPixmap>
#include <QRectF>

class QPainter;

// The product's branding icon at its largest stored size, so that painting
// it scaled down stays sharp on high-density screens. Null when missing.
QPixmap brandingPixmap();

// Draws pixmap scaled to fit box keeping its aspect ratio, centred in it.
void drawPixmapFitted(QPainter *painter, const QRectF &box, const QPixmap &pixmap);
