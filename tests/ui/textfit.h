#pragma once

// Finds the visible texts of a window that do not fit the room they are
// drawn in: a label or button text wider (or, wrapped, taller) than its
// contents rectangle, as far as the widget's ancestors leave it visible.

#include <QAbstractButton>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextDocument>
#include <QWidget>

// Room a button keeps between its text and its border on each side.
constexpr int kButtonTextPadding = 5;

// The part of widget's rectangle (own coordinates) that its ancestors up to
// the window do not cut off.
inline QRect unclippedRect(const QWidget *widget, const QRect &rect)
{
    QRect visible = rect;
    QPoint offset;
    const QWidget *child = widget;
    for (const QWidget *parent = widget->parentWidget(); parent && !child->isWindow();
         child = parent, parent = parent->parentWidget()) {
        offset += child->pos();
        visible &= parent->rect().translated(-offset);
    }
    return visible;
}

inline QString describe(const QWidget *widget)
{
    QString name = widget->objectName();
    for (const QWidget *w = widget->parentWidget(); w && name.isEmpty(); w = w->parentWidget()) {
        if (!w->objectName().isEmpty())
            name = QStringLiteral("in %1").arg(w->objectName());
    }
    return QStringLiteral("%1 %2").arg(QString::fromLatin1(widget->metaObject()->className()), name);
}

inline int widestLine(const QFontMetrics &metrics, const QString &text)
{
    int widest = 0;
    for (const QString &line : text.split(QLatin1Char('\n')))
        widest = qMax(widest, metrics.horizontalAdvance(line));
    return widest;
}

// One line per text that does not fit: "<widget>: \"<text>\" needs WxH, has WxH".
inline QStringList clippedTexts(QWidget *window)
{
    QStringList problems;
    QList<QWidget *> widgets = window->findChildren<QWidget *>();
    widgets.prepend(window);
    for (QWidget *widget : qAsConst(widgets)) {
        if (!widget->isVisible() || widget->width() <= 0 || widget->height() <= 0)
            continue;
        const QFontMetrics metrics(widget->font());
        QString text;
        QRect room;
        QSize needed;
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            text = label->text();
            if (text.isEmpty() || !label->pixmap(Qt::ReturnByValue).isNull() || label->movie())
                continue;
            if (label->textFormat() == Qt::RichText
                || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text))) {
                QTextDocument document;
                document.setDefaultFont(label->font());
                document.setHtml(text);
                text = document.toPlainText();
            }
            room = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(),
                                                  -label->margin());
            if (label->wordWrap()) {
                const QRect bounds = metrics.boundingRect(QRect(0, 0, room.width(), 100000),
                                                          int(label->alignment()) | Qt::TextWordWrap, text);
                // The height the label's own text layout needs at its width (the
                // fonts a line falls back to included); the width of a word
                // that cannot be broken.
                const int frame = label->height() - room.height();
                needed = QSize(bounds.width(), label->heightForWidth(label->width()) - frame);
            } else {
                // One line: what its glyphs cover, not the font's full line height.
                const int lines = text.count(QLatin1Char('\n')) + 1;
                needed = QSize(widestLine(metrics, text),
                               lines == 1 ? metrics.tightBoundingRect(text).height()
                                          : metrics.boundingRect(QRect(), 0, text).height());
            }
        } else if (auto *button = qobject_cast<QPushButton *>(widget)) {
            text = button->text();
            if (text.isEmpty())
                continue;
            QStyleOptionButton option;
            option.initFrom(button);
            // The text within the contents rectangle, and clear of the border.
            room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
            int textWidth = metrics.horizontalAdvance(text);
            if (!button->icon().isNull())
                textWidth += button->iconSize().width() + 4;
            if (textWidth + 2 * kButtonTextPadding > button->width())
                room.setWidth(button->width() - 2 * kButtonTextPadding);
            needed = QSize(textWidth, metrics.tightBoundingRect(text).height());
        } else if (auto *combo = qobject_cast<QComboBox *>(widget)) {
            text = combo->currentText();
            if (text.isEmpty())
                continue;
            room = combo->rect().adjusted(10, 0, -10, 0);
            needed = QSize(metrics.horizontalAdvance(text), metrics.height());
        } else {
            continue;
        }
        const QRect visible = unclippedRect(widget, room);
        if (needed.width() > visible.width() || needed.height() > visible.height())
            problems.append(QStringLiteral("%1: \"%2\" needs %3x%4, has %5x%6")
                                .arg(describe(widget), text)
                                .arg(needed.width())
                                .arg(needed.height())
                                .arg(visible.width())
                                .arg(visible.height()));
    }
    return problems;
}
