#pragma once

#include <QPushButton>

// The welcome page's wide blue button with a white arrow at its right end.
class StartButton : public QPushButton
{
    Q_OBJECT
public:
    explicit StartButton(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};
