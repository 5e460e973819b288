#pragma once

#include <QString>
#include <QVariant>

class ElidedLabel;
class QBoxLayout;
class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

// The frame the device, confirmation and download pages share: sidebar with
// the step rows and help button, a main panel with its title bar, title,
// subtitle, body, status line and a bottom row of buttons.
struct WizardPageFrame
{
    QFrame *sidebar = nullptr;
    QFrame *mainPanel = nullptr;
    QVBoxLayout *body = nullptr;       // between the subtitle and the status line
    QLabel *title = nullptr;
    QLabel *status = nullptr;
    QHBoxLayout *buttons = nullptr;    // the bottom row, empty
    QLabel *stepNumbers[4] = {};
    QPushButton *minimiseButton = nullptr;
    QPushButton *closeButton = nullptr;
};

// prefix: "device", "confirm" or "progress" (object names); activeStep 1..4.
WizardPageFrame buildWizardPageFrame(QWidget *page, const QString &prefix, int activeStep,
                                     const QString &titleKey, const QString &title,
                                     const QString &subtitleKey, const QString &subtitle);

QLabel *createTranslatedLabel(QWidget *parent, const QString &key, const QString &defaultText, int pixelSize,
                              int weight, const QString &styleSheet, const QVariant &arg = QVariant());
QPushButton *createBottomButton(QWidget *parent, const QString &key, const QString &defaultText, bool primary,
                                int width, const QString &objectName = QString());
void setButtonText(QPushButton *button, const QString &key, const QString &defaultText);
// Gives a bottom button the primary (filled) or the secondary (outlined) look.
void setBottomButtonPrimary(QPushButton *button, bool primary);
// The status line of a page: two lines at most, the second one elided, and
// then the whole text in its tooltip.
ElidedLabel *createStatusLabel(QWidget *parent, const QString &objectName = QStringLiteral("statusLabel"));
// A status text with its translation key (a language change shows it anew
// the same way); an empty key shows the text as it is. arg fills "%1", or
// "%1", "%2", ... when it is a string list (up to four values).
void setStatusText(QLabel *status, const QString &key, const QString &defaultText, const QVariant &arg = QVariant());
// The whole text of a status line, also when it shows less.
QString statusFullText(const QLabel *status);
QWidget *createStepRow(QWidget *parent, int number, const QString &titleKey, const QString &title,
                       const QString &descriptionKey, const QString &description, bool active,
                       QLabel **numberLabel = nullptr);
void setStepActive(QLabel *numberLabel, bool active);
bool isStepActive(const QLabel *numberLabel);
