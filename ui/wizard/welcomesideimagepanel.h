#pragma once

#include <QImage>
#include <QWidget>

class BrandLogoWidget;

// The welcome page's left half: the side picture covering the panel, a light
// band behind the brand logo at the top and a footer band with the version.
// The window's right panel continues at the right edge, so only the left
// corners are rounded.
class WelcomeSideImagePanel : public QWidget
{
    Q_OBJECT
public:
    explicit WelcomeSideImagePanel(QWidget *parent = nullptr,
                                   const QString &imagePath = QStringLiteral(":/wizard/welcome-side.svg"));

    bool hasPicture() const { return !m_picture.isNull(); }
    BrandLogoWidget *logo() const { return m_logo; }
    QString footerText() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage pictureFor(const QSize &pixels);

    QString m_imagePath;
    QImage m_picture;
    bool m_vector = false;
    QImage m_scaledCache;
    BrandLogoWidget *m_logo = nullptr;
};
