#pragma once

#include <QWidget>

// The small padlock inside a device card's "connected" pill. It lets clicks
// through to the card.
class LockMark : public QWidget
{
    Q_OBJECT
public:
    explicit LockMark(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};
