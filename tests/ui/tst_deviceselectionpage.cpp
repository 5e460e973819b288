/*
 * Tests the device selection page against a small catalog and a fake sysfs tree, both written to a
 * temporary folder that is new for each test. plugIn() adds a device to the tree and can hand the
 * page's monitor an arrival message, which it rescans on within the call, so checks can follow
 * directly. Clicks, typing and plugging in drive the page; results are read from the selected ids,
 * the status line, the cards' grid cells and the selectionChanged signal. Tests that switch the
 * language set it back to Chinese before checking the outcome, since the setting outlives a test.
 */
#include "app/languageutilities.h"
#include "device/usbdevicemonitor.h"
#include "platform/usbenumeration.h"
#include "tests/support/logcapture.h"
#include "tests/support/testfiles.h"
#include "tests/support/widgettestmain.h"
#include "ui/elidedlabel.h"
#include "ui/languagewidgets.h"
#include "ui/wizard/devicecard.h"
#include "ui/wizard/deviceselectionpage.h"

#include <QBackingStore>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QValidator>
#include <QElapsedTimer>
#include <QtTest>

namespace {

// The status line while nothing is selected, in the Chinese default text the tests run with.
const QString kNoDevice = QStringLiteral("●  若未找到您的设备型号，请确认设备型号或者联系客服获取支持。");
// The status line after a fourth pick by hand was refused. The 3 is spelled out, so a change of
// the limit has to be made here too.
const QString kLimit = QStringLiteral("●  最多可选择 3 个设备，请先取消一个已选设备。");

// Seven loose models D1..D7 (vendor 0x3F1A, product = the number), a hidden
// one that shows only while connected, and one that needs its hardware.
QByteArray testCatalog()
{
    // The order of the entries matters: the tests expect unconnected cards, and connected ones
    // among themselves, in catalog order.
    QByteArray json = "[";
    for (int i = 1; i <= 7; ++i) {
        // One arg() fills every %1, so id, name, keyword and product number stay in step: 3 gives
        // D3, Device 3, model3 and pid 3. The comma at the end is valid because more entries
        // follow the loop.
        json += QStringLiteral(R"({"id": "D%1", "name": "Device %1", "keywords": ["model%1"],
            "resourceDetection": {"hardwareIds": [{"vid": "0x3F1A", "pid": %1}]}},)")
                    .arg(i)
                    .toUtf8();
    }
    // These pids are decimal while plugIn() writes them in hex: 99 appears in the fake tree as
    // 0063. With the default filter eight cards show, D1 to D7 and Needs.
    json += R"({"id": "Hidden", "name": "Hidden Dongle", "visibleByDefault": false,
                "resourceDetection": {"hardwareIds": [{"vid": "0x3F1A", "pid": 99}]}},
              {"id": "Needs", "name": "Needs Hardware", "keywords": ["lamp"],
               "resourceDetection": {"required": true, "variants": [
                   {"profileName": "Lamp Small", "hardwareIds": [{"vid": "0x3F1A", "pid": 50}]},
                   {"profileName": "Lamp Large", "hardwareIds": [{"vid": "0x3F1A", "pid": 51}]}]}}
             ])";
    return json;
}

} // namespace

class DeviceSelectionPageTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void cleanupTestCase();
    void searchBoxAdmitsOnlyLettersDigitsAndSpaces_data();
    void searchBoxAdmitsOnlyLettersDigitsAndSpaces();
    void typingFiltersTheGrid();
    void handPickedLimitLeavesRoomForPluggedInDevices();
    void connectedDevicesDoNotCountAgainstTheLimit();
    void deselectingMakesRoomAgain();
    void connectedCardsComeFirstWhateverTheFilter();
    void fiveConnectedAndTwoOthersUseAFillerRow();
    void fourConnectedFillTheirRowWithoutFiller();
    void fewCardsUseTheCompactArrangement();
    void filteringLeavesNoStaleLines_data();
    void filteringLeavesNoStaleLines();
    void pressingALockedCardDoesNothing();
    void cardStyles_data();
    void cardStyles();
    void statusLine();
    void longStatusWrapsThenElidesAndFollowsALanguageChange();
    void monitorListensOnlyWhileShown();
    void deviceAppearingWhileShownIsFoundByTheWatcher();
    void hiddenModelAppearsWhenConnected();
    void resolvesResourcesAgainstConnectedHardware();
    void missingCatalogLeavesAnEmptyPage();
    void fixedTextsFollowALanguageChange();
    void testBuildReadsTheFakeUsbTreeFromTheEnvironment();

private:
    DeviceSelectionPage *makePage(bool show = true);
    bool plugIn(uint pid, bool deliver = true);
    DeviceCard *card(const QString &id) const;
    void click(const QString &id, Qt::MouseButton button = Qt::LeftButton) const;
    QStringList visibleIds() const;
    QGridLayout *grid() const;
    QPoint cell(QWidget *widget) const;

    // Holds catalog.json and the sys tree the page scans. cleanup() destroys the page before the
    // next init() replaces the folder.
    QScopedPointer<QTemporaryDir> m_dir;
    QScopedPointer<DeviceSelectionPage> m_page;
    // Devices plugged in so far in this test; the number names the port, so a second device gets a
    // folder of its own (1-1, then 1-2).
    int m_plugged = 0;
};

void DeviceSelectionPageTest::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    QVERIFY(writeFile(m_dir->filePath(QStringLiteral("catalog.json")), testCatalog()));
    // An empty device folder, so that a scan before the first plugIn() finds a tree with nothing
    // in it.
    QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("sys/bus/usb/devices"))));
    m_plugged = 0;
}

// QtTest also calls this after a failed test, so no page is left listening when the next one
// starts.
void DeviceSelectionPageTest::cleanup()
{
    m_page.reset();
}

void DeviceSelectionPageTest::cleanupTestCase()
{
    // The search box's clear button fades with an animation of its own that
    // outlives a page destroyed mid-fade; a few timer ticks let it stop and
    // delete itself instead of being left for the leak checker at exit.
    QTest::qWait(100);
}

// Builds the page on this test's catalog and tree; m_page owns it, and an earlier page is
// destroyed. With show false the page stays hidden and does not scan for devices yet.
DeviceSelectionPage *DeviceSelectionPageTest::makePage(bool show)
{
    DeviceSelectionPage::Options options;
    options.catalogPath = m_dir->filePath(QStringLiteral("catalog.json"));
    options.usbSysfsRoot = m_dir->filePath(QStringLiteral("sys"));
    m_page.reset(new DeviceSelectionPage(options));
    m_page->resize(840, 520);
    if (show) {
        m_page->show();
        QCoreApplication::processEvents(); // the zero-delay relayout
    }
    return m_page.data();
}

// Writes a device into the fake sysfs tree and, as the system does while the
// monitor listens, delivers the device-change message it rescans on.
bool DeviceSelectionPageTest::plugIn(uint pid, bool deliver)
{
    // sysfs gives ids as four lower-case hex digits, hence the padding: pid 51 becomes 0033.
    if (!writeFakeUsbDevice(m_dir->filePath(QStringLiteral("sys")), QStringLiteral("1-%1").arg(++m_plugged), "3f1a",
                            QByteArray::number(pid, 16).rightJustified(4, '0')))
        return false;
    // Without a page there is nobody to tell; the device is found by the scan the page makes when
    // it is shown. Passing deliver as false leaves the message out for tests of that first scan or
    // of the watcher.
    if (!m_page || !deliver)
        return true;
    NativeWindowsMessage message;
    message.message = UsbDeviceChange::Message;
    message.wParam = UsbDeviceChange::Arrival;
    long result = 0;
    // The filter is called directly, so the rescan is over when this returns. It must answer
    // false, which lets the message go on to other receivers; true from plugIn() thus means
    // written and passed on.
    return !m_page->monitor()->nativeEventFilter("windows_generic_MSG", &message, &result);
}

// Does not look at visibility, so a card the filter has taken out of view can be found too; null
// when no card has the id.
DeviceCard *DeviceSelectionPageTest::card(const QString &id) const
{
    for (DeviceCard *candidate : m_page->cards()) {
        if (candidate->deviceId() == id)
            return candidate;
    }
    return nullptr;
}

// An unknown id records a failure but returns only from this helper, and the calling test goes on.
void DeviceSelectionPageTest::click(const QString &id, Qt::MouseButton button) const
{
    DeviceCard *target = card(id);
    QVERIFY2(target, qPrintable(id));
    QTest::mouseClick(target, button, Qt::NoModifier, QPoint(20, 20));
}

// The ids of the shown cards in grid order (row by row).
QStringList DeviceSelectionPageTest::visibleIds() const
{
    // The map sorts by its key, row times 4 plus column, which is reading order in a grid of four
    // columns: the card at column 1 of row 2 has key 9. isVisibleTo() asks only about the card
    // within the page, so the page itself need not be on screen.
    QMap<int, QString> byPosition;
    for (DeviceCard *candidate : m_page->cards()) {
        if (candidate->isVisibleTo(m_page.data())) {
            const QPoint at = cell(candidate);
            byPosition.insert(at.y() * 4 + at.x(), candidate->deviceId());
        }
    }
    return byPosition.values();
}

// Null when the container is not there or its layout is no grid; cell() needs it to exist.
QGridLayout *DeviceSelectionPageTest::grid() const
{
    auto *container = m_page->findChild<QWidget *>(QStringLiteral("deviceGridContainer"));
    return container ? qobject_cast<QGridLayout *>(container->layout()) : nullptr;
}

// (column, row) of a widget in the grid, or (-1, -1).
QPoint DeviceSelectionPageTest::cell(QWidget *widget) const
{
    const int index = grid()->indexOf(widget);
    if (index < 0)
        return QPoint(-1, -1);
    int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
    grid()->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
    // The layout reports row before column, while the point holds the column as x: QPoint(3, 0) is
    // the last cell of the first row.
    return QPoint(column, row);
}

void DeviceSelectionPageTest::searchBoxAdmitsOnlyLettersDigitsAndSpaces_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("acceptable");

    QTest::newRow("letters digits spaces") << QStringLiteral("Loom K 65") << true;
    QTest::newRow("empty") << QString() << true;
    QTest::newRow("hyphen") << QStringLiteral("K-65") << false;
    QTest::newRow("underscore") << QStringLiteral("k_65") << false;
    QTest::newRow("accented letter") << QStringLiteral("Gerät") << false;
    QTest::newRow("Chinese") << QStringLiteral("键盘") << false;
    QTest::newRow("tab") << QStringLiteral("a\tb") << false;
}

void DeviceSelectionPageTest::searchBoxAdmitsOnlyLettersDigitsAndSpaces()
{
    QFETCH(QString, text);
    QFETCH(bool, acceptable);

    makePage(false);
    // The validator is asked directly because QLineEdit::setText() does not consult it, and a
    // hidden page is enough for that.
    const QValidator *validator = m_page->searchEdit()->validator();
    QVERIFY(validator);
    int position = 0;
    QString input = text;
    // Only Acceptable counts as admitted; an Intermediate answer is treated as a refusal. The
    // position argument is there because validate() takes it by reference.
    QCOMPARE(validator->validate(input, position) == QValidator::Acceptable, acceptable);
}

void DeviceSelectionPageTest::typingFiltersTheGrid()
{
    makePage();
    QLineEdit *search = m_page->searchEdit();
    QCOMPARE(search->placeholderText(), QStringLiteral("搜索设备型号"));
    // Typed key by key, which passes through the validator; the setText() calls further down go
    // around it. The space that remains does not keep the text from matching the keyword model3.
    QTest::keyClicks(search, QStringLiteral("mod-el 3"));
    QCOMPARE(search->text(), QStringLiteral("model 3")); // the hyphen never got in
    QCOMPARE(visibleIds(), QStringList{"D3"});

    auto *empty = m_page->findChild<QLabel *>(QStringLiteral("deviceEmptyLabel"));
    QVERIFY(empty);
    QVERIFY(!empty->isVisibleTo(m_page.data()));
    search->setText(QStringLiteral("zzz"));
    QVERIFY(visibleIds().isEmpty());
    QVERIFY(empty->isVisibleTo(m_page.data()));
    QCOMPARE(empty->text(), QStringLiteral("未找到匹配的设备型号"));
    // With no card to show, the label takes the first cell of the grid.
    QCOMPARE(cell(empty), QPoint(0, 0));
    // A card is 164 high and the gap is 14, so a row takes 178 and the last one needs no gap: 2 *
    // 178 - 14 = 342. Even the empty grid keeps the height of two rows.
    QCOMPARE(m_page->findChild<QWidget *>(QStringLiteral("deviceGridContainer"))->minimumHeight(), 2 * 178 - 14);

    search->clear();
    // Clearing the filter brings back the eight default cards; Hidden stays out because its
    // hardware is not connected.
    QCOMPARE(visibleIds(), (QStringList{"D1", "D2", "D3", "D4", "D5", "D6", "D7", "Needs"}));
    QVERIFY(!empty->isVisibleTo(m_page.data()));
}

void DeviceSelectionPageTest::handPickedLimitLeavesRoomForPluggedInDevices()
{
    makePage();
    QSignalSpy changed(m_page.data(), &DeviceSelectionPage::selectionChanged);
    click(QStringLiteral("D1"));
    click(QStringLiteral("D2"));
    click(QStringLiteral("D3"));
    QCOMPARE(changed.size(), 3);
    // The signal carries the whole selection, not only the card that changed.
    QCOMPARE(changed.last().at(0).toStringList(), (QStringList{"D1", "D2", "D3"}));
    QCOMPARE(m_page->statusText(), QStringLiteral("●  已选择 3/3 个设备：Device 1、Device 2、Device 3"));

    click(QStringLiteral("D4"));
    QCOMPARE(m_page->statusText(), kLimit);
    // A refused pick must leave no trace: no selected card, no badge, no new id and no further
    // signal, only the message.
    QVERIFY(!card(QStringLiteral("D4"))->isSelected());
    QVERIFY(!card(QStringLiteral("D4"))->selectionBadge()->isVisibleTo(card(QStringLiteral("D4"))));
    QCOMPARE(m_page->selectedDeviceIds(), (QStringList{"D1", "D2", "D3"}));
    QCOMPARE(changed.size(), 3);

    // A device plugged in now is selected and locked all the same, first in line.
    QVERIFY(plugIn(4));
    QVERIFY(card(QStringLiteral("D4"))->isLocked());
    QVERIFY(card(QStringLiteral("D4"))->isSelected());
    // The connected device goes in front of the three picked by hand, although D4 comes after them
    // in the catalog.
    QCOMPARE(m_page->selectedDeviceIds(), (QStringList{"D4", "D1", "D2", "D3"}));
    QCOMPARE(changed.size(), 4);
    // With a connected device in the selection the text gives a plain total of 4 instead of a
    // count out of 3, and says how many of them are locked.
    QCOMPARE(m_page->statusText(),
             QStringLiteral("●  已选择 4 个设备：Device 4、Device 1、Device 2、Device 3（其中 1 个为已连接设备，已自动选中且不可取消）"));

    // Locked devices do not count: three by hand are still the most.
    click(QStringLiteral("D5"));
    QCOMPARE(m_page->statusText(), kLimit);
    QCOMPARE(m_page->selectedDeviceIds().size(), 4);
}

void DeviceSelectionPageTest::connectedDevicesDoNotCountAgainstTheLimit()
{
    // Plugged in before the page exists, so both are picked up by the scan made when it is shown.
    QVERIFY(plugIn(1));
    QVERIFY(plugIn(2));
    makePage();
    click(QStringLiteral("D3"));
    click(QStringLiteral("D4"));
    click(QStringLiteral("D5"));
    // Two connected devices plus three picked by hand make five; the sixth, again by hand, is the
    // one refused below.
    QCOMPARE(m_page->selectedDeviceIds(), (QStringList{"D1", "D2", "D3", "D4", "D5"}));
    click(QStringLiteral("D6"));
    QCOMPARE(m_page->statusText(), kLimit);
    QCOMPARE(m_page->selectedDeviceIds().size(), 5);
}

void DeviceSelectionPageTest::deselectingMakesRoomAgain()
{
    makePage();
    QSignalSpy changed(m_page.data(), &DeviceSelectionPage::selectionChanged);
    click(QStringLiteral("D1"));
    click(QStringLiteral("D2"));
    click(QStringLiteral("D3"));
    // A second click on a selected card takes it out again.
    click(QStringLiteral("D2"));
    QVERIFY(!card(QStringLiteral("D2"))->isSelected());
    QCOMPARE(changed.last().at(0).toStringList(), (QStringList{"D1", "D3"}));
    click(QStringLiteral("D7"));
    // D7 fits only because D2 gave up its place: the count by hand went from 3 to 2 and back to 3.
    QCOMPARE(m_page->selectedDeviceIds(), (QStringList{"D1", "D3", "D7"}));
    click(QStringLiteral("D1"));
    click(QStringLiteral("D3"));
    click(QStringLiteral("D7"));
    QVERIFY(!m_page->hasSelection());
    QCOMPARE(m_page->statusText(), kNoDevice);
    // Removing the last device is announced too, with an empty list.
    QCOMPARE(changed.last().at(0).toStringList(), QStringList());
}

void DeviceSelectionPageTest::connectedCardsComeFirstWhateverTheFilter()
{
    QVERIFY(plugIn(6));
    makePage();
    QCOMPARE(visibleIds(), (QStringList{"D6", "D1", "D2", "D3", "D4", "D5", "D7", "Needs"}));
    m_page->searchEdit()->setText(QStringLiteral("model2"));
    // D6 does not match the filter and still shows, since a connected card is not filtered out.
    QCOMPARE(visibleIds(), (QStringList{"D6", "D2"}));
    QCOMPARE(cell(card(QStringLiteral("D2"))), QPoint(0, 1)); // after the filler, on a row of its own
    m_page->searchEdit()->setText(QStringLiteral("nothing like it"));
    // One connected card is enough to keep the empty-result label away, even when the filter
    // matches nothing.
    QCOMPARE(visibleIds(), QStringList{"D6"});
    QVERIFY(!m_page->findChild<QLabel *>(QStringLiteral("deviceEmptyLabel"))->isVisibleTo(m_page.data()));
}

void DeviceSelectionPageTest::fiveConnectedAndTwoOthersUseAFillerRow()
{
    for (uint pid : {1u, 2u, 3u, 4u, 5u})
        QVERIFY(plugIn(pid));
    makePage();
    m_page->searchEdit()->setText(QStringLiteral("model")); // hides "Needs"
    QCOMPARE(visibleIds(), (QStringList{"D1", "D2", "D3", "D4", "D5", "D6", "D7"}));
    // D1 to D4 fill the first row, D5 starts the second, and the filler closes it so that the
    // unconnected D6 and D7 begin on a row of their own.
    QCOMPARE(cell(card(QStringLiteral("D4"))), QPoint(3, 0));
    QCOMPARE(cell(card(QStringLiteral("D5"))), QPoint(0, 1));
    QCOMPARE(cell(card(QStringLiteral("D6"))), QPoint(0, 2));
    QCOMPARE(cell(card(QStringLiteral("D7"))), QPoint(1, 2));

    auto *filler = m_page->findChild<QWidget *>(QStringLiteral("deviceRowFiller"));
    QVERIFY(filler);
    // Five connected cards leave one in the last connected row, so the filler starts at column 1
    // and spans the remaining 4 - 1 = 3 columns.
    QCOMPARE(cell(filler), QPoint(1, 1));
    int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
    grid()->getItemPosition(grid()->indexOf(filler), &row, &column, &rowSpan, &columnSpan);
    QCOMPARE(columnSpan, 3);
    QVERIFY(filler->testAttribute(Qt::WA_TransparentForMouseEvents));
    // Three rows: 3 * 178 - 14 = 520, which is three cards of 164 and two gaps of 14.
    QCOMPARE(m_page->findChild<QWidget *>(QStringLiteral("deviceGridContainer"))->minimumHeight(), 3 * 178 - 14);
    // Equal stretch shares the width evenly among the four columns, in contrast to the arrangement
    // for few cards.
    for (int c = 0; c < 4; ++c)
        QCOMPARE(grid()->columnStretch(c), 1);
}

void DeviceSelectionPageTest::fourConnectedFillTheirRowWithoutFiller()
{
    for (uint pid : {1u, 2u, 3u, 4u})
        QVERIFY(plugIn(pid));
    makePage();
    m_page->searchEdit()->setText(QStringLiteral("model7"));
    QCOMPARE(visibleIds(), (QStringList{"D1", "D2", "D3", "D4", "D7"}));
    QCOMPARE(cell(card(QStringLiteral("D7"))), QPoint(0, 1));
    // Four connected cards end exactly at the row's edge, so D7 starts the next row without help.
    QVERIFY(!m_page->findChild<QWidget *>(QStringLiteral("deviceRowFiller")));
}

void DeviceSelectionPageTest::fewCardsUseTheCompactArrangement()
{
    makePage();
    m_page->searchEdit()->setText(QStringLiteral("model1")); // D1 only
    const int viewport = m_page->findChild<QScrollArea *>(QStringLiteral("deviceGridScrollArea"))->viewport()->width();
    // The width a card would have in a full row of four: the viewport less 4 and three gaps of 14,
    // divided by 4, but at least 170. A viewport of 800 gives 754 / 4 = 188; one of 700 gives 163,
    // so 170 is used.
    const int expected = qMax(170, (viewport - 4 - 3 * 14) / 4);
    DeviceCard *only = card(QStringLiteral("D1"));
    // Equal minimum and maximum fix the width, so a lone card is not stretched across the page.
    QCOMPARE(only->minimumWidth(), expected);
    QCOMPARE(only->maximumWidth(), expected);
    for (int c = 0; c < 4; ++c)
        QCOMPARE(grid()->columnStretch(c), 0);
    QVERIFY(grid()->alignment() & Qt::AlignHCenter);

    m_page->searchEdit()->clear(); // eight cards: the stretching arrangement again
    // The fixed width has to be undone on the same card object: a maximum left over from the
    // compact arrangement would keep the card from growing with its column.
    QCOMPARE(only->minimumWidth(), 170);
    QCOMPARE(only->maximumWidth(), QWIDGETSIZE_MAX);
    QCOMPARE(only->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
}

void DeviceSelectionPageTest::filteringLeavesNoStaleLines_data()
{
    QTest::addColumn<bool>("connected");

    QTest::newRow("hand-picked models only") << false;
    QTest::newRow("a connected model and its filler row") << true;
}

// What the window shows after each filter (its backing store, repainted
// piece by piece) against a fresh render of the whole window. Also run at
// the fractional scale factors 1.04 and 1.25 (tests/ui/CMakeLists.txt),
// where the pieces' edges fall between device pixels.
void DeviceSelectionPageTest::filteringLeavesNoStaleLines()
{
    QFETCH(bool, connected);
    // Done before the page is built below, so no message is needed; the first scan finds the
    // device.
    if (connected)
        QVERIFY(plugIn(1, false));

    // Hosted as in the wizard: a translucent window, the grid at an offset
    // that is no multiple of anything.
    QWidget host(nullptr, Qt::Window | Qt::FramelessWindowHint);
    host.setAttribute(Qt::WA_TranslucentBackground);
    host.resize(877, 545);
    auto *body = new QWidget(&host);
    // An opaque white sheet behind the page. The page is created later as a sibling and therefore
    // lies on top of it.
    body->setGeometry(host.rect());
    body->setAutoFillBackground(true);
    QPalette white = body->palette();
    white.setColor(QPalette::Window, Qt::white);
    body->setPalette(white);
    DeviceSelectionPage::Options options;
    options.catalogPath = m_dir->filePath(QStringLiteral("catalog.json"));
    options.usbSysfsRoot = m_dir->filePath(QStringLiteral("sys"));
    auto *page = new DeviceSelectionPage(options, &host);
    page->setGeometry(17, 13, 843, 521);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    // No blinking cursor in the search box, which would differ by the moment.
    page->searchEdit()->clearFocus();
    host.setFocus();
    QTest::qWait(50);
    QScrollBar *scrollBar = page->findChild<QScrollArea *>()->verticalScrollBar();

    // The sequence makes the grid shrink and grow again, from eight cards to none to one, so areas
    // a card has left have to be repainted as background.
    const QStringList filters{QStringLiteral("model"), QStringLiteral("model1"), QString(), QStringLiteral("zzz"),
                              QStringLiteral("lamp"), QStringLiteral("model 3"), QString(), QStringLiteral("m")};
    for (const QString &filter : filters) {
        // Scrolled down first, so a shorter grid also moves back up.
        scrollBar->setValue(scrollBar->maximum());
        // Lets the scrolled state be painted into the backing store before the filter changes it.
        QTest::qWait(30);
        page->searchEdit()->setText(filter);

        // The search box's clear button fades in or out, on a busy machine
        // for longer than it should: what is shown is compared until it
        // matches or 5 s have passed. A stale line is never painted again.
        int differing = 0;
        QRect where;
        QElapsedTimer waited;
        waited.start();
        do {
            QTest::qWait(50);
            // Delivers pending layout and update requests, so the comparison does not catch the
            // window halfway through a repaint.
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            // The backing store is a QImage only where Qt paints windows in memory; elsewhere the
            // cast gives null and the test fails here.
            auto *store = dynamic_cast<QImage *>(host.backingStore()->paintDevice());
            QVERIFY(store);
            const QImage shown = store->convertToFormat(QImage::Format_ARGB32_Premultiplied);
            // grab() draws the window anew into a pixmap of its own and leaves the backing store
            // as it is, so a stale line there stays visible to the comparison. Both sides are
            // brought to one format so that raw pixel values can be compared.
            const QImage fresh = host.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
            QCOMPARE(shown.size(), fresh.size());
            // Counted afresh in each round; only the last round decides.
            differing = 0;
            where = QRect();
            for (int y = 0; y < shown.height(); ++y) {
                const QRgb *a = reinterpret_cast<const QRgb *>(shown.constScanLine(y));
                const QRgb *b = reinterpret_cast<const QRgb *>(fresh.constScanLine(y));
                for (int x = 0; x < shown.width(); ++x) {
                    // Exact equality, with no tolerance: both pictures come from the same widgets
                    // at the same scale. The rectangle grows to enclose all differing pixels for
                    // the failure message.
                    if (a[x] != b[x]) {
                        ++differing;
                        where |= QRect(x, y, 1, 1);
                    }
                }
            }
        } while (differing > 0 && waited.elapsed() < 5000);
        QVERIFY2(differing == 0, qPrintable(QStringLiteral("after \"%1\" at scale %2: %3 stale pixels in %4,%5 %6x%7")
                                                .arg(filter)
                                                .arg(host.devicePixelRatioF())
                                                .arg(differing)
                                                .arg(where.x())
                                                .arg(where.y())
                                                .arg(where.width())
                                                .arg(where.height())));
    }
}

void DeviceSelectionPageTest::pressingALockedCardDoesNothing()
{
    QVERIFY(plugIn(2));
    makePage();
    DeviceCard *locked = card(QStringLiteral("D2"));
    QVERIFY(locked->isLocked());
    QCOMPARE(locked->cursor().shape(), Qt::ArrowCursor);
    QVERIFY(locked->connectionBadge()->isVisibleTo(locked));
    // Watched on the card as well as on the page, to show that the press is swallowed by the card
    // itself and not merely ignored by the page.
    QSignalSpy cardClicks(locked, &DeviceCard::clicked);
    QSignalSpy changed(m_page.data(), &DeviceSelectionPage::selectionChanged);
    click(QStringLiteral("D2"));
    QVERIFY(cardClicks.isEmpty());
    QVERIFY(changed.isEmpty());
    // The locked card was selected by the connection and must still be selected after the press.
    QVERIFY(locked->isSelected());

    // Other buttons never select.
    click(QStringLiteral("D3"), Qt::RightButton);
    QVERIFY(!card(QStringLiteral("D3"))->isSelected());
    QVERIFY(changed.isEmpty());
    QCOMPARE(card(QStringLiteral("D3"))->cursor().shape(), Qt::PointingHandCursor);
}

void DeviceSelectionPageTest::cardStyles_data()
{
    QTest::addColumn<bool>("hovered");
    QTest::addColumn<bool>("selected");
    QTest::addColumn<bool>("locked");
    QTest::addColumn<QString>("style");

    const QString pattern = QStringLiteral("QFrame#deviceCard { background: %1; border: %2px solid %3; border-radius: 10px; }");
    // Kept apart from the pattern because a locked card has one look, whether hovered or not.
    const QString locked = QStringLiteral("QFrame#deviceCard { background: #fbfcff; border: 2px solid #1647d8; border-radius: 10px; }");
    QTest::newRow("plain") << false << false << false << pattern.arg("#ffffff", "1", "#8b8f97");
    QTest::newRow("hovered") << true << false << false << pattern.arg("#f8faff", "1", "#7ea4ef");
    QTest::newRow("selected") << false << true << false << pattern.arg("#ffffff", "2", "#0d45c0");
    // Selection wins over hovering: the style is the same as for a selected card without the
    // pointer.
    QTest::newRow("hovered and selected") << true << true << false << pattern.arg("#ffffff", "2", "#0d45c0");
    QTest::newRow("locked") << false << true << true << locked;
    QTest::newRow("locked and hovered") << true << true << true << locked;
}

void DeviceSelectionPageTest::cardStyles()
{
    QFETCH(bool, hovered);
    QFETCH(bool, selected);
    QFETCH(bool, locked);
    QFETCH(QString, style);

    DeviceCatalogEntry entry;
    entry.id = QStringLiteral("X1");
    entry.name = QStringLiteral("X one");
    // A card on its own, without a page, so that the three states can be set freely.
    DeviceCard card(entry);
    QCOMPARE(card.objectName(), QStringLiteral("deviceCard"));
    QCOMPARE(card.property("deviceId").toString(), QStringLiteral("X1"));
    // The card height behind the 178 per row in the grid tests.
    QCOMPARE(card.height(), 164);
    if (hovered) {
        // The enter event is sent by hand, so the real pointer position plays no part.
        QEvent enter(QEvent::Enter);
        QCoreApplication::sendEvent(&card, &enter);
    }
    card.setSelected(selected);
    card.setLocked(locked);
    QCOMPARE(card.isHovered(), hovered);
    QCOMPARE(card.styleSheet(), style);
    QCOMPARE(card.selectionBadge()->isVisibleTo(&card), selected);

    // Sent in every row, also those that never got an enter event; the card must end up not
    // hovered either way.
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&card, &leave);
    QVERIFY(!card.isHovered());
}

void DeviceSelectionPageTest::statusLine()
{
    makePage();
    QCOMPARE(m_page->statusText(), kNoDevice);
    click(QStringLiteral("D7"));
    // With nothing connected, the text counts the picks against the limit of 3.
    QCOMPARE(m_page->statusText(), QStringLiteral("●  已选择 1/3 个设备：Device 7"));
    // Started after the page is shown, so only the messages of the two arrivals below are caught.
    LogCapture log;
    QVERIFY(plugIn(3));
    QVERIFY(plugIn(1));
    QCOMPARE(m_page->selectedDeviceIds(), (QStringList{"D1", "D3", "D7"})); // connected first, catalog order
    QCOMPARE(m_page->statusText(),
             QStringLiteral("●  已选择 3 个设备：Device 1、Device 3、Device 7（其中 2 个为已连接设备，已自动选中且不可取消）"));
    // Each arrival logs the complete set of connected devices, not just the new one: first D3,
    // then D1 and D3.
    QCOMPARE(log.containing(QStringLiteral("[设备连接]")),
             (QStringList{"[设备连接] 已连接设备：D3", "[设备连接] 已连接设备：D1、D3"}));
}

// What the status line shows: a long sentence wraps to a second line; a
// longer one is cut there with an ellipsis and the whole sentence goes to the
// tooltip. A language change shows the new sentence the same way, its values
// filled in again.
void DeviceSelectionPageTest::longStatusWrapsThenElidesAndFollowsALanguageChange()
{
    makePage();
    // Narrow enough that the sentences below no longer fit on one line.
    m_page->resize(420, 520);
    QVERIFY(plugIn(3));
    QVERIFY(plugIn(1));
    // Three picks by hand on top of the two connected devices: five names, the longest sentence
    // the limit allows here.
    for (const char *id : {"D5", "D6", "D7"})
        click(QString::fromLatin1(id));
    // Lets the layout settle, since the label's width is measured next.
    QCoreApplication::processEvents();
    QLabel *label = m_page->statusLabel();
    const QString names = QStringLiteral("Device 1、Device 3、Device 5、Device 6、Device 7");
    const QString chinese = QStringLiteral("●  已选择 5 个设备：%1（其中 2 个为已连接设备，已自动选中且不可取消）").arg(names);
    QCOMPARE(m_page->statusText(), chinese);
    const int width = label->contentsRect().width();
    // Two lines hold it whole: nothing cut, no tooltip.
    QCOMPARE(label->text(), elideToLines(chinese, label->font(), width, 2));
    QCOMPARE(label->text().count(QLatin1Char('\n')), 1);
    // Wrapping puts in a line break and may drop a blank, so both are left out of the comparison;
    // what remains must be the whole sentence.
    QCOMPARE(QString(label->text()).replace(QLatin1Char('\n'), QString()).remove(QLatin1Char(' ')),
             QString(chinese).remove(QLatin1Char(' ')));
    QVERIFY(label->toolTip().isEmpty());

    LanguageUtilities::instance()->loadTranslations();
    LanguageUtilities::instance()->setCurrentLanguage(QStringLiteral("de"));
    retranslateWidgets(m_page.data());
    // The expected sentence is put together from the translation and the same values: 5 devices,
    // their names, 2 of them connected. The default is left empty, so a missing translation would
    // fail the check of its beginning below.
    const QString german = LanguageUtilities::instance()
                               ->text(QStringLiteral("Widget_SelectedDeviceStatusConnected"), QString())
                               .arg(QStringLiteral("5"), names, QStringLiteral("2"));
    // Set back before the checks, because a failing one leaves the function at once and later
    // tests expect Chinese. The label keeps its German text, as it changes only when the widgets
    // are retranslated.
    LanguageUtilities::instance()->setCurrentLanguage(QStringLiteral("zh_CN"));
    QVERIFY(german.startsWith(QStringLiteral("●  Ausgewählte Geräte (5)")));
    QCOMPARE(m_page->statusText(), german);
    // The German one needs more than two lines: the second ends cut.
    QCOMPARE(label->text(), elideToLines(german, label->font(), width, 2));
    QCOMPARE(label->text().count(QLatin1Char('\n')), 1);
    // The ellipsis character, or three dots where the font has none.
    QVERIFY2(label->text().endsWith(QChar(0x2026)) || label->text().endsWith(QLatin1String("...")),
             qPrintable(label->text()));
    // The tooltip must hold the full sentence, not the cut one.
    QCOMPARE(label->toolTip(), german);
    // No line may be wider than the label, or it would be clipped on screen despite the ellipsis.
    for (const QString &line : label->text().split(QLatin1Char('\n')))
        QVERIFY2(label->fontMetrics().horizontalAdvance(line) <= width, qPrintable(line));
}

void DeviceSelectionPageTest::monitorListensOnlyWhileShown()
{
    makePage(false);
    QVERIFY(!m_page->isMonitoring());
    QVERIFY(!m_page->monitor()->arrivalWatcher()->isWatching());
    // Written to the tree without a message, so only a scan by the page itself could reveal it.
    QVERIFY(plugIn(5, false));
    QVERIFY(m_page->connectedDeviceIds().isEmpty()); // not listening yet: nothing seen

    m_page->show();
    QVERIFY(m_page->isMonitoring());
    QVERIFY(m_page->monitor()->arrivalWatcher()->isWatching());
    QCOMPARE(m_page->connectedDeviceIds(), QSet<QString>{"D5"}); // found by the first scan

    // Hiding must stop both the monitor and its watcher; showing the page again starts them with a
    // new scan.
    m_page->hide();
    QVERIFY(!m_page->isMonitoring());
    QVERIFY(!m_page->monitor()->arrivalWatcher()->isWatching());
    QVERIFY(plugIn(6, false));
    m_page->show(); // a device plugged in meanwhile is found on the way back
    QCOMPARE(m_page->connectedDeviceIds(), (QSet<QString>{"D5", "D6"}));
}

// No message is delivered here: the arrival comes the way it does on a
// system without device events, through the watcher's rescan of the tree.
void DeviceSelectionPageTest::deviceAppearingWhileShownIsFoundByTheWatcher()
{
    makePage(false);
    // Set while the page is still hidden, because show() starts the watcher. The short interval
    // keeps the wait below brief.
    m_page->monitor()->arrivalWatcher()->setTiming({50});
    QSignalSpy changed(m_page.data(), &DeviceSelectionPage::selectionChanged);
    m_page->show();
    // The first scan finds an empty tree and must not announce an unchanged selection.
    QVERIFY(changed.isEmpty());
    QVERIFY(plugIn(7, false));
    QTRY_COMPARE_WITH_TIMEOUT(m_page->connectedDeviceIds(), QSet<QString>{"D7"}, 5000);
    // Exactly one signal: rescans that find the tree unchanged must not report it again.
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.first().at(0).toStringList(), QStringList{"D7"});
    QVERIFY(card(QStringLiteral("D7"))->isLocked());
    QCOMPARE(visibleIds().first(), QStringLiteral("D7"));
}

void DeviceSelectionPageTest::hiddenModelAppearsWhenConnected()
{
    makePage();
    QVERIFY(!visibleIds().contains(QStringLiteral("Hidden")));
    m_page->searchEdit()->setText(QStringLiteral("hidden"));
    QVERIFY(visibleIds().isEmpty()); // not even by name
    QVERIFY(plugIn(99));
    // Connecting the device brings its card into view, already selected and locked, with the
    // filter text still in place.
    QCOMPARE(visibleIds(), QStringList{"Hidden"});
    QVERIFY(card(QStringLiteral("Hidden"))->isLocked());
}

void DeviceSelectionPageTest::resolvesResourcesAgainstConnectedHardware()
{
    makePage();
    // Needs can be picked by hand without its hardware; the difference shows only when the
    // resources are resolved.
    click(QStringLiteral("Needs"));
    click(QStringLiteral("D2"));
    QList<DeviceCatalogEntry> devices = m_page->resolveResourceDevices();
    QCOMPARE(devices.size(), 1); // the lamp is not connected
    QCOMPARE(devices.first().id, QStringLiteral("D2"));
    // D2 is not connected either, but its entry does not require hardware, so it resolves to a
    // profile with the device's own name.
    QCOMPARE(devices.first().resolvedProfiles, QStringList{"Device 2"});

    // The lamp's large variant comes in; its id belongs to no card of its own.
    QVERIFY(plugIn(51));
    // Resolved again, as the result depends on what is connected at the time of the call.
    devices = m_page->resolveResourceDevices();
    QCOMPARE(devices.size(), 2);
    QCOMPARE(devices.first().id, QStringLiteral("Needs"));
    // Only the variant with pid 51 is taken; Lamp Small (pid 50) stays out.
    QCOMPARE(devices.first().resolvedProfiles, QStringList{"Lamp Large"});
    QVERIFY(m_page->selectedDevices().first().resolvedProfiles.isEmpty()); // the selection keeps plain copies
}

void DeviceSelectionPageTest::missingCatalogLeavesAnEmptyPage()
{
    // Capturing starts before the page is built, so a message logged during construction is caught
    // too.
    LogCapture log;
    DeviceSelectionPage::Options options;
    options.catalogPath = m_dir->filePath(QStringLiteral("absent.json"));
    options.usbSysfsRoot = m_dir->filePath(QStringLiteral("sys"));
    DeviceSelectionPage page(options);
    page.show();
    QCoreApplication::processEvents();
    QVERIFY(page.cards().isEmpty());
    QVERIFY(page.findChild<QLabel *>(QStringLiteral("deviceEmptyLabel"))->isVisibleTo(&page));
    QCOMPARE(page.statusText(), kNoDevice);
    // Exactly one entry: the missing catalog is reported once, and the page still works with no
    // cards.
    QCOMPARE(log.containing(QStringLiteral("[Device catalog]")),
             QStringList{"[Device catalog] Missing product catalog: TandrelLoom"});
}

// The in-place re-translation a failed restart falls back to reaches the
// page's fixed texts: the search placeholder, the empty-result label and the
// connection badge of every card.
void DeviceSelectionPageTest::fixedTextsFollowALanguageChange()
{
    QVERIFY(plugIn(1));
    makePage();
    LanguageUtilities::instance()->loadTranslations();
    LanguageUtilities::instance()->setCurrentLanguage(QStringLiteral("en"));
    retranslateWidgets(m_page.data());
    // Back to Chinese before the checks, so that a failure does not carry English into the next
    // test.
    LanguageUtilities::instance()->setCurrentLanguage(QStringLiteral("zh_CN"));
    QCOMPARE(m_page->searchEdit()->placeholderText(), QStringLiteral("Search device model"));
    QCOMPARE(m_page->findChild<QLabel *>(QStringLiteral("deviceEmptyLabel"))->text(),
             QStringLiteral("No matching device model found"));
    // Collects the badge text of all cards, also where the badge is hidden because the device is
    // not connected. If a single card had kept the Chinese text, two different entries would
    // remain after removing duplicates.
    QStringList badgeTexts;
    for (DeviceCard *each : m_page->cards())
        badgeTexts << each->connectionBadge()->findChild<QLabel *>()->text();
    badgeTexts.removeDuplicates();
    QCOMPARE(badgeTexts, QStringList{"Connected"});
}

// What the end-to-end tests rely on: the page as the wizard builds it (the
// build's catalog, no options) sees a device of the fake tree named by the
// environment.
void DeviceSelectionPageTest::testBuildReadsTheFakeUsbTreeFromTheEnvironment()
{
#ifndef LOOM_TEST_HOOKS
    QSKIP("built without LOOM_TEST_HOOKS");
#else
    QVERIFY(plugIn(0x0202, false));
    const QString root = m_dir->filePath(QStringLiteral("sys"));
    // Has to be set before the page is built, since no path is passed to it here.
    qputenv("LOOM_TEST_USB_SYSFS_ROOT", root.toLocal8Bit());
    QCOMPARE(wizardUsbSysfsRoot(), root);
    DeviceSelectionPage page;
    // Removed right after construction: the page must have taken the path over by then, because
    // its first scan only comes with show() further down.
    qunsetenv("LOOM_TEST_USB_SYSFS_ROOT");
    // Without the variable, the system's own tree is used.
    QCOMPARE(wizardUsbSysfsRoot(), QStringLiteral("/sys"));
    // This page reads the build's catalog instead of testCatalog(), so the count changes whenever
    // a default-visible model is added there or removed.
    QCOMPARE(page.cards().size(), 7);
    page.show();
    QCOMPARE(page.connectedDeviceIds(), QSet<QString>{"LoomM5Pro"});
    QCOMPARE(page.selectedDeviceIds(), QStringList{"LoomM5Pro"});
#endif
}

LOOM_WIDGET_TEST_MAIN(DeviceSelectionPageTest)
#include "tst_deviceselectionpage.moc"
