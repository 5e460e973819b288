#pragma once

#include <QFrame>

// The white rounded card the help popups are drawn in: a frameless tooltip
// window that never takes the focus from the wizard.
class HelpPopupFrame : public QFrame
{
    Q_OBJECT
public:
    explicit HelpPopupFrame(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};
