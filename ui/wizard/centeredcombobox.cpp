#include "ui/wizard/centeredcombobox.h"

#include "ui/roundedwindowshape.h"

#include <QEvent>
#include <QFrame>
#include <QListView>
#include <QPainter>
#include <QStyleOptionComboBox>
#include <QStyledItemDelegate>
#include <QStylePainter>

namespace {

constexpr int kPanelRadius = 10;
constexpr int kPanelPadding = 5;
constexpr int kPanelGap = 4;

} // namespace

CenteredComboBox::CenteredComboBox(QWidget *parent)
    : QComboBox(parent)
{
    auto *list = new QListView(this);
    // The list's own sheet wins over the box's for the view; the panel
    // behind it is painted by the popup.
    list->setStyleSheet(QStringLiteral(
        "QListView { background: transparent; border: none; outline: none; color: #111827; }"
        "QListView::item { min-height: 28px; padding: 0 10px; border: none; border-radius: 6px; color: #111827; }"
        "QListView::item:hover { background: #f2f5fb; }"
        "QListView::item:selected { background: #edf4ff; color: #0d45c0; }"));
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setView(list);
    // A styled delegate draws the items from the sheet's item rules.
    setItemDelegate(new QStyledItemDelegate(list));

    QWidget *panel = popupPanel();
    panel->setWindowFlags(panel->windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    panel->setAttribute(Qt::WA_TranslucentBackground);
    panel->installEventFilter(this);
    RoundedWindowShape::install(panel, kPanelRadius);
}

QString CenteredComboBox::listPopupRule()
{
    return QStringLiteral("QComboBox { combobox-popup: 0; }");
}

QWidget *CenteredComboBox::popupPanel() const
{
    return view()->parentWidget();
}

void CenteredComboBox::showPopup()
{
    QWidget *panel = popupPanel();
    // The box resets the panel's frame whenever its style changes.
    if (auto *frame = qobject_cast<QFrame *>(panel))
        frame->setFrameShape(QFrame::NoFrame);
    panel->setContentsMargins(kPanelPadding, kPanelPadding, kPanelPadding, kPanelPadding);
    setMaxVisibleItems(qMax(1, count()));
    // The list is the box's own text, in the box's font: Windows gives item
    // views a system font of their own, which a popup would otherwise keep.
    view()->setFont(font());
    QComboBox::showPopup();
    // A little air between the box and the list, above it when the screen
    // left no room below.
    const bool below = panel->y() >= mapToGlobal(QPoint(0, 0)).y();
    panel->move(panel->x(), panel->y() + (below ? kPanelGap : -kPanelGap));
}

bool CenteredComboBox::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == popupPanel() && event->type() == QEvent::Paint) {
        auto *panel = static_cast<QWidget *>(watched);
        QPainter painter(panel);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::white);
        painter.setPen(QPen(QColor(0xd4, 0xda, 0xe6), 1));
        painter.drawRoundedRect(QRectF(panel->rect()).adjusted(0.5, 0.5, -0.5, -0.5), kPanelRadius, kPanelRadius);
    }
    return QComboBox::eventFilter(watched, event);
}

void CenteredComboBox::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    option.currentText.clear();
    painter.drawComplexControl(QStyle::CC_ComboBox, option);

    painter.setPen(QColor(17, 24, 39));
    painter.setFont(font());
    painter.drawText(rect().adjusted(10, 0, -10, 0), Qt::AlignCenter, currentText());
}
