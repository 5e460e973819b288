#pragma once

#include <QPixmap>
#include <QWidget>

// The product's icon followed by its display name, bold. A name too wide for
// the space left of the icon is drawn smaller, down to 11 px, then elided.
// Sized by its creator; 205 x 54 (the wizard sidebar's) until then.
class BrandLogoWidget : public QWidget
{
    Q_OBJECT
public:
    explicit BrandLogoWidget(QWidget *parent = nullptr);

    QString displayName() const { return m_displayName; }
    void setDisplayName(const QString &name);
    // The pixel size the name is drawn at for the current size.
    int namePixelSize() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int iconSide() const;
    QRectF textBox() const;

    QPixmap m_icon;
    QString m_displayName;
};
