/*
 * Paints the update window's stage indicator and its background into images and checks single
 * pixels. painting_data() gives a state, its colour and which of three symbols belongs to it;
 * painting() then probes the ring, the empty area and one point for each symbol. The two pixel
 * helpers leave a gap between drawn and blank, so faint or wrongly coloured paint satisfies
 * neither.
 */
#include "tests/support/temporaryhome.h"
#include "tests/support/widgettestmain.h"
#include "ui/update/roundedupdatebackground.h"
#include "ui/update/updatestageindicator.h"

#include <QApplication>
#include <QImage>
#include <QtTest>

namespace {

// DrawChildren alone leaves out the window background, so a pixel that the widget itself does not
// paint keeps the transparent fill and blank() can detect it.
QImage render(QWidget &widget)
{
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// A pixel the pen covers: mostly opaque, in the expected colour.
bool inked(const QImage &image, int x, int y, const QColor &colour)
{
    const QColor pixel = image.pixelColor(x, y);
    return pixel.alpha() > 110 && qAbs(pixel.red() - colour.red()) < 40 && qAbs(pixel.green() - colour.green()) < 40
        && qAbs(pixel.blue() - colour.blue()) < 40;
}

bool blank(const QImage &image, int x, int y) { return image.pixelColor(x, y).alpha() < 20; }

} // namespace

class UpdateStageIndicatorTest : public QObject
{
    Q_OBJECT

private slots:
    void painting_data();
    void painting();
    void backgroundIsRoundedWhite();
};

void UpdateStageIndicatorTest::painting_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<bool>("clock");
    QTest::addColumn<bool>("tick");
    QTest::addColumn<bool>("cross");
    QTest::newRow("waiting") << 0 << QColor(QStringLiteral("#c7d0df")) << false << false << false;
    QTest::newRow("in progress") << 1 << QColor(QStringLiteral("#174bd1")) << true << false << false;
    QTest::newRow("completed") << 2 << QColor(QStringLiteral("#174bd1")) << false << true << false;
    QTest::newRow("failed") << 3 << QColor(QStringLiteral("#c62828")) << false << false << true;
    // A number outside 0 to 3 still gets the blue ring, but no symbol.
    QTest::newRow("unknown state") << 7 << QColor(QStringLiteral("#174bd1")) << false << false << false;
}

void UpdateStageIndicatorTest::painting()
{
    QFETCH(int, state);
    QFETCH(QColor, colour);
    QFETCH(bool, clock);
    QFETCH(bool, tick);
    QFETCH(bool, cross);

    UpdateStageIndicator indicator;
    QCOMPARE(indicator.size(), QSize(28, 28));
    QVERIFY(indicator.testAttribute(Qt::WA_TranslucentBackground));
    // The state is set by property name. On an undeclared name setProperty() would only add a
    // dynamic property, and the painting would not change.
    indicator.setProperty("stageState", state);
    const QImage image = render(indicator);

    // The ring: top, left, bottom and right of the circle inscribed at (2.5, 2.5) 23 x 23.
    QVERIFY(inked(image, 14, 2, colour));
    QVERIFY(inked(image, 2, 14, colour));
    QVERIFY(inked(image, 14, 25, colour));
    QVERIFY(inked(image, 25, 14, colour));
    // Outside the ring and well inside it nothing is drawn.
    QVERIFY(blank(image, 0, 0));
    QVERIFY(blank(image, 27, 27));
    QVERIFY(blank(image, 7, 20));

    // The clock's hour hand, the tick's long stroke, the cross's diagonal.
    QCOMPARE(inked(image, 14, 10, colour), clock);
    QCOMPARE(inked(image, 16, 13, colour), tick);
    QCOMPARE(inked(image, 11, 11, colour), cross);
    // The same three points again with the stricter test: an absent symbol must leave alpha below
    // 20, not merely miss the expected colour.
    QCOMPARE(blank(image, 14, 10), !clock);
    QCOMPARE(blank(image, 16, 13), !tick);
    QCOMPARE(blank(image, 11, 11), !cross);
}

void UpdateStageIndicatorTest::backgroundIsRoundedWhite()
{
    RoundedUpdateBackground background;
    background.resize(200, 100);
    background.setAttribute(Qt::WA_TranslucentBackground);
    const QImage image = render(background);
    QCOMPARE(image.pixelColor(100, 50), QColor(Qt::white));
    QCOMPARE(image.pixelColor(16, 0), QColor(Qt::white));
    QCOMPARE(image.pixelColor(0, 50), QColor(Qt::white));
    // The corners are cut by the 16 px radius.
    QVERIFY(blank(image, 0, 0));
    QVERIFY(blank(image, 199, 99));
    QVERIFY(blank(image, 2, 2));
    // Measured from the corner circle's centre at (16, 16), the middle of pixel (2, 2) is about
    // 19.1 away and cut off, while that of (5, 5) is about 14.8 away and fully covered.
    QCOMPARE(image.pixelColor(5, 5).alpha(), 255);
}

LOOM_WIDGET_TEST_MAIN(UpdateStageIndicatorTest)
#include "tst_updatestageindicator.moc"
