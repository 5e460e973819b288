/*
 * Draws an icon and a name side by side, working out the layout from the widget's current size at
 * each paint. The icon's side fixes where the text box starts, the text box limits the font size,
 * and the name is elided only if the smallest size is still too wide.
 */
#include "ui/wizard/brandlogowidget.h"

#include "app/productprofile.h"
#include "ui/languagewidgets.h"
#include "ui/wizard/brandingpixmap.h"

#include <QFontMetricsF>
#include <QPainter>

namespace {

const int kNameWeight = 75;

} // namespace

BrandLogoWidget::BrandLogoWidget(QWidget *parent)
    : QWidget(parent)
    , m_icon(brandingPixmap())
    , m_displayName(ProductProfile::productDisplayName())
{
    setObjectName(QStringLiteral("productBrandWidget"));
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(205, 54);
}

void BrandLogoWidget::setDisplayName(const QString &name)
{
    if (name == m_displayName)
        return;
    m_displayName = name;
    update();
}

int BrandLogoWidget::iconSide() const
{
    // Height 54 gives 50, height 34 gives 32, and height 20 gives 20, so the icon never exceeds
    // the widget's height.
    return qMin(height(), qMax(32, height() - 4));
}

QRectF BrandLogoWidget::textBox() const
{
    const int left = iconSide() + 8;
    return QRectF(left, 0, qMax(0, width() - left), height());
}

int BrandLogoWidget::namePixelSize() const
{
    // Height 54 starts at 27; heights below 38 start at 18, and tall widgets stop at 28.
    int size = height() / 2 < 19 ? 18 : qMin(28, height() / 2);
    const qreal available = textBox().width();
    // A name too wide at 12 is reduced once more, so the loop ends at 11 at the lowest.
    while (size >= 12 && QFontMetricsF(uiFont(size, kNameWeight)).horizontalAdvance(m_displayName) > available)
        --size;
    return size;
}

void BrandLogoWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);

    const int side = iconSide();
    drawPixmapFitted(&painter, QRectF(0, (height() - side) / 2.0, side, side), m_icon);

    const QRectF box = textBox();
    const QFont font = uiFont(namePixelSize(), kNameWeight);
    painter.setFont(font);
    painter.setPen(QColor(9, 12, 18));
    const QString shown = QFontMetricsF(font).elidedText(m_displayName, Qt::ElideRight, box.width());
    painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, shown);
}
