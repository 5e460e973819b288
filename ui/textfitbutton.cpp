/*
 * Works out a button's width from its text, padding and icon, and uses the fixed size policy so
 * that layouts keep to that hint.
 */
#include "ui/textfitbutton.h"

#include <QFontMetrics>

TextFitButton::TextFitButton(QWidget *parent) : TextFitButton(QString(), parent) {}

TextFitButton::TextFitButton(const QString &text, QWidget *parent) : QPushButton(text, parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize TextFitButton::sizeHint() const
{
    const QSize base = QPushButton::sizeHint();
    // A text 100 pixels wide needs 100 + 2 * 12 = 124.
    int needed = fontMetrics().horizontalAdvance(text()) + 2 * kTextPadding;
    if (!icon().isNull())
        needed += iconSize().width() + 4;
    return QSize(qMax(base.width(), needed), base.height()).expandedTo(minimumSize());
}

QSize TextFitButton::minimumSizeHint() const
{
    return sizeHint();
}
