#pragma once

#include <QLabel>
#include <QPixmap>

class QMovie;

// A device picture scaled into the label's size at the screen's pixel
// density. A ".gif" plays as a looping animation.
class DeviceImageWidget : public QLabel
{
    Q_OBJECT
public:
    explicit DeviceImageWidget(const QString &imagePath, QWidget *parent = nullptr);

    QString imagePath() const { return m_imagePath; }
    void setImagePath(const QString &path);
    bool isAnimated() const { return m_movie != nullptr; }
    QMovie *movie() const { return m_movie; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void load();
    void rescale();

    QString m_imagePath;
    QPixmap m_pixmap;
    QMovie *m_movie = nullptr;
    bool m_loaded = false;
};
