#pragma once

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QString>
#include <QWidget>

// Renders widget the way the screen would at the application's pixel
// density (1 normally, 2 when the test runs with QT_SCALE_FACTOR=2).
inline QImage renderWidget(QWidget *widget)
{
    const qreal ratio = qApp->devicePixelRatio();
    QImage image((QSizeF(widget->size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

struct ImageDifference
{
    int differing = 0;  // pixels whose colour differs by more than the tolerance
    int allowed = 0;
    QString detail;
    bool matches() const { return detail.isEmpty() && differing <= allowed; }
};

// Tolerant of antialiasing noise (a few edge pixels a little off), not of a
// shape moved by a pixel or drawn in another colour: those change many
// pixels by a lot.
inline ImageDifference compareImages(const QImage &actualImage, const QImage &referenceImage)
{
    ImageDifference result;
    const QImage actual = actualImage.convertToFormat(QImage::Format_ARGB32);
    const QImage reference = referenceImage.convertToFormat(QImage::Format_ARGB32);
    if (actual.size() != reference.size()) {
        result.detail = QStringLiteral("size %1x%2, reference %3x%4")
                            .arg(actual.width()).arg(actual.height()).arg(reference.width()).arg(reference.height());
        return result;
    }
    const int tolerance = 24;
    for (int y = 0; y < actual.height(); ++y) {
        const QRgb *a = reinterpret_cast<const QRgb *>(actual.constScanLine(y));
        const QRgb *r = reinterpret_cast<const QRgb *>(reference.constScanLine(y));
        for (int x = 0; x < actual.width(); ++x) {
            const int d = qMax(qMax(qAbs(qRed(a[x]) - qRed(r[x])), qAbs(qGreen(a[x]) - qGreen(r[x]))),
                               qMax(qAbs(qBlue(a[x]) - qBlue(r[x])), qAbs(qAlpha(a[x]) - qAlpha(r[x]))));
            if (d > tolerance)
                ++result.differing;
        }
    }
    result.allowed = qMax(4, actual.width() * actual.height() / 5000);
    return result;
}

inline QString referenceImagePath(const QString &name)
{
    return QStringLiteral(LOOM_SOURCE_DIR "/tests/data/painted/%1@%2x.png")
        .arg(name)
        .arg(qRound(qApp->devicePixelRatio()));
}
