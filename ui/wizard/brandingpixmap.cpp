/*
 * Loads the branding icon at its largest available size and draws pixmaps centred in a box without
 * distortion.
 */
#include "ui/wizard/brandingpixmap.h"

#include "app/productprofile.h"

#include <QIcon>
#include <QPainter>

QPixmap brandingPixmap()
{
    const QIcon icon(ProductProfile::brandingIcon());
    QSize largest;
    const QList<QSize> sizes = icon.availableSizes();
    for (const QSize &size : sizes) {
        if (size.width() * size.height() > largest.width() * largest.height())
            largest = size;
    }
    // An icon without sizes leaves largest at its invalid default, which counts as empty.
    if (largest.isEmpty())
        return QPixmap();
    return icon.pixmap(largest);
}

void drawPixmapFitted(QPainter *painter, const QRectF &box, const QPixmap &pixmap)
{
    if (pixmap.isNull() || box.isEmpty())
        return;
    // Only the ratio survives the scaling: 256 x 128 in a 50 x 50 box becomes 50 x 25, with 12.5
    // free above and below.
    QSizeF size = QSizeF(pixmap.size()) / pixmap.devicePixelRatioF();
    size.scale(box.size(), Qt::KeepAspectRatio);
    const QRectF target(box.center().x() - size.width() / 2, box.center().y() - size.height() / 2, size.width(),
                        size.height());
    painter->drawPixmap(target, pixmap, QRectF(pixmap.rect()));
}
