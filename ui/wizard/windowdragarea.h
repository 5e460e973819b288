#pragma once

#include <QPoint>
#include <QWidget>

// A strip that moves its frameless window while the left button drags it.
class WindowDragArea : public QWidget
{
    Q_OBJECT
public:
    explicit WindowDragArea(QWidget *parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QPoint m_offset;
    bool m_dragging = false;
};
