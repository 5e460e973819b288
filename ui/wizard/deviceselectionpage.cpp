/*
 * Lets the user search a device catalogue and pick devices, while connected ones are picked for
 * them. Clicks and USB arrivals change m_selection first; the cards, the status line and the
 * selectionChanged signal then follow from it. Typing in the search box changes just which cards
 * the grid shows, not what is selected. The grid is laid out anew after a search or connection
 * change, from the same card objects. Showing the page starts the monitor and rescans, and hiding
 * it stops the monitor.
 */
#include "ui/wizard/deviceselectionpage.h"

#include "app/languageutilities.h"
#include "device/usbdevicemonitor.h"
#include "ui/elidedlabel.h"
#include "ui/languagewidgets.h"
#include "ui/wizard/devicecard.h"
#include "ui/wizard/wizardpageframe.h"
#include "wizard/resourcedetection.h"

#include <QAction>
#include <QDebug>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// Four minimum-width cards need 4 * 170 + 3 * 14 + 4 = 726 pixels of viewport. Change these
// together, since the width and height sums in rebuildDeviceGrid() build on them.
constexpr int kColumns = 4;
constexpr int kCardMinimumWidth = 170;
constexpr int kCardHeight = 164;
constexpr int kGridSpacing = 14;
constexpr int kGridRightMargin = 4;
constexpr int kGridFrameHeight = 382;

QString translated(const char *key, const QString &chineseDefault)
{
    return LanguageUtilities::instance()->text(QString::fromLatin1(key), chineseDefault);
}

// The search field's leading icon, drawn rather than shipped so it stays sharp.
QIcon magnifierIcon(qreal ratio)
{
    QPixmap pixmap(QSize(20, 20) * ratio);
    // Set before painting starts, so the coordinates below stay in a 20 x 20 box whatever the
    // pixel size; at ratio 2 the pixmap holds 40 x 40.
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor(18, 24, 35), 1.8);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QRectF(3.5, 3.5, 9.5, 9.5));
    painter.drawLine(QPointF(12, 12), QPointF(16.5, 16.5));
    painter.end();
    return QIcon(pixmap);
}

QString joinedNames(const QList<DeviceCatalogEntry> &entries)
{
    QStringList names;
    for (const DeviceCatalogEntry &entry : entries)
        names.append(entry.name);
    return names.join(listSeparator());
}

} // namespace

DeviceSelectionPage::DeviceSelectionPage(QWidget *parent)
    : DeviceSelectionPage(Options(), parent)
{
}

DeviceSelectionPage::DeviceSelectionPage(const Options &options, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("deviceSelectionPage"));
    // The widgets must exist first: adding a catalogue entry rebuilds the grid and reads the
    // search text.
    buildWidgets();

    const QString sysfsRoot = options.usbSysfsRoot.isEmpty() ? wizardUsbSysfsRoot() : options.usbSysfsRoot;
    m_monitor = new UsbDeviceMonitor(sysfsRoot, this);
    connect(m_monitor, &UsbDeviceMonitor::deviceArrived, this, &DeviceSelectionPage::refreshConnectedDevices);

    const QList<DeviceCatalogEntry> catalog = loadDeviceCatalog(options.catalogPath);
    for (const DeviceCatalogEntry &entry : catalog)
        addCatalogDevice(entry);
    // May return early without touching the grid or the status line, so both are brought up to
    // date below as well.
    refreshConnectedDevices();
    rebuildDeviceGrid(QString());
    // Card widths depend on the viewport, which has its size only once laid out.
    QTimer::singleShot(0, this, [this] { rebuildDeviceGrid(m_searchEdit->text()); });
    updateSelectionStatus();
}

DeviceSelectionPage::~DeviceSelectionPage() = default;

void DeviceSelectionPage::buildWidgets()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);

    m_searchEdit = new QLineEdit(this);
    m_searchEdit->setObjectName(QStringLiteral("deviceSearchEdit"));
    m_searchEdit->setFixedSize(410, 40);
    m_searchEdit->setFont(uiFont(13, 50));
    m_searchEdit->setClearButtonEnabled(true);
    m_searchEdit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[A-Za-z0-9 ]*")), m_searchEdit));
    markTranslatable(m_searchEdit, QStringLiteral("Widget_SearchDevice"), QStringLiteral("搜索设备型号"),
                     QStringLiteral("placeholder"));
    m_searchEdit->setPlaceholderText(translated("Widget_SearchDevice", QStringLiteral("搜索设备型号")));
    // The ratio is rounded up to a whole number, so a 1.25 screen gets the icon drawn at 2 and
    // scaled down, not up.
    m_searchEdit->addAction(magnifierIcon(std::max<qreal>(1.0, std::ceil(devicePixelRatioF()))),
                            QLineEdit::LeadingPosition);
    // On focus the border grows from 1 to 2 pixels and the side padding shrinks from 8 to 7, so
    // the text stays 9 pixels in and does not shift.
    m_searchEdit->setStyleSheet(QStringLiteral(
        "QLineEdit#deviceSearchEdit { background: white; color: #111827; border: 1px solid #a6a9af;"
        " border-radius: 9px; padding: 0 8px; selection-background-color: #0d45c0; }"
        "QLineEdit#deviceSearchEdit:hover { border-color: #777c85; }"
        "QLineEdit#deviceSearchEdit:focus { border: 2px solid #0d45c0; padding: 0 7px; }"));
    connect(m_searchEdit, &QLineEdit::textChanged, this, &DeviceSelectionPage::rebuildDeviceGrid);
    layout->addWidget(m_searchEdit, 0, Qt::AlignLeft);

    auto *gridFrame = new QFrame(this);
    gridFrame->setObjectName(QStringLiteral("deviceGridFrame"));
    gridFrame->setFixedHeight(kGridFrameHeight);
    gridFrame->setStyleSheet(QStringLiteral("QFrame#deviceGridFrame { background: transparent; border: none; }"));
    auto *frameLayout = new QVBoxLayout(gridFrame);
    frameLayout->setContentsMargins(0, 0, 0, 0);

    m_scrollArea = new QScrollArea(gridFrame);
    m_scrollArea->setObjectName(QStringLiteral("deviceGridScrollArea"));
    m_scrollArea->setFrameShape(QFrame::NoFrame);
    m_scrollArea->setWidgetResizable(true);
    m_scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scrollArea->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    // A slim bar instead of the platform's: the grid is the only thing that scrolls.
    m_scrollArea->verticalScrollBar()->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 8px; margin: 0px; border: none; }"
        "QScrollBar::handle:vertical { background: #c9cfdb; border-radius: 4px; min-height: 32px; }"
        "QScrollBar::handle:vertical:hover { background: #a6aebd; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; border: none; background: transparent; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
    m_scrollArea->viewport()->setAutoFillBackground(false);

    // Has no parent yet; setWidget() below hands it to the scroll area, which then owns it.
    m_gridContainer = new QWidget;
    m_gridContainer->setObjectName(QStringLiteral("deviceGridContainer"));
    m_gridContainer->setAutoFillBackground(false);
    m_grid = new QGridLayout(m_gridContainer);
    m_grid->setContentsMargins(0, 0, kGridRightMargin, 0);
    m_grid->setHorizontalSpacing(kGridSpacing);
    m_grid->setVerticalSpacing(kGridSpacing);
    m_scrollArea->setWidget(m_gridContainer);
    frameLayout->addWidget(m_scrollArea);

    // Stays out of the grid until there is nothing to show. Clearing the grid removes its layout
    // item but not the label, so it is reused.
    m_emptyLabel = new QLabel(m_gridContainer);
    m_emptyLabel->setObjectName(QStringLiteral("deviceEmptyLabel"));
    m_emptyLabel->setAlignment(Qt::AlignCenter);
    m_emptyLabel->setFont(uiFont(14, 63));
    m_emptyLabel->setStyleSheet(QStringLiteral("color: #7a808c; background: transparent;"));
    setTranslatedText(m_emptyLabel, QStringLiteral("Widget_NoMatchingDevice"), QStringLiteral("未找到匹配的设备型号"));
    m_emptyLabel->hide();
    layout->addWidget(gridFrame);

    m_statusLabel = createStatusLabel(this, QStringLiteral("deviceStatusLabel"));
    layout->addWidget(m_statusLabel);
}

void DeviceSelectionPage::addCatalogDevice(const DeviceCatalogEntry &entry)
{
    m_selection.addToCatalog(entry);
    // The page is just the first parent: putting the card into the grid moves it under the grid
    // container. Cards left out are hidden explicitly by the rebuild, or they would appear over
    // the page when it is shown.
    auto *card = new DeviceCard(entry, this);
    connect(card, &DeviceCard::clicked, this, &DeviceSelectionPage::handleCardClicked);
    m_cards.append(card);
    rebuildDeviceGrid(m_searchEdit->text());
}

QStringList DeviceSelectionPage::selectedDeviceIds() const
{
    return m_selection.selectedIds();
}

QString DeviceSelectionPage::statusText() const
{
    return statusFullText(m_statusLabel);
}

void DeviceSelectionPage::rebuildDeviceGrid(const QString &filter)
{
    // takeAt() hands over the layout item, and deleting that leaves its widget alive, so cards and
    // the empty label survive. The filler is made anew when needed and has to be deleted on its
    // own.
    while (QLayoutItem *item = m_grid->takeAt(0))
        delete item;
    delete m_rowFiller;
    m_rowFiller = nullptr;

    QList<DeviceCard *> locked;
    QList<DeviceCard *> others;
    for (DeviceCard *card : qAsConst(m_cards)) {
        // Locked cards skip both the filter and visibleByDefault: a connected device stays in view
        // whatever is typed.
        if (card->isLocked())
            locked.append(card);
        else if (card->entry().visibleByDefault && deviceMatchesFilter(card->entry(), filter))
            others.append(card);
        else
            card->hide();
    }

    const int shown = locked.size() + others.size();
    // True when both groups exist and the locked one ends mid-row: 5 locked cards leave 3 free
    // cells, 4 leave none.
    const bool needsFiller = !locked.isEmpty() && !others.isEmpty() && locked.size() % kColumns != 0;
    // Up to four cards in a single row are centred at a fixed width instead of being stretched
    // across the page.
    const bool compact = !needsFiller && shown >= 1 && shown <= kColumns;

    int cardWidth = kCardMinimumWidth;
    const int viewportWidth = m_scrollArea->viewport()->width();
    if (viewportWidth >= 1) {
        const QMargins margins = m_grid->contentsMargins();
        const int available = std::max(0, viewportWidth - margins.left() - margins.right());
        // The width a card would have in a full row. A 900 pixel viewport leaves 896 after the
        // margin and 854 after three gaps, so 213 each; below 726 the minimum of 170 holds.
        cardWidth = std::max(kCardMinimumWidth, (available - (kColumns - 1) * kGridSpacing) / kColumns);
    }

    for (DeviceCard *card : qAsConst(locked) + others) {
        if (compact) {
            card->setFixedWidth(cardWidth);
        } else {
            // Undoes the fixed width from an earlier compact layout, since the cards are reused
            // and setFixedWidth() had set both limits.
            card->setMinimumWidth(kCardMinimumWidth);
            card->setMaximumWidth(QWIDGETSIZE_MAX);
            card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        }
    }
    m_grid->setAlignment(compact ? Qt::AlignCenter : Qt::AlignTop);
    for (int column = 0; column < kColumns; ++column)
        m_grid->setColumnStretch(column, compact ? 0 : 1);

    int index = 0;
    const auto place = [&](DeviceCard *card) {
        m_grid->addWidget(card, index / kColumns, index % kColumns);
        card->show();
        ++index;
    };
    for (DeviceCard *card : qAsConst(locked))
        place(card);
    if (needsFiller) {
        // Hand-picked cards start on a row of their own below the connected ones.
        m_rowFiller = new QWidget(m_gridContainer);
        m_rowFiller->setObjectName(QStringLiteral("deviceRowFiller"));
        m_rowFiller->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_rowFiller->setAttribute(Qt::WA_TranslucentBackground);
        // With 5 locked cards index is 5, so the filler takes columns 1 to 3 of row 1 and index
        // moves to 8, the start of row 2.
        const int column = index % kColumns;
        m_grid->addWidget(m_rowFiller, index / kColumns, column, 1, kColumns - column);
        m_rowFiller->show();
        index += kColumns - column;
    }
    for (DeviceCard *card : qAsConst(others))
        place(card);

    if (shown == 0) {
        m_grid->addWidget(m_emptyLabel, 0, 0, 1, kColumns, Qt::AlignCenter);
        m_emptyLabel->show();
    } else {
        m_emptyLabel->hide();
    }

    // Rounds up, and index already counts the filler cells: 5 locked and 2 other cards end at
    // index 10, giving 3 rows and 3 * 178 - 14 = 520 pixels, which scrolls. The floor of two rows
    // gives 342, which fits the 382 pixel frame and leaves the empty label room.
    const int rows = (index + kColumns - 1) / kColumns;
    m_gridContainer->setMinimumHeight(std::max(2, rows) * (kCardHeight + kGridSpacing) - kGridSpacing);
}

void DeviceSelectionPage::handleCardClicked(DeviceCard *card)
{
    switch (m_selection.toggle(card->deviceId())) {
    case DeviceSelection::Toggle::Refused:
        setStatusText(m_statusLabel, QStringLiteral("Widget_MaxDeviceStatus"),
                      QStringLiteral("●  最多可选择 %1 个设备，请先取消一个已选设备。"), maxSelectableDevices);
        return;
    case DeviceSelection::Toggle::Ignored:
        return;
    case DeviceSelection::Toggle::Selected:
    case DeviceSelection::Toggle::Deselected:
        break;
    }
    card->setSelected(m_selection.isSelected(card->deviceId()));
    updateSelectionStatus();
    emitSelectionChanged();
}

bool DeviceSelectionPage::isHardwarePresent(uint vid, uint pid) const
{
    return m_monitor && m_monitor->hasSeenDevice(vid, pid);
}

void DeviceSelectionPage::refreshConnectedDevices()
{
    if (!m_monitor)
        return;
    const QList<DeviceCatalogEntry> connected = connectedCatalogDevices(
        m_selection.catalog(), [this](uint vid, uint pid) { return m_monitor->hasSeenDevice(vid, pid); });
    const QStringList ids = deviceIds(connected);
    // Stops when the selection reports no change, so showing the page again does not rebuild the
    // grid or emit the signal for nothing.
    if (!m_selection.setConnected(QSet<QString>(ids.begin(), ids.end())))
        return;
    for (DeviceCard *card : qAsConst(m_cards)) {
        const bool locked = m_selection.isLocked(card->deviceId());
        // Touches just the cards whose state differs. Locking can alter the selected state as
        // well, so both are read back from the selection.
        if (card->isLocked() != locked)
            card->setLocked(locked);
        const bool selected = m_selection.isSelected(card->deviceId());
        if (card->isSelected() != selected)
            card->setSelected(selected);
    }
    qDebug().noquote() << QStringLiteral("[设备连接] 已连接设备：%1").arg(ids.join(QStringLiteral("、")));
    rebuildDeviceGrid(m_searchEdit->text());
    updateSelectionStatus();
    emitSelectionChanged();
}

void DeviceSelectionPage::updateSelectionStatus()
{
    const QList<DeviceCatalogEntry> &selection = m_selection.selection();
    if (selection.isEmpty()) {
        setStatusText(m_statusLabel, QStringLiteral("Widget_NoDeviceStatus"),
                      QStringLiteral("●  若未找到您的设备型号，请确认设备型号或者联系客服获取支持。"));
        return;
    }
    const int lockedCount = m_selection.lockedCount();
    const QString names = joinedNames(selection);
    // The limit counts hand-picked devices, so count/limit is shown only when nothing is locked.
    // With a limit of 3, two picks read 2/3; two connected plus three picked would read 5/3, so
    // that case gives the plain total and names the locked share.
    if (lockedCount == 0) {
        const QString count = maxSelectableDevices > 0
            ? QStringLiteral("%1/%2").arg(selection.size()).arg(maxSelectableDevices)
            : QString::number(selection.size());
        setStatusText(m_statusLabel, QStringLiteral("Widget_SelectedDeviceStatus"),
                      QStringLiteral("●  已选择 %1 个设备：%2"), QStringList{count, names});
        return;
    }
    setStatusText(m_statusLabel, QStringLiteral("Widget_SelectedDeviceStatusConnected"),
                  QStringLiteral("●  已选择 %1 个设备：%2（其中 %3 个为已连接设备，已自动选中且不可取消）"),
                  QStringList{QString::number(selection.size()), names, QString::number(lockedCount)});
}

void DeviceSelectionPage::emitSelectionChanged()
{
    emit selectionChanged(selectedDeviceIds());
}

QList<DeviceCatalogEntry> DeviceSelectionPage::resolveResourceDevices() const
{
    // The leading :: is needed: this member has the same name and would hide the free function.
    return ::resolveResourceDevices(m_selection.catalog(), m_selection.selection(),
                                    [this](uint vid, uint pid) { return isHardwarePresent(vid, pid); });
}

void DeviceSelectionPage::startMonitoring()
{
    // Every start rescans, so a page shown again sees what was plugged in meanwhile.
    m_monitoring = m_monitor->start();
    refreshConnectedDevices();
}

void DeviceSelectionPage::stopMonitoring()
{
    m_monitor->stop();
    m_monitoring = false;
}

void DeviceSelectionPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    startMonitoring();
}

void DeviceSelectionPage::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    stopMonitoring();
}
