#pragma once

#include <QMessageBox>

class QPushButton;

// The program's message box: the user-interface font, buttons that fit their
// translated texts, and never wider than the window it belongs to, centred on
// that window.
class WindowMessageBox : public QMessageBox
{
public:
    WindowMessageBox(Icon icon, const QString &title, const QString &text, QWidget *owner);

    // A button with the program's look, added in the given role.
    QPushButton *addTextButton(const QString &text, ButtonRole role);

protected:
    void showEvent(QShowEvent *event) override;
    bool event(QEvent *event) override;

private:
    void fitToWindow();

    QWidget *m_owner = nullptr;
};
