/*
 * Draws one line of text and scrolls it when it is wider than the label. Text, size and font
 * changes lead to updateTimer(), which runs the timer only while fits() is false; each tick then
 * moves m_offset, and painting places two copies of the text from it.
 */
#include "ui/wizard/marqueelabel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>

MarqueeLabel::MarqueeLabel(QWidget *parent)
    : QWidget(parent)
{
    m_timer.setInterval(m_timings.tickMs);
    connect(&m_timer, &QTimer::timeout, this, &MarqueeLabel::tick);
}

void MarqueeLabel::setAlignment(Qt::Alignment alignment)
{
    if (alignment == m_alignment)
        return;
    m_alignment = alignment;
    update();
}

void MarqueeLabel::setTimings(const MarqueeLabelTimings &timings)
{
    m_timings = timings;
    m_timer.setInterval(m_timings.tickMs);
}

int MarqueeLabel::textWidth() const
{
    return QFontMetrics(font()).horizontalAdvance(m_text);
}

QSize MarqueeLabel::sizeHint() const
{
    const QMargins margins = contentsMargins();
    return QSize(textWidth() + margins.left() + margins.right(),
                 QFontMetrics(font()).height() + margins.top() + margins.bottom());
}

QSize MarqueeLabel::minimumSizeHint() const
{
    // A minimum width of 0 lets a layout make the label narrower than its text, which is what
    // starts the scrolling.
    return QSize(0, sizeHint().height());
}

bool MarqueeLabel::fits() const
{
    return textWidth() <= contentsRect().width();
}

void MarqueeLabel::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    // The position survives a change of text unless it lies past the new loop: with a 200-pixel
    // text the loop is 232, so an offset of 100 stays and 240 returns to 0.
    if (fits() || m_offset >= textWidth() + m_gap)
        m_offset = 0.0;
    setToolTip(m_text);
    updateGeometry();
    updateTimer();
    update();
}

void MarqueeLabel::updateTimer()
{
    // A running timer is left alone, because starting it again would restart its interval and
    // delay the next tick.
    if (fits())
        m_timer.stop();
    else if (!m_timer.isActive())
        m_timer.start();
}

void MarqueeLabel::tick()
{
    m_offset += m_timings.step;
    // At this offset the second copy stands exactly where the first one began, so the jump to 0 is
    // not seen.
    if (m_offset >= textWidth() + m_gap)
        m_offset = 0.0;
    update();
}

void MarqueeLabel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateTimer();
}

void MarqueeLabel::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // A new font changes the text's width just as a resize does.
    if (event->type() == QEvent::FontChange) {
        updateGeometry();
        updateTimer();
    }
}

void MarqueeLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(QColor(32, 36, 43));
    painter.setFont(font());
    painter.setClipRect(rect());

    if (fits()) {
        painter.drawText(contentsRect(), static_cast<int>(m_alignment), m_text);
        return;
    }
    const QFontMetrics metrics(font());
    // Centres the glyphs, not the baseline: height 30, ascent 12 and descent 4 give 19, so the
    // text covers 7 to 23.
    const qreal baseline = (height() + metrics.ascent() - metrics.descent()) / 2.0;
    painter.drawText(QPointF(-m_offset, baseline), m_text);
    painter.drawText(QPointF(textWidth() - m_offset + m_gap, baseline), m_text);
}
