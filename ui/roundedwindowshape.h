#pragma once

#include <QObject>
#include <QPointer>
#include <QRegion>
#include <QSize>

class QWidget;

// Rounded windows and popups paint their shape on a transparent background.
// Where the desktop does not compose translucent windows (X11 without a
// compositing manager) those transparent corners would come out black, so
// there the window is cut to its rounded shape with a mask instead; with a
// compositor it keeps its smooth, antialiased edge. Checked again at every
// show and resize of the window, so a compositor started or stopped in
// between is followed.
class RoundedWindowShape : public QObject
{
public:
    // Watches window (a top-level) for as long as it lives.
    static RoundedWindowShape *install(QWidget *window, int radius);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    RoundedWindowShape(QWidget *window, int radius);
    void apply();

    QPointer<QWidget> m_window;
    int m_radius;
};

// The pixels of a size-sized rectangle with corners rounded by radius: every
// pixel whose centre lies inside the rounded outline.
QRegion roundedWindowRegion(const QSize &size, int radius);
