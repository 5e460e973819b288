#pragma once

#include <QWidget>

// The update window's white body with 16 px rounded corners, drawn on the
// translucent frameless window.
class RoundedUpdateBackground : public QWidget
{
public:
    explicit RoundedUpdateBackground(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};
