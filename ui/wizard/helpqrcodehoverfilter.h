#pragma once

#include "ui/wizard/helppopupframe.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QLabel;
class QPushButton;
class QWidget;

struct HelpPopupTimings
{
    int hideDelayMs = 120;     // after leaving the button or the e-mail popup
    int copiedMarkMs = 900;    // the copy button shows its check mark this long
};

// Shows the support contacts above a help button while the mouse is on it:
// the two QR codes for Chinese-language users, the support e-mail address
// with a copy button for everyone else. The e-mail popup stays open while
// the cursor is inside it, so the address can be selected; the QR popup is
// only looked at and closes once the button is left.
class HelpQrCodeHoverFilter : public QObject
{
    Q_OBJECT
public:
    // widthLimit caps the QR popup's width; 0 or less means no cap.
    explicit HelpQrCodeHoverFilter(QPushButton *button, int widthLimit = -1);

    void setTimings(const HelpPopupTimings &timings);
    int widthLimit() const { return m_widthLimit; }

    // Created on the first hover that needs them; null before.
    HelpPopupFrame *qrPopup() const { return m_qrPopup; }
    HelpPopupFrame *emailPopup() const { return m_emailPopup; }
    QList<QLabel *> qrLabels() const { return m_qrLabels; }
    QPushButton *copyButton() const { return m_copyButton; }

    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showPopupForLanguage();
    void showQrPopup();
    void showEmailPopup();
    void buildQrPopup();
    void buildEmailPopup();
    void copyAddress();
    void hideUnlessHovered();

    QPushButton *m_button = nullptr;
    int m_widthLimit = -1;
    HelpPopupTimings m_timings;
    QPointer<HelpPopupFrame> m_qrPopup;
    QPointer<HelpPopupFrame> m_emailPopup;
    QList<QLabel *> m_qrLabels;
    QPushButton *m_copyButton = nullptr;
    QTimer m_hideTimer;
    QTimer m_copiedTimer;
};

// Places popup 8 px above button, centred on it, but kept 8 px inside the
// button's parent on both sides (the left side wins when it cannot be both);
// then shows and raises it.
void positionHelpPopup(QWidget *popup, QWidget *button);
