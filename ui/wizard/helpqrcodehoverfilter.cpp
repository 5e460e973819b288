/*
 * Watches a help button and, from the current language, opens either a popup of two QR pictures or
 * one with the support e-mail address. An Enter event on the button shows a popup at once, while
 * leaving only starts a single-shot timer whose handler checks the cursor again before hiding.
 * Each popup is built on first use and then reused, and showing one hides the other. Both are
 * placed by positionHelpPopup after their contents have been sized.
 */
#include "ui/wizard/helpqrcodehoverfilter.h"

#include "app/languageutilities.h"
#include "app/productprofile.h"
#include "ui/languagewidgets.h"
#include "ui/wizard/helppopupframe.h"

#include <QClipboard>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

const char kQrImagePathProperty[] = "qrImagePath";
const QString kCopyMark = QStringLiteral("⧉");
const QString kCopiedMark = QStringLiteral("✓");

// A null or hidden widget counts as not hovered, so a popup that was never built can be passed in.
bool cursorInside(const QWidget *widget)
{
    return widget && widget->isVisible() && widget->rect().contains(widget->mapFromGlobal(QCursor::pos()));
}

} // namespace

HelpQrCodeHoverFilter::HelpQrCodeHoverFilter(QPushButton *button, int widthLimit)
    : QObject(button)
    , m_button(button)
    , m_widthLimit(widthLimit)
{
    m_hideTimer.setSingleShot(true);
    m_hideTimer.setInterval(m_timings.hideDelayMs);
    connect(&m_hideTimer, &QTimer::timeout, this, &HelpQrCodeHoverFilter::hideUnlessHovered);
    m_copiedTimer.setSingleShot(true);
    m_copiedTimer.setInterval(m_timings.copiedMarkMs);
    connect(&m_copiedTimer, &QTimer::timeout, this, [this] {
        if (m_copyButton)
            m_copyButton->setText(kCopyMark);
    });
}

void HelpQrCodeHoverFilter::setTimings(const HelpPopupTimings &timings)
{
    // The timers hold their own intervals and do not read m_timings again, so both are updated
    // here.
    m_timings = timings;
    m_hideTimer.setInterval(timings.hideDelayMs);
    m_copiedTimer.setInterval(timings.copiedMarkMs);
}

bool HelpQrCodeHoverFilter::eventFilter(QObject *watched, QEvent *event)
{
    const bool onButton = watched == m_button;
    const bool onEmailPopup = m_emailPopup && watched == m_emailPopup;
    // Hide counts as leaving too, since the button can vanish under a resting cursor. The delay
    // gives the cursor time to cross the 8-pixel gap between button and popup.
    if (onButton && event->type() == QEvent::Enter)
        showPopupForLanguage();
    else if ((onButton || onEmailPopup) && (event->type() == QEvent::Leave || event->type() == QEvent::Hide))
        m_hideTimer.start();
    return QObject::eventFilter(watched, event);
}

void HelpQrCodeHoverFilter::showPopupForLanguage()
{
    // Read on every hover, so a language change picks the other popup the next time the button is
    // entered.
    const QString language = LanguageUtilities::instance()->currentLanguage();
    if (language == QLatin1String("zh_CN") || language == QLatin1String("zh_HK"))
        showQrPopup();
    else
        showEmailPopup();
}

void HelpQrCodeHoverFilter::hideUnlessHovered()
{
    // Moving from the button into the e-mail popup, or back, fires a Leave as well; this test
    // keeps the popup open then. The next Leave starts the timer again.
    if (cursorInside(m_button) || cursorInside(m_emailPopup))
        return;
    if (m_qrPopup)
        m_qrPopup->hide();
    if (m_emailPopup)
        m_emailPopup->hide();
}

void HelpQrCodeHoverFilter::buildQrPopup()
{
    // Owned by the button's window, not by this filter; the QPointer turns null if the window
    // deletes it.
    m_qrPopup = new HelpPopupFrame(m_button->window());
    m_qrPopup->setObjectName(QStringLiteral("helpQrPopup"));
    auto *layout = new QHBoxLayout(m_qrPopup);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(10);
    const QString pictures[] = {QStringLiteral(":/help/QQ.png"), QStringLiteral(":/help/VX.png")};
    for (const QString &picture : pictures) {
        auto *label = new QLabel(m_qrPopup);
        label->setStyleSheet(QStringLiteral("QLabel { border: none; background: transparent; }"));
        label->setAlignment(Qt::AlignCenter);
        // Remembers the source path so that showQrPopup can scale from the original picture each
        // time, not from an already shrunken copy.
        label->setProperty(kQrImagePathProperty, picture);
        layout->addWidget(label);
        m_qrLabels.append(label);
    }
}

void HelpQrCodeHoverFilter::showQrPopup()
{
    // A hide still pending from the last Leave would close the popup that is about to be shown.
    m_hideTimer.stop();
    if (m_emailPopup)
        m_emailPopup->hide();
    if (!m_qrPopup)
        buildQrPopup();

    // The sidebar may have been resized since the last time: size everything again.
    const QWidget *parent = m_button->parentWidget();
    // Leaves 8 pixels on each side of the parent, with 80 as the least width before the cap is
    // applied.
    int width = qMax(80, (parent ? parent->width() : 0) - 16);
    if (m_widthLimit > 0)
        width = qMin(width, m_widthLimit);
    // The 30 is the two outer margins and the gap, 10 each. A parent 220 wide gives a popup of 204
    // and pictures of 87, and 87 + 87 + 30 is 204 again.
    int side = (width - 30) / 2;
    if (side < 25)
        side = 24;
    m_qrPopup->setFixedWidth(width);
    const qreal ratio = m_qrPopup->devicePixelRatioF();
    for (QLabel *label : qAsConst(m_qrLabels)) {
        label->setFixedSize(side, side);
        QPixmap picture(label->property(kQrImagePathProperty).toString());
        if (!picture.isNull()) {
            // Scales to physical pixels to stay sharp on dense screens: at a ratio of 2, a side of
            // 87 gets a 174-pixel picture that still takes up 87.
            picture = picture.scaled(QSize(side, side) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            picture.setDevicePixelRatio(ratio);
        }
        label->setPixmap(picture);
    }
    positionHelpPopup(m_qrPopup, m_button);
}

void HelpQrCodeHoverFilter::buildEmailPopup()
{
    m_emailPopup = new HelpPopupFrame(m_button->window());
    m_emailPopup->setObjectName(QStringLiteral("helpEmailPopup"));
    // 190 pixels, or wider when the address needs it, so it never runs into the border.
    const QFont addressFont = uiFont(13, 50);
    const int addressWidth = QFontMetrics(addressFont).horizontalAdvance(ProductProfile::supportEmail());
    // The 2 * 10 matches the address label's side margins and the 2 * 8 is spare room. An address
    // of 170 pixels gives 206, one of 150 stays at 190.
    m_emailPopup->setFixedWidth(qMax(190, addressWidth + 2 * 10 + 2 * 8));
    m_emailPopup->setStyleSheet(QStringLiteral(
        "QLabel { color: #20242b; border: none; background: transparent; }"
        "QPushButton { color: #20242b; border: none; background: transparent; border-radius: 4px; padding: 0; }"
        "QPushButton:hover { background: #edf4ff; color: #0d45c0; }"));
    auto *layout = new QVBoxLayout(m_emailPopup);
    layout->setContentsMargins(0, 0, 0, 8);
    layout->setSpacing(0);

    auto *header = new QWidget(m_emailPopup);
    header->setFixedHeight(31);
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(10, 0, 6, 0);
    headerLayout->setSpacing(4);
    auto *caption = new QLabel(QStringLiteral("Email"), header);
    caption->setFont(uiFont(15, 63));
    headerLayout->addWidget(caption);
    headerLayout->addStretch(1);
    m_copyButton = new QPushButton(kCopyMark, header);
    m_copyButton->setObjectName(QStringLiteral("helpCopyEmailButton"));
    m_copyButton->setFixedSize(25, 25);
    m_copyButton->setCursor(Qt::PointingHandCursor);
    m_copyButton->setFont(uiFont(16, 63));
    m_copyButton->setToolTip(QStringLiteral("Copy email"));
    headerLayout->addWidget(m_copyButton);
    layout->addWidget(header);

    auto *divider = new QWidget(m_emailPopup);
    divider->setFixedHeight(1);
    divider->setAttribute(Qt::WA_StyledBackground);
    divider->setStyleSheet(QStringLiteral("background: #d4dae6; border: none;"));
    layout->addWidget(divider);

    auto *address = new QLabel(ProductProfile::supportEmail(), m_emailPopup);
    address->setObjectName(QStringLiteral("helpEmailAddress"));
    address->setFont(addressFont);
    address->setContentsMargins(10, 8, 10, 0);
    address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(address);

    connect(m_copyButton, &QPushButton::clicked, this, &HelpQrCodeHoverFilter::copyAddress);
    // Leaving the popup closes it the same way leaving the button does.
    m_emailPopup->installEventFilter(this);
}

void HelpQrCodeHoverFilter::showEmailPopup()
{
    m_hideTimer.stop();
    if (m_qrPopup)
        m_qrPopup->hide();
    if (!m_emailPopup)
        buildEmailPopup();
    positionHelpPopup(m_emailPopup, m_button);
}

void HelpQrCodeHoverFilter::copyAddress()
{
    QGuiApplication::clipboard()->setText(ProductProfile::supportEmail());
    m_copyButton->setText(kCopiedMark);
    // Starting a running timer restarts it, so after several clicks the check mark lasts its full
    // time from the last one.
    m_copiedTimer.start();
}

void positionHelpPopup(QWidget *popup, QWidget *button)
{
    // Position depends on the popup's width and height, which must be settled before it is first
    // shown.
    popup->adjustSize();
    int x = button->mapToGlobal(QPoint(button->width() / 2, 0)).x() - popup->width() / 2;
    if (const QWidget *parent = button->parentWidget()) {
        const int left = parent->mapToGlobal(QPoint(0, 0)).x();
        const int right = left + parent->width();
        // With the parent at 100 and 220 wide, a 204-wide popup centred at 209 would start at 107.
        // The right limit of 108 allows that, then the left limit lifts it to 108.
        x = qMax(left + 8, qMin(x, right - popup->width() - 8));
    }
    const int y = button->mapToGlobal(QPoint(0, 0)).y() - popup->height() - 8;
    popup->move(x, y);
    popup->show();
    popup->raise();
}
