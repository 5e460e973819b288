/*
 * Shows one picture or GIF fitted into a label. Setting a path drops the old source and loads the
 * new one as soon as the label has a size; later resizes scale again from the kept source, so
 * shrinking and growing loses no detail.
 */
#include "ui/wizard/deviceimagewidget.h"

#include <QMovie>

DeviceImageWidget::DeviceImageWidget(const QString &imagePath, QWidget *parent)
    : QLabel(parent)
{
    setAlignment(Qt::AlignCenter);
    setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet(QStringLiteral("background: transparent;"));
    setImagePath(imagePath);
}

void DeviceImageWidget::setImagePath(const QString &path)
{
    if (m_movie) {
        m_movie->stop();
        delete m_movie;
        m_movie = nullptr;
    }
    clear();
    m_pixmap = QPixmap();
    m_imagePath = path;
    m_loaded = false;
    load();
}

void DeviceImageWidget::load()
{
    if (m_imagePath.isEmpty() || size().isEmpty())
        return;
    // Set before decoding, so a file that fails to load is not read again on every resize. The
    // early return above leaves it false, and resizeEvent() tries again.
    m_loaded = true;
    if (m_imagePath.endsWith(QLatin1String(".gif"), Qt::CaseInsensitive)) {
        auto *movie = new QMovie(m_imagePath, QByteArray(), this);
        movie->setCacheMode(QMovie::CacheAll);
        if (movie->isValid()) {
            m_movie = movie;
            connect(m_movie, &QMovie::frameChanged, this, &DeviceImageWidget::rescale);
            m_movie->jumpToFrame(0);
            rescale();
            m_movie->start();
            return;
        }
        delete movie;
    }
    m_pixmap.load(m_imagePath);
    rescale();
}

void DeviceImageWidget::rescale()
{
    if (size().isEmpty())
        return;
    const QPixmap frame = m_movie ? m_movie->currentPixmap() : m_pixmap;
    if (frame.isNull()) {
        clear();
        return;
    }
    const qreal ratio = devicePixelRatioF();
    // A 100 x 80 label at ratio 1.5 bounds the picture at 150 x 120 pixels, which the ratio set
    // below shows within 100 x 80 again.
    const QSize pixels(qRound(width() * ratio), qRound(height() * ratio));
    QPixmap scaled = frame.scaled(pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(ratio);
    setPixmap(scaled);
}

void DeviceImageWidget::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    // A widget created without a size loads its picture once it has one.
    if (!m_loaded)
        load();
    else
        rescale();
}
