#pragma once

#include <QFont>
#include <QString>
#include <QVariant>

class QLabel;
class QWidget;

// The widget side of localisation: marking widgets with translation keys,
// re-translating a window in place, and the user-interface font.

// The wizard's reaction to a language chosen in its combo box: store it and
// restart, or re-translate root in place when the restart fails.
void changeLanguage(const QString &code, QWidget *root);
void markTranslatable(QWidget *widget, const QString &key, const QString &defaultText,
                      const QString &role = QStringLiteral("text"));
// arg fills "%1"; a string list of up to four values fills "%1", "%2", ... in order.
void setTranslatedText(QLabel *label, const QString &key, const QString &defaultText,
                       const QVariant &arg = QVariant());
// text with its placeholders filled from arg as setTranslatedText does.
QString fillTranslationArg(const QString &text, const QVariant &arg);
void retranslateWidgets(QWidget *root);

QFont uiFont(int pixelSize, int weight);

// What joins the names of a list in the current language: "、" in Chinese
// and Japanese, a comma and a space elsewhere.
QString listSeparator();
