#pragma once

#include <QComboBox>

// A combo box whose current text is centred in its frame (the style would
// put it at the left), and whose list opens as a rounded white panel below
// it in the program's font and colours instead of the platform's menu.
class CenteredComboBox : public QComboBox
{
    Q_OBJECT
public:
    explicit CenteredComboBox(QWidget *parent = nullptr);

    // The style-sheet rule that makes the list open below the box; the
    // owner adds it to the box's own style sheet.
    static QString listPopupRule();

    void showPopup() override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *popupPanel() const;
};
