#include "tests/support/widgettestmain.h"
#include "ui/languagewidgets.h"
#include "ui/wizard/marqueelabel.h"

#include <QFontMetrics>
#include <QtTest>

namespace {

const QString kLongText = QStringLiteral("Tandrel Loom Keyboard Pro Wireless Edition");

int advance(const MarqueeLabel &label, const QString &text)
{
    return QFontMetrics(label.font()).horizontalAdvance(text);
}

} // namespace

class MarqueeLabelTest : public QObject
{
    Q_OBJECT

private slots:
    void fittingTextNeverScrolls();
    void timerFollowsTheWidth();
    void scrollsAndWrapsAtTextPlusGap();
    void sameTextKeepsTheOffset();
    void newTextResetsOnlyWhenNeeded();
    void fontChangeReconsidersTheTimer();
    void retranslationReachesTheLabel();
};

void MarqueeLabelTest::fittingTextNeverScrolls()
{
    MarqueeLabel label;
    label.setFont(uiFont(12, 50));
    label.resize(300, 20);
    label.setText(QStringLiteral("Loom"));
    label.show();
    QTest::qWait(100);
    QVERIFY(!label.isScrolling());
    QCOMPARE(label.scrollOffset(), 0.0);
    QCOMPARE(label.toolTip(), QStringLiteral("Loom"));
    QCOMPARE(MarqueeLabelTimings().tickMs, 30);
    QCOMPARE(MarqueeLabelTimings().step, 0.7);
}

void MarqueeLabelTest::timerFollowsTheWidth()
{
    MarqueeLabel label;
    label.setFont(uiFont(12, 50));
    label.setText(kLongText);
    const int width = advance(label, kLongText);
    label.resize(width + 10, 20);
    label.show(); // a hidden widget gets its resize events when shown
    QVERIFY(QTest::qWaitForWindowExposed(&label));
    QVERIFY(!label.isScrolling());

    label.resize(width - 1, 20);
    QVERIFY(label.isScrolling());
    label.resize(width, 20); // exactly as wide as the text: it fits
    QVERIFY(!label.isScrolling());

    // Contents margins narrow the room the text has.
    label.setContentsMargins(4, 0, 4, 0);
    label.resize(width + 4, 20);
    QVERIFY(label.isScrolling());
}

void MarqueeLabelTest::scrollsAndWrapsAtTextPlusGap()
{
    MarqueeLabel label;
    label.setFont(uiFont(12, 50));
    label.resize(60, 20);
    MarqueeLabelTimings timings;
    timings.tickMs = 1;
    timings.step = 3.5;
    label.setTimings(timings);
    label.setText(kLongText);
    QVERIFY(label.isScrolling());

    // One step a tick, back to 0 once a whole cycle (text and gap) has passed.
    const qreal cycle = label.textWidth() + label.gap();
    qreal highest = 0;
    bool wrapped = false;
    qreal previous = label.scrollOffset();
    QElapsedTimer clock;
    clock.start();
    while (!wrapped && clock.elapsed() < 10000) {
        QTest::qWait(5);
        const qreal offset = label.scrollOffset();
        QVERIFY2(offset < cycle, qPrintable(QString::number(offset)));
        if (offset < previous)
            wrapped = true;
        else
            highest = qMax(highest, offset);
        previous = offset;
    }
    QVERIFY(wrapped);
    QVERIFY2(highest > cycle - 3.5 * 10, qPrintable(QStringLiteral("%1 of %2").arg(highest).arg(cycle)));
    // Each tick is a whole multiple of the step after a wrap to zero.
    const qreal steps = label.scrollOffset() / 3.5;
    QVERIFY(qAbs(steps - qRound(steps)) < 1e-6);
}

void MarqueeLabelTest::sameTextKeepsTheOffset()
{
    MarqueeLabel label;
    label.setFont(uiFont(12, 50));
    label.resize(60, 20);
    MarqueeLabelTimings timings;
    timings.tickMs = 1;
    label.setTimings(timings);
    label.setText(kLongText);
    QTRY_VERIFY(label.scrollOffset() > 5);
    label.setTimings(MarqueeLabelTimings{1000000, 0.7}); // freeze it
    const qreal offset = label.scrollOffset();
    label.setText(kLongText);
    QCOMPARE(label.scrollOffset(), offset);
    QVERIFY(label.isScrolling());
}

void MarqueeLabelTest::newTextResetsOnlyWhenNeeded()
{
    MarqueeLabel label;
    label.setFont(uiFont(12, 50));
    label.resize(60, 20);
    const QString shortText = QStringLiteral("Tandrel Pad Mini");
    QVERIFY(advance(label, shortText) > 60);
    MarqueeLabelTimings timings;
    timings.tickMs = 1;
    label.setTimings(timings);
    label.setText(kLongText);
    // Run until the offset is beyond the short text's cycle but not yet through the long one's.
    QTRY_VERIFY(label.scrollOffset() > advance(label, shortText) + 32 + 1);
    label.setTimings(MarqueeLabelTimings{1000000, 0.7});
    const qreal offset = label.scrollOffset();
    QVERIFY(offset < advance(label, kLongText) + 32);

    // Another long text continues from where the old one was.
    label.setText(kLongText + QStringLiteral(" 2"));
    QCOMPARE(label.scrollOffset(), offset);
    QCOMPARE(label.toolTip(), kLongText + QStringLiteral(" 2"));

    // A shorter one whose cycle the offset has passed starts over, still scrolling.
    label.setText(shortText);
    QCOMPARE(label.scrollOffset(), 0.0);
    QVERIFY(label.isScrolling());

    // A text that fits stops the timer and starts at 0.
    label.setTimings(timings);
    QTRY_VERIFY(label.scrollOffset() > 3);
    label.setText(QStringLiteral("K2"));
    QCOMPARE(label.scrollOffset(), 0.0);
    QVERIFY(!label.isScrolling());
}

void MarqueeLabelTest::fontChangeReconsidersTheTimer()
{
    MarqueeLabel label;
    label.setFont(uiFont(12, 50));
    label.setText(QStringLiteral("Tandrel Pad"));
    label.resize(advance(label, QStringLiteral("Tandrel Pad")) + 2, 20);
    label.show();
    QVERIFY(QTest::qWaitForWindowExposed(&label));
    QVERIFY(!label.isScrolling());
    label.setFont(uiFont(24, 50));
    QVERIFY(label.isScrolling());
}

void MarqueeLabelTest::retranslationReachesTheLabel()
{
    QWidget root;
    auto *label = new MarqueeLabel(&root);
    markTranslatable(label, QStringLiteral("Widget_DeviceModel"), QStringLiteral("设备型号：  %1"));
    label->setProperty("translationArg", QStringLiteral("K2"));
    retranslateWidgets(&root);
    QCOMPARE(label->text(), QStringLiteral("设备型号：  K2"));
}

LOOM_WIDGET_TEST_MAIN(MarqueeLabelTest)
#include "tst_marqueelabel.moc"
