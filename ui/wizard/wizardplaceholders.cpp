/*
 * Paints or styles simple versions of the wizard's small widgets. The painted ones keep at most a
 * path, a kind or a state, and draw everything anew from it in paintEvent; the others just set a
 * style or a text. Several constructors fix the widget's size, and the numbers in the drawing code
 * are chosen to match it. createHelpButton returns a styled, translatable button that belongs to
 * its parent.
 */
#include "ui/wizard/wizardplaceholders.h"

#include "app/languageutilities.h"
#include "app/productprofile.h"
#include "ui/languagewidgets.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

BrandLogoWidget::BrandLogoWidget(QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(205, 54);
}

void BrandLogoWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x0d, 0x45, 0xc0));
    // The 40 x 40 square at y = 7 is centred in the height of 54, and the name starts at x = 50,
    // after a gap of 10.
    painter.drawRoundedRect(QRectF(0, 7, 40, 40), 10, 10);
    // Text is drawn with the pen, so the NoPen that kept the square free of an outline has to be
    // replaced first.
    painter.setPen(Qt::white);
    painter.setFont(uiFont(22, 75));
    painter.drawText(QRectF(0, 7, 40, 40), Qt::AlignCenter, QStringLiteral("T"));
    painter.setPen(QColor(0x11, 0x18, 0x27));
    painter.setFont(uiFont(19, 75));
    painter.drawText(QRectF(50, 0, width() - 50, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     ProductProfile::productDisplayName());
}

StartButton::StartButton(QWidget *parent)
    : QPushButton(parent)
{
    setFixedSize(400, 48);
    setStyleSheet(QStringLiteral("QPushButton { background: #0d3dbd; color: white; border: none; border-radius: 10px; }"
                                 "QPushButton:hover { background: #164bcf; }"
                                 "QPushButton:pressed { background: #0a329d; }"));
    setFont(uiFont(16, 63));
}

CenteredComboBox::CenteredComboBox(QWidget *parent)
    : QComboBox(parent)
{
    setStyleSheet(QStringLiteral("QComboBox { background: #f4f6fa; color: #11151b; border: 1px solid #d5dae3;"
                                 " border-radius: 6px; padding: 0 8px; }"));
}

WelcomeSideImagePanel::WelcomeSideImagePanel(QWidget *parent)
    : QWidget(parent)
{
    setFixedWidth(493);
}

void WelcomeSideImagePanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    const QRectF r = rect();
    const qreal radius = 16;
    clip.moveTo(r.right(), r.top());
    clip.lineTo(r.left() + radius, r.top());
    clip.quadTo(r.left(), r.top(), r.left(), r.top() + radius);
    clip.lineTo(r.left(), r.bottom() - radius);
    clip.quadTo(r.left(), r.bottom(), r.left() + radius, r.bottom());
    clip.lineTo(r.right(), r.bottom());
    clip.closeSubpath();
    // The clip only affects what is drawn after it, so it is set before the rendering.
    painter.setClipPath(clip);
    // Vector artwork, so it stays sharp at any scale factor.
    QSvgRenderer renderer(QStringLiteral(":/wizard/welcome-side.svg"));
    renderer.render(&painter, r);
}

MarqueeLabel::MarqueeLabel(QWidget *parent)
    : QLabel(parent)
{
}

// The tooltip carries the whole text, for when the label is too narrow to show it.
void MarqueeLabel::setMarqueeText(const QString &text)
{
    setToolTip(text);
    setText(text);
}

DeviceImageWidget::DeviceImageWidget(const QString &imagePath, QWidget *parent)
    : QWidget(parent)
    , m_imagePath(imagePath)
{
}

void DeviceImageWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QPixmap picture(m_imagePath);
    // An empty or unreadable path gives a null pixmap and so ends in the grey box.
    if (picture.isNull()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0xee, 0xf1, 0xf6));
        painter.drawRoundedRect(QRectF(rect()).adjusted(4, 4, -4, -4), 8, 8);
        return;
    }
    // Fits the whole picture in and centres it: 200 x 100 in an 80 x 80 widget becomes 80 x 40,
    // placed at (0, 20).
    const QSize size = picture.size().scaled(this->size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    painter.drawPixmap(target, picture);
}

InstallContentIcon::InstallContentIcon(int kind, QWidget *parent)
    : QWidget(parent)
    , m_kind(kind)
{
    setFixedSize(32, 32);
}

void InstallContentIcon::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xee, 0xf3, 0xff));
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
    painter.setPen(QColor(0x0d, 0x45, 0xc0));
    painter.setFont(uiFont(14, 75));
    // Kind 1 gives C; every other value gives R.
    painter.drawText(rect(), Qt::AlignCenter, m_kind == 1 ? QStringLiteral("C") : QStringLiteral("R"));
}

TaskStateIndicator::TaskStateIndicator(QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(24, 24);
}

// The value is stored as given and only limited when painting, so state() can return a number that
// has no colour of its own.
void TaskStateIndicator::setState(int state)
{
    if (state == m_state)
        return;
    m_state = state;
    update();
}

void TaskStateIndicator::paintEvent(QPaintEvent *)
{
    static const QColor colours[] = {QColor(0xc4, 0xc9, 0xd3), QColor(0x0d, 0x45, 0xc0), QColor(0xf5, 0x9e, 0x0b),
                                     QColor(0x12, 0xb7, 0x6a), QColor(0xdc, 0x26, 0x26)};
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The state is the index: 3 gives green, 7 is held to 4 and gives red, and -1 gives the grey
    // of 0. A further state needs both a new colour and a higher bound here.
    painter.setBrush(colours[qBound(0, m_state, 4)]);
    painter.drawEllipse(QRectF(4, 4, 16, 16));
}

QPushButton *createHelpButton(QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(QStringLiteral("helpButton"));
    button->setCursor(Qt::PointingHandCursor);
    button->setFixedHeight(36);
    button->setFont(uiFont(13, 63));
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: #172033; border: none;"
                                         " text-align: left; }"));
    // Key and default are used twice, for the text shown now and for the mark, and have to be the
    // same in both.
    const QString key = QStringLiteral("Widget_HelpFeedback");
    const QString text = QStringLiteral("帮助与反馈");
    button->setText(LanguageUtilities::instance()->text(key, text));
    markTranslatable(button, key, text);
    return button;
}
