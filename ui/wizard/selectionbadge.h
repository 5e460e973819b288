#pragma once

#include <QWidget>

// The blue check disc in the top-right corner of a selected device card.
class SelectionBadge : public QWidget
{
    Q_OBJECT
public:
    explicit SelectionBadge(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};
