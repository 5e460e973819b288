/*
 * Builds a device tile from an image, a name and two badges, and keeps its look in step with three
 * flags: selected, hovered and locked. The setters and the enter and leave handlers store the new
 * flag first and then call restyleCard(), which derives the frame's style from the flags. A press
 * does not select the card; it emits clicked(), and the selection changes when setSelected() is
 * called.
 */
#include "ui/wizard/devicecard.h"

#include "app/languageutilities.h"
#include "ui/languagewidgets.h"
#include "ui/wizard/deviceimagewidget.h"
#include "ui/wizard/lockmark.h"
#include "ui/wizard/selectionbadge.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

DeviceCard::DeviceCard(const DeviceCatalogEntry &entry, QWidget *parent)
    : QFrame(parent)
    , m_entry(entry)
{
    setObjectName(QStringLiteral("deviceCard"));
    setProperty("deviceId", entry.id);
    setMinimumWidth(170);
    // Margins take 20, the image area 108 and the spacing 5, which leaves 31 for the name before
    // the border is taken off. A larger name font or image area needs a larger height here.
    setFixedHeight(164);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 12);
    layout->setSpacing(5);

    auto *imageArea = new QWidget(this);
    imageArea->setFixedHeight(108);
    imageArea->setAttribute(Qt::WA_TranslucentBackground);
    auto *imageGrid = new QGridLayout(imageArea);
    imageGrid->setContentsMargins(0, 0, 0, 0);
    imageGrid->setSpacing(0);

    auto *image = new DeviceImageWidget(entry.imagePath, imageArea);
    image->setFixedSize(145, 100);
    // The image and both badges share cell 0, 0 and are placed by their alignment alone. The
    // badges are created after the image, so as later siblings they are stacked above it.
    imageGrid->addWidget(image, 0, 0, Qt::AlignCenter);

    m_selectionBadge = new SelectionBadge(imageArea);
    m_selectionBadge->setObjectName(QStringLiteral("deviceSelectionBadge"));
    m_selectionBadge->hide();
    imageGrid->addWidget(m_selectionBadge, 0, 0, Qt::AlignTop | Qt::AlignRight);

    auto *badge = new QFrame(imageArea);
    badge->setObjectName(QStringLiteral("deviceConnectionBadge"));
    // The object name in the selector matters: QLabel is a QFrame, so a plain QFrame rule would
    // also reach the label inside the badge.
    badge->setStyleSheet(QStringLiteral("QFrame#deviceConnectionBadge { background: #eef3ff; border: none; border-radius: 9px; }"));
    auto *badgeLayout = new QHBoxLayout(badge);
    badgeLayout->setContentsMargins(6, 2, 7, 2);
    badgeLayout->setSpacing(4);
    auto *dot = new QWidget(badge);
    dot->setFixedSize(6, 6);
    dot->setStyleSheet(QStringLiteral("background: #12b76a; border-radius: 3px;"));
    badgeLayout->addWidget(dot, 0, Qt::AlignVCenter);
    auto *connectedLabel = new QLabel(badge);
    connectedLabel->setFont(uiFont(10, 63));
    connectedLabel->setStyleSheet(QStringLiteral("color: #0d45c0; background: transparent;"));
    setTranslatedText(connectedLabel, QStringLiteral("Widget_DeviceConnectedLocked"), QStringLiteral("已连接 "));
    badgeLayout->addWidget(connectedLabel, 0, Qt::AlignVCenter);
    auto *lock = new LockMark(badge);
    badgeLayout->addWidget(lock, 0, Qt::AlignVCenter);
    // Stays hidden until setLocked(true), matching the initial value of m_locked.
    badge->hide();
    m_connectionBadge = badge;
    imageGrid->addWidget(badge, 0, 0, Qt::AlignTop | Qt::AlignLeft);

    layout->addWidget(imageArea);

    auto *name = new QLabel(entry.name, this);
    name->setObjectName(QStringLiteral("deviceNameLabel"));
    name->setAlignment(Qt::AlignCenter);
    name->setFont(uiFont(15, 63));
    name->setStyleSheet(QStringLiteral("color: #111827; background: transparent; border: none;"));
    layout->addWidget(name);

    // Applies the frame style for the initial flags; without it the card would have no border
    // until the first change.
    restyleCard();
}

void DeviceCard::setSelected(bool selected)
{
    m_selected = selected;
    m_selectionBadge->setVisible(selected);
    restyleCard();
}

void DeviceCard::setLocked(bool locked)
{
    // Leaves m_selected and the selection badge as they are; those change through setSelected().
    m_locked = locked;
    m_connectionBadge->setVisible(locked);
    setCursor(locked ? Qt::ArrowCursor : Qt::PointingHandCursor);
    restyleCard();
}

void DeviceCard::restyleCard()
{
    // Locked wins over the other two flags, so hovering or selecting does not alter a locked
    // card's frame.
    if (m_locked) {
        setStyleSheet(QStringLiteral(
            "QFrame#deviceCard { background: #fbfcff; border: 2px solid #1647d8; border-radius: 10px; }"));
        return;
    }
    // Selected comes before hovered: both together give white with a 2px #0d45c0 border, hovered
    // alone gives #f8faff with a 1px #7ea4ef border.
    const QString background = m_hovered && !m_selected ? QStringLiteral("#f8faff") : QStringLiteral("#ffffff");
    const QString width = m_selected ? QStringLiteral("2") : QStringLiteral("1");
    const QString colour = m_selected  ? QStringLiteral("#0d45c0")
                         : m_hovered   ? QStringLiteral("#7ea4ef")
                                       : QStringLiteral("#8b8f97");
    setStyleSheet(QStringLiteral("QFrame#deviceCard { background: %1; border: %2px solid %3; border-radius: 10px; }")
                      .arg(background, width, colour));
}

void DeviceCard::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QFrame::mousePressEvent(event);
        return;
    }
    // Accepted even when the card is locked, so the press does not travel on to the parent widget.
    event->accept();
    if (!m_locked)
        emit clicked(this);
}

void DeviceCard::enterEvent(QEvent *event)
{
    m_hovered = true;
    restyleCard();
    QFrame::enterEvent(event);
}

void DeviceCard::leaveEvent(QEvent *event)
{
    m_hovered = false;
    restyleCard();
    QFrame::leaveEvent(event);
}
