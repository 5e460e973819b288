#include "ui/elidedlabel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QTextLayout>

QString elideToLines(const QString &text, const QFont &font, int width, int maxLines, bool *elided)
{
    if (elided)
        *elided = false;
    if (text.isEmpty() || width <= 0 || maxLines <= 0)
        return text;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    int consumed = 0;
    while (lines.size() < maxLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        consumed = line.textStart() + line.textLength();
        lines.append(text.mid(line.textStart(), line.textLength()));
    }
    layout.endLayout();
    if (lines.size() <= 1 && consumed >= text.size())
        return text;
    if (consumed < text.size()) {
        if (elided)
            *elided = true;
        // The rest of the text runs on in the last line, cut with an ellipsis.
        const QString last = text.mid(consumed - lines.last().size());
        lines.last() = QFontMetrics(font).elidedText(last.simplified(), Qt::ElideRight, width);
    }
    for (QString &line : lines)
        line = line.trimmed();
    return lines.join(QLatin1Char('\n'));
}

ElidedLabel::ElidedLabel(QWidget *parent, int maxLines) : QLabel(parent), m_maxLines(maxLines)
{
    setWordWrap(false); // the lines are broken here, so the label never wraps on its own
    setTextFormat(Qt::PlainText);
}

void ElidedLabel::setFullText(const QString &text)
{
    m_fullText = text;
    refresh();
}

QSize ElidedLabel::sizeHint() const
{
    // Width comes from the layout; height is what the shown lines need.
    const QSize base = QLabel::sizeHint();
    return QSize(qMin(base.width(), 1), base.height());
}

QSize ElidedLabel::minimumSizeHint() const
{
    return sizeHint();
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    refresh();
}

void ElidedLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        refresh();
}

void ElidedLabel::showEvent(QShowEvent *event)
{
    QLabel::showEvent(event);
    refresh();
}

void ElidedLabel::refresh()
{
    if (!isVisible()) {
        // Not laid out yet: the lines are broken once it has its width.
        m_elided = false;
        setToolTip(QString());
        setText(m_fullText);
        return;
    }
    const int width = contentsRect().width() - 2 * margin() - indent() * (indent() > 0 ? 1 : 0);
    bool elided = false;
    const QString shown = elideToLines(m_fullText, font(), width, m_maxLines, &elided);
    m_elided = elided;
    setToolTip(elided ? m_fullText : QString());
    if (shown != text()) {
        setText(shown);
        updateGeometry();
    }
}
