#pragma once

#include <QPushButton>

// A push button whose width is a minimum, not a limit: it grows when its
// (translated) text needs more room than the layout gave it, keeping the text
// clear of the border. Give it the designed width with setMinimumWidth().
class TextFitButton : public QPushButton
{
public:
    explicit TextFitButton(QWidget *parent = nullptr);
    explicit TextFitButton(const QString &text, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The room kept between the text and each side of the button.
    static constexpr int kTextPadding = 12;
};
