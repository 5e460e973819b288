#pragma once

#include <QWidget>

// The 28 x 28 round mark in front of a stage row. Its state is the dynamic
// property "stageState": 0 waiting, 1 in progress (clock), 2 completed (tick),
// 3 failed (cross).
class UpdateStageIndicator : public QWidget
{
public:
    explicit UpdateStageIndicator(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};
