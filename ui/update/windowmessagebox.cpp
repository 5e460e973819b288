#include "ui/update/windowmessagebox.h"

#include "ui/languagewidgets.h"
#include "ui/textfitbutton.h"

#include <QGridLayout>
#include <QLabel>
#include <QScreen>
#include <QShowEvent>

namespace {

// Room kept between the box and the edges of its window.
const int kWindowMargin = 16;

} // namespace

WindowMessageBox::WindowMessageBox(Icon icon, const QString &title, const QString &text, QWidget *owner)
    : QMessageBox(icon, title, text, QMessageBox::NoButton, owner), m_owner(owner)
{
    setFont(uiFont(14, 50));
    // A parent styled "background: transparent;" (the wizard's pages) passes
    // that on to the box and its buttons; their own style sheets win over it.
    setStyleSheet(QStringLiteral("QMessageBox { background: white; } QLabel { color: #111827; }"));
}

QPushButton *WindowMessageBox::addTextButton(const QString &text, ButtonRole role)
{
    auto *button = new TextFitButton(text);
    button->setFont(uiFont(14, 57));
    button->setMinimumWidth(88);
    button->setFixedHeight(34);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral(
        "QPushButton { background: #f3f4f6; color: #111827; border: 1px solid #a6a9af; border-radius: 6px; }"
        "QPushButton:hover { background: #e9edf3; }"
        "QPushButton:default { border-color: #0d45c0; }"));
    addButton(button, role);
    return button;
}

void WindowMessageBox::showEvent(QShowEvent *event)
{
    // The base class sizes the box for the screen; then it is fitted to its window.
    QMessageBox::showEvent(event);
    fitToWindow();
}

bool WindowMessageBox::event(QEvent *event)
{
    const bool handled = QMessageBox::event(event);
    // The base class sizes itself again on a layout request; fit it once more.
    if (event->type() == QEvent::LayoutRequest && isVisible())
        fitToWindow();
    return handled;
}

void WindowMessageBox::fitToWindow()
{
    QWidget *window = m_owner ? m_owner->window() : nullptr;
    if (!window)
        return;
    const int widest = window->width() - 2 * kWindowMargin;
    if (width() > widest && widest > 0) {
        if (auto *label = findChild<QLabel *>(QStringLiteral("qt_msgbox_label")))
            label->setWordWrap(true);
        layout()->activate();
        const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(widest)
                                                         : layout()->totalMinimumSize().height();
        setFixedSize(widest, height);
    }
    // move() places the frame: centre the frame, title bar included, where the
    // system gives the box one.
    const QPoint centre = window->mapToGlobal(window->rect().center());
    const QSize frame = frameGeometry().size();
    move(centre - QPoint(frame.width() / 2, frame.height() / 2));
}
