#pragma once

#include <QComboBox>

// A combo box whose current text is centred in its frame (the style would
// put it at the left).
class CenteredComboBox : public QComboBox
{
    Q_OBJECT
public:
    explicit CenteredComboBox(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};
