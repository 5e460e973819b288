/*
 * Builds the rounded help button, sized at least 165 by 38 pixels, and attaches the hover filter
 * that opens the contact popups above it.
 */
#include "ui/wizard/helpbutton.h"

#include "app/languageutilities.h"
#include "ui/languagewidgets.h"
#include "ui/textfitbutton.h"
#include "ui/wizard/helpqrcodehoverfilter.h"

#include <QPushButton>

QPushButton *createHelpButton(QWidget *parent)
{
    const QString key = QStringLiteral("Widget_HelpFeedback");
    const QString defaultText = QStringLiteral("帮助与反馈");
    auto *button = new TextFitButton(LanguageUtilities::instance()->text(key, defaultText), parent);
    button->setObjectName(QStringLiteral("helpButton"));
    markTranslatable(button, key, defaultText);
    button->setMinimumWidth(165);
    button->setFixedHeight(38);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(uiFont(13, 63));
    button->setStyleSheet(QStringLiteral("QPushButton { background: white; color: #111827; border: none; "
                                         "border-radius: 19px; }QPushButton:hover { background: #eef2f8; }"));
    // The filter makes itself a child of the button and is deleted with it. The -1 leaves the QR
    // popup's width uncapped.
    button->installEventFilter(new HelpQrCodeHoverFilter(button, -1));
    return button;
}
