/*
 * Checks the help button and its two hover popups, one with QR codes and one with an email
 * address: which one a language brings up, how long it stays, how wide it gets and where it is
 * placed. Most tests build a SidebarWindow, which imitates hovering by moving the real cursor and
 * sending the matching Enter or Leave event to the widget. Both are needed, since the filter
 * reacts to the events but looks at the cursor position when its hide delay ends. The popups are
 * created on the first hover, so a test has to call enterButton() before it asks the filter for
 * one.
 */
#include "app/languageutilities.h"
#include "app/productprofile.h"
#include "tests/support/widgettestmain.h"
#include "ui/wizard/helpbutton.h"
#include "ui/wizard/helppopupframe.h"
#include "ui/wizard/helpqrcodehoverfilter.h"

#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

namespace {

// A wizard-like window: a 248-pixel sidebar at the left edge with the help
// button at its bottom, centred.
struct SidebarWindow
{
    // A widthLimit of -1 takes the button and filter from createHelpButton(), as the wizard does.
    // Other values, 0 included, build a plain button of the same size with a filter that gets that
    // limit.
    explicit SidebarWindow(int sidebarWidth = 248, int widthLimit = -1)
    {
        window.reset(new QWidget);
        window->setGeometry(300, 400, 900, 600);
        sidebar = new QWidget(window.get());
        sidebar->setGeometry(0, 0, sidebarWidth, 600);
        if (widthLimit == -1) {
            button = createHelpButton(sidebar);
        } else {
            button = new QPushButton(QStringLiteral("help"), sidebar);
            button->setFixedSize(165, 38);
            button->installEventFilter(new HelpQrCodeHoverFilter(button, widthLimit));
        }
        button->move((sidebarWidth - button->width()) / 2, 540);
        // Works for both branches because the filter is a child of its button.
        filter = button->findChild<HelpQrCodeHoverFilter *>();
        HelpPopupTimings timings;
        // Shortens only the time the copied mark is shown, to keep the tests quick. The hide delay
        // keeps its default, which the popup tests measure.
        timings.copiedMarkMs = 60;
        filter->setTimings(timings);
        window->show();
    }

    void enterButton()
    {
        QCursor::setPos(button->mapToGlobal(button->rect().center()));
        QEvent enter(QEvent::Enter);
        QCoreApplication::sendEvent(button, &enter);
    }
    // The cursor is moved before the event is sent, so that the filter already finds it at its
    // destination while handling the Leave.
    void leave(QWidget *widget, const QPoint &globalDestination)
    {
        QCursor::setPos(globalDestination);
        QEvent leaveEvent(QEvent::Leave);
        QCoreApplication::sendEvent(widget, &leaveEvent);
    }
    // A point to the right of the 248-pixel sidebar and far above the button, so it lies on
    // neither.
    QPoint outside() const { return window->mapToGlobal(QPoint(700, 100)); }

    // Owns the whole tree: sidebar, button and filter are its descendants and are deleted with it,
    // so the raw pointers below must not be deleted.
    std::unique_ptr<QWidget> window;
    QWidget *sidebar = nullptr;
    QPushButton *button = nullptr;
    HelpQrCodeHoverFilter *filter = nullptr;
};

} // namespace

class HelpPopupTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void helpButtonLook();
    void popupByLanguage_data();
    void popupByLanguage();
    void emailPopupHoldsOpen();
    void qrPopupClosesAfterLeavingTheButton();
    void cursorBackOnTheButtonKeepsItOpen();
    void copyButtonCopiesAndShowsTheMark();
    void qrSizes_data();
    void qrSizes();
    void placement_data();
    void placement();
};

// English is the starting point, which makes the email popup the default. Tests of the QR popup
// switch the language themselves before they hover.
void HelpPopupTest::init()
{
    LanguageUtilities::instance()->loadTranslations();
    LanguageUtilities::instance()->setCurrentLanguage(QStringLiteral("en"));
}

void HelpPopupTest::helpButtonLook()
{
    LanguageUtilities::instance()->setCurrentLanguage(QStringLiteral("zh_CN"));
    QWidget sidebar;
    QPushButton *button = createHelpButton(&sidebar);
    QCOMPARE(button->text(), QStringLiteral("帮助与反馈"));
    QCOMPARE(button->property("translationKey").toString(), QStringLiteral("Widget_HelpFeedback"));
    QCOMPARE(button->size(), QSize(165, 38));
    QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(button->font().pixelSize(), 13);
    // 63 is DemiBold on QFont's scale from 0 to 99.
    QCOMPARE(button->font().weight(), 63);
    // Half of the button's height of 38, which makes both ends full half circles.
    QVERIFY(button->styleSheet().contains(QStringLiteral("border-radius: 19px")));
    HelpQrCodeHoverFilter *filter = button->findChild<HelpQrCodeHoverFilter *>();
    QVERIFY(filter);
    // Zero or less means no cap: the popup then follows the width of the button's parent.
    QVERIFY(filter->widthLimit() <= 0);
    // Nothing is built before the first hover.
    QVERIFY(!filter->qrPopup());
    QVERIFY(!filter->emailPopup());

    LanguageUtilities::instance()->setCurrentLanguage(QStringLiteral("en"));
    QCOMPARE(createHelpButton(&sidebar)->text(), QStringLiteral("Help and Feedback"));
}

void HelpPopupTest::popupByLanguage_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("qr");
    QTest::newRow("zh_CN") << QStringLiteral("zh_CN") << true;
    QTest::newRow("zh_HK") << QStringLiteral("zh_HK") << true;
    QTest::newRow("en") << QStringLiteral("en") << false;
    QTest::newRow("ja") << QStringLiteral("ja") << false;
    QTest::newRow("ru") << QStringLiteral("ru") << false;
}

// Besides picking the right popup, each row checks that the other one was not even created, and
// that a second hover reuses the first.
void HelpPopupTest::popupByLanguage()
{
    QFETCH(QString, language);
    QFETCH(bool, qr);
    LanguageUtilities::instance()->setCurrentLanguage(language);
    SidebarWindow w;
    w.enterButton();
    if (qr) {
        QVERIFY(w.filter->qrPopup() && w.filter->qrPopup()->isVisible());
        QVERIFY(!w.filter->emailPopup());
        QCOMPARE(w.filter->qrPopup()->parentWidget(), w.window.get());
        const QList<QLabel *> labels = w.filter->qrLabels();
        QCOMPARE(labels.size(), 2);
        QCOMPARE(labels.at(0)->property("qrImagePath").toString(), QStringLiteral(":/help/QQ.png"));
        QCOMPARE(labels.at(1)->property("qrImagePath").toString(), QStringLiteral(":/help/VX.png"));
        // The pictures made at build time are there and are square codes.
        for (QLabel *label : labels) {
            const QImage code(label->property("qrImagePath").toString());
            QVERIFY(!code.isNull());
            QCOMPARE(code.width(), code.height());
            QVERIFY(!label->pixmap(Qt::ReturnByValue).isNull());
        }
    } else {
        QVERIFY(w.filter->emailPopup() && w.filter->emailPopup()->isVisible());
        QVERIFY(!w.filter->qrPopup());
        HelpPopupFrame *popup = w.filter->emailPopup();
        // 190 pixels at least, and room to spare around the address.
        QVERIFY(popup->width() >= 190);
        auto *address = popup->findChild<QLabel *>(QStringLiteral("helpEmailAddress"));
        QVERIFY(address);
        // The label must hold the text plus 8 pixels on each side: an address 150 pixels wide
        // needs at least 166. This would catch a popup that stays at its minimum width and cuts
        // off a long address.
        QVERIFY(address->fontMetrics().horizontalAdvance(address->text()) + 2 * 8 <= address->contentsRect().width());
        QCOMPARE(address->text(), ProductProfile::supportEmail());
        QVERIFY(address->textInteractionFlags() & Qt::TextSelectableByMouse);
        QCOMPARE(w.filter->copyButton()->text(), QStringLiteral("\u29c9"));
        QCOMPARE(w.filter->copyButton()->toolTip(), QStringLiteral("Copy email"));
        QCOMPARE(w.filter->copyButton()->size(), QSize(25, 25));
    }
    // Hovering again shows the same popup, not a new one.
    HelpPopupFrame *first = qr ? w.filter->qrPopup() : w.filter->emailPopup();
    w.enterButton();
    QCOMPARE(qr ? w.filter->qrPopup() : w.filter->emailPopup(), first);
    // Counted over the whole window, so a second frame of either kind would be noticed even if the
    // filter no longer pointed to it.
    QCOMPARE(w.window->findChildren<HelpPopupFrame *>().size(), 1);
}

void HelpPopupTest::emailPopupHoldsOpen()
{
    SidebarWindow w;
    w.enterButton();
    HelpPopupFrame *popup = w.filter->emailPopup();
    QVERIFY(popup->isVisible());

    // From the button into the popup: still open well after the 120 ms.
    w.leave(w.button, popup->geometry().center());
    // More than twice the hide delay, so the delay has surely run out once with the cursor inside
    // the popup.
    QTest::qWait(250);
    QVERIFY(popup->isVisible());

    // Out of the popup to elsewhere: closed after the delay, not at once.
    w.leave(popup, w.outside());
    QVERIFY(popup->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!popup->isVisible(), 1000);
}

void HelpPopupTest::qrPopupClosesAfterLeavingTheButton()
{
    LanguageUtilities::instance()->setCurrentLanguage(QStringLiteral("zh_CN"));
    SidebarWindow w;
    w.enterButton();
    HelpPopupFrame *popup = w.filter->qrPopup();
    QVERIFY(popup->isVisible());

    // The cursor rests on the QR popup, which does not hold it open.
    QElapsedTimer clock;
    // Started before the Leave is sent, so the measured time cannot be shorter than the delay
    // itself.
    clock.start();
    w.leave(w.button, popup->geometry().center());
    QVERIFY(popup->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!popup->isVisible(), 1000);
    // 10 ms below the nominal 120, since a timer may fire slightly early.
    QVERIFY2(clock.elapsed() >= 110, qPrintable(QString::number(clock.elapsed())));
}

void HelpPopupTest::cursorBackOnTheButtonKeepsItOpen()
{
    SidebarWindow w;
    w.enterButton();
    HelpPopupFrame *popup = w.filter->emailPopup();
    w.leave(w.button, w.outside());
    // Only the cursor returns; no Enter event is sent. That the popup stays open therefore shows
    // that the position is checked when the delay ends, and that closing does not depend on events
    // alone.
    QCursor::setPos(w.button->mapToGlobal(w.button->rect().center()));
    QTest::qWait(250);
    QVERIFY(popup->isVisible());
}

void HelpPopupTest::copyButtonCopiesAndShowsTheMark()
{
    SidebarWindow w;
    w.enterButton();
    // Emptied first, so that an address left over from an earlier copy cannot make the check pass.
    QGuiApplication::clipboard()->clear();
    QPushButton *copy = w.filter->copyButton();
    copy->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), ProductProfile::supportEmail());
    QCOMPARE(copy->text(), QStringLiteral("\u2713"));
    // The mark goes back to the copy sign after the 60 ms set in SidebarWindow. The defaults are
    // therefore read from a fresh HelpPopupTimings below.
    QTRY_COMPARE_WITH_TIMEOUT(copy->text(), QStringLiteral("\u29c9"), 1000);

    // The default is 900 ms.
    QCOMPARE(HelpPopupTimings().copiedMarkMs, 900);
    QCOMPARE(HelpPopupTimings().hideDelayMs, 120);
}

// The popup is 16 pixels narrower than the button's parent, at least 80 wide and never wider than
// a positive cap: 248 gives 232, and 60 would give 44 and becomes 80. Two codes share what is left
// after 30 pixels: (232 - 30) / 2 = 101.
void HelpPopupTest::qrSizes_data()
{
    QTest::addColumn<int>("sidebarWidth");
    QTest::addColumn<int>("widthLimit");
    QTest::addColumn<int>("popupWidth");
    QTest::addColumn<int>("side");
    QTest::newRow("wizard sidebar") << 248 << -1 << 232 << 101;
    QTest::newRow("wide parent, capped like the update window") << 1136 << 232 << 232 << 101;
    QTest::newRow("wide parent, no cap") << 600 << 0 << 584 << 277;
    QTest::newRow("narrow parent, at least 80") << 60 << -1 << 80 << 25;
    // The cap beats the minimum of 80, so the popup is 70 wide. The codes would come to (70 - 30)
    // / 2 = 20 and are held at their own minimum of 24.
    QTest::newRow("cap below 80, smallest code") << 248 << 70 << 70 << 24;
}

void HelpPopupTest::qrSizes()
{
    QFETCH(int, sidebarWidth);
    QFETCH(int, widthLimit);
    QFETCH(int, popupWidth);
    QFETCH(int, side);
    LanguageUtilities::instance()->setCurrentLanguage(QStringLiteral("zh_HK"));
    SidebarWindow w(sidebarWidth, widthLimit);
    w.enterButton();
    QCOMPARE(w.filter->qrPopup()->width(), popupWidth);
    for (QLabel *label : w.filter->qrLabels()) {
        QCOMPARE(label->size(), QSize(side, side));
        const QPixmap code = label->pixmap(Qt::ReturnByValue);
        // A pixmap's size is in device pixels. On a screen with ratio 2 the code is 202 pixels
        // wide and still has to come out as 101 here.
        QCOMPARE(code.size() / code.devicePixelRatio(), QSize(side, side));
    }

    // A resized sidebar is measured again on the next hover.
    if (widthLimit == -1 && sidebarWidth == 248) {
        // 200 - 16 gives a popup of 184, and (184 - 30) / 2 gives codes of 77. The popup already
        // exists at this point, so both it and its codes have to be resized, not just created at
        // the right size.
        w.sidebar->setFixedWidth(200);
        w.enterButton();
        QCOMPARE(w.filter->qrPopup()->width(), 184);
        QCOMPARE(w.filter->qrLabels().first()->width(), 77);
    }
}

// The popup is centred on the button, whose middle is 82 pixels from its left edge, and then kept
// 8 pixels inside the parent. With the button at 430 and a popup of 200 the centre gives 430 + 82
// - 100 = 412, which is past 600 - 200 - 8 = 392, so 392 is used. If both edges cannot be kept,
// the left one counts: 100 - 300 - 8 is negative and becomes 8.
void HelpPopupTest::placement_data()
{
    QTest::addColumn<int>("parentWidth");
    QTest::addColumn<int>("buttonX");
    QTest::addColumn<int>("popupWidth");
    QTest::addColumn<int>("expectedX"); // relative to the parent's left edge
    QTest::newRow("centred on the button") << 600 << 200 << 100 << 200 + 82 - 50;
    QTest::newRow("pushed right of the left edge") << 248 << 0 << 232 << 8;
    QTest::newRow("pushed left of the right edge") << 600 << 430 << 200 << 600 - 200 - 8;
    QTest::newRow("too wide: the left edge wins") << 100 << 0 << 300 << 8;
}

void HelpPopupTest::placement()
{
    QFETCH(int, parentWidth);
    QFETCH(int, buttonX);
    QFETCH(int, popupWidth);
    QFETCH(int, expectedX);
    QWidget window;
    window.setGeometry(250, 300, 900, 600);
    auto *parent = new QWidget(&window);
    // The parent sits 40 pixels into a window that is itself off the screen's corner, so mixing up
    // parent, window and screen coordinates would give a wrong x.
    parent->setGeometry(40, 0, parentWidth, 600);
    auto *button = new QPushButton(parent);
    button->setGeometry(buttonX, 500, 165, 38);
    window.show();
    // Lives on the stack although it has a parent. Being declared after the window it is destroyed
    // first and leaves the parent's child list, so the window does not delete it again.
    HelpPopupFrame popup(&window);
    popup.setFixedSize(popupWidth, 90);

    // Also shows the popup, which the next check relies on; the test never calls show() on it.
    positionHelpPopup(&popup, button);
    QVERIFY(popup.isVisible());
    const QPoint parentLeft = parent->mapToGlobal(QPoint(0, 0));
    QCOMPARE(popup.x() - parentLeft.x(), expectedX);
    // 8 pixels above the button.
    QCOMPARE(popup.y(), button->mapToGlobal(QPoint(0, 0)).y() - 90 - 8);
}

LOOM_WIDGET_TEST_MAIN(HelpPopupTest)
#include "tst_helppopup.moc"
