/*
 * Paints the welcome page's left panel in one pass: the picture, two light bands, then the footer
 * text, all inside a clip that rounds the left corners. The constructor reads the picture once and
 * notes whether it is vector artwork. Each paint works out the covering size, and pictureFor gives
 * either the picture as read or an SVG rendering cached for that size in device pixels. The logo
 * is a child widget, so it appears above what is painted here.
 */
#include "ui/wizard/welcomesideimagepanel.h"

#include "app/productprofile.h"
#include "ui/languagewidgets.h"
#include "ui/wizard/brandlogowidget.h"

#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

const int kPanelWidth = 493;
const qreal kCornerRadius = 16;
const int kFooterHeight = 45;

} // namespace

WelcomeSideImagePanel::WelcomeSideImagePanel(QWidget *parent, const QString &imagePath)
    : QWidget(parent)
    , m_imagePath(imagePath)
{
    setObjectName(QStringLiteral("leftPanel"));
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedWidth(kPanelWidth);

    if (!imagePath.isEmpty()) {
        QImageReader reader(imagePath);
        // Vector artwork is rendered again at the size it is shown, so it stays sharp.
        m_vector = reader.format() == "svg" || reader.format() == "svgz";
        m_picture = reader.read();
    }

    m_logo = new BrandLogoWidget(this);
    m_logo->setFixedSize(270, 68);
    m_logo->move(31, 9);
}

QString WelcomeSideImagePanel::footerText() const
{
    return QStringLiteral("%1  ·  %2").arg(ProductProfile::productDisplayName(), ProductProfile::downloaderVersion());
}

QImage WelcomeSideImagePanel::pictureFor(const QSize &pixels)
{
    if (!m_vector)
        return m_picture;
    // The cache holds one size. Once filled, it is rendered again only when the panel's size or
    // the screen's scale factor changes. A failed rendering leaves it null, and m_picture is shown
    // instead.
    if (m_scaledCache.size() != pixels) {
        QImageReader reader(m_imagePath);
        reader.setScaledSize(pixels);
        m_scaledCache = reader.read();
    }
    return m_scaledCache.isNull() ? m_picture : m_scaledCache;
}

void WelcomeSideImagePanel::paintEvent(QPaintEvent *)
{
    // Without a picture nothing is painted, neither the bands nor the footer text.
    if (m_picture.isNull())
        return;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);

    const QRectF r = rect();
    QPainterPath clip;
    clip.moveTo(r.right(), r.top());
    clip.lineTo(r.left() + kCornerRadius, r.top());
    clip.quadTo(r.topLeft(), QPointF(r.left(), r.top() + kCornerRadius));
    clip.lineTo(r.left(), r.bottom() - kCornerRadius);
    clip.quadTo(QPointF(r.left(), r.bottom()), QPointF(r.left() + kCornerRadius, r.bottom()));
    clip.lineTo(r.right(), r.bottom());
    clip.closeSubpath();
    painter.setClipPath(clip);

    // Cover the whole panel; the picture may overflow on one axis.
    const QSize covered = m_picture.size().scaled(size(), Qt::KeepAspectRatioByExpanding);
    // A 400 x 400 picture in a 493 x 600 panel gives covered = 600 x 600 and x = (493 - 600) / 2 =
    // -53.5, so both sides are cut equally.
    const QRectF target((width() - covered.width()) / 2.0, (height() - covered.height()) / 2.0, covered.width(),
                        covered.height());
    const qreal ratio = devicePixelRatioF();
    const QImage picture = pictureFor((QSizeF(covered) * ratio).toSize());
    painter.drawImage(target, picture);

    QLinearGradient top(0, 0, width(), 0);
    top.setColorAt(0, QColor(244, 245, 252));
    top.setColorAt(1, QColor(226, 232, 251));
    // The logo ends at x = 31 + 270 = 301 and y = 9 + 68 = 77, inside this band.
    painter.fillRect(QRectF(0, 0, 330, 88), top);

    const QRectF footer(0, height() - kFooterHeight, width(), kFooterHeight);
    QLinearGradient bottom(0, 0, width(), 0);
    bottom.setColorAt(0, QColor(238, 242, 251));
    bottom.setColorAt(1, QColor(218, 225, 251));
    painter.fillRect(footer, bottom);

    painter.setPen(QColor(108, 121, 157));
    painter.setFont(uiFont(8, 50));
    painter.drawText(footer.adjusted(18, 0, -18, 0), Qt::AlignCenter, footerText());
}
