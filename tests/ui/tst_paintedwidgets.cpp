/*
 * Renders the wizard's painted widgets to images and checks them in two ways: against stored
 * reference pictures, and by the colour of single pixels. Both are table-driven; a row holds a
 * factory rather than a widget, so each run builds a fresh one and owns it through a unique_ptr.
 * The factories receive the test's temporary directory, where those that need a source picture
 * write it first. The remaining tests cover what a single picture cannot show: sizes and flags,
 * repaint counts, the turning arc, the logo's font size and a panel without a picture.
 */
#include "tests/support/widgettestmain.h"
#include "tests/ui/imagecompare.h"
#include "ui/languagewidgets.h"
#include "ui/wizard/brandlogowidget.h"
#include "ui/wizard/centeredcombobox.h"
#include "ui/wizard/deviceimagewidget.h"
#include "ui/wizard/helppopupframe.h"
#include "ui/wizard/installcontenticon.h"
#include "ui/wizard/lockmark.h"
#include "ui/wizard/marqueelabel.h"
#include "ui/wizard/selectionbadge.h"
#include "ui/wizard/startbutton.h"
#include "ui/wizard/taskstateindicator.h"
#include "ui/wizard/welcomesideimagepanel.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

using WidgetFactory = std::function<QWidget *(const QString &workDir)>;

// A picture with distinct regions, so the panel's cover-scaling and
// centring show in the rendered image.
QString writeTestPicture(const QString &dir, const QSize &size)
{
    QImage picture(size, QImage::Format_ARGB32);
    QPainter painter(&picture);
    // The vertical gradient gives each height its own colour, so a sampled pixel tells which row
    // of the picture landed there.
    QLinearGradient gradient(0, 0, 0, size.height());
    gradient.setColorAt(0, QColor(40, 90, 200));
    gradient.setColorAt(1, QColor(250, 180, 60));
    painter.fillRect(picture.rect(), gradient);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(20, 160, 90));
    // Both sides use the width, so this is a circle. At 300 x 400 it is 150 across and starts at
    // (75, 140); at 200 x 100 it runs from y 35 to 135 and is cut off at the bottom edge.
    painter.drawEllipse(QRectF(size.width() * 0.25, size.height() * 0.35, size.width() * 0.5, size.width() * 0.5));
    // The painter has to let go of the image before it is saved.
    painter.end();
    // The size is part of the name, so pictures of different sizes do not overwrite each other.
    const QString path = dir + QStringLiteral("/picture-%1x%2.png").arg(size.width()).arg(size.height());
    picture.save(path);
    return path;
}

// Takes a plain int so that rows can also pass values beyond 0 to 4. As with the other helpers
// here, the widget has no parent and belongs to the caller.
QWidget *taskState(int state)
{
    auto *indicator = new TaskStateIndicator;
    indicator->setState(state);
    return indicator;
}

QWidget *startButton(bool pressed, bool hovered)
{
    auto *button = new StartButton;
    button->setFixedSize(400, 48);
    button->setText(QStringLiteral("开始使用"));
    // Sets the pressed look directly, without a mouse event.
    button->setDown(pressed);
    // This attribute is what underMouse() reports, so the hovered look does not depend on where
    // the real cursor is.
    button->setAttribute(Qt::WA_UnderMouse, hovered);
    return button;
}

QWidget *brandLogo(const QSize &size, const QString &name = QString())
{
    auto *logo = new BrandLogoWidget;
    logo->setFixedSize(size);
    // Without a name the logo keeps the one it starts with.
    if (!name.isEmpty())
        logo->setDisplayName(name);
    return logo;
}

QWidget *marquee(const QString &text, int width, Qt::Alignment alignment = Qt::AlignRight | Qt::AlignVCenter)
{
    auto *label = new MarqueeLabel;
    label->setFont(uiFont(12, 50));
    // The fixed width decides whether a text fits or overflows.
    label->setFixedSize(width, 20);
    label->setAlignment(alignment);
    label->setText(text);
    return label;
}

// A pixel of the logical picture, sampled at its centre at any density.
QColor sample(const QImage &image, const QPointF &point)
{
    // Points are logical pixels. (11, 3) reads pixel (11, 3) at ratio 1 and (23, 7) at ratio 2,
    // since (11 + 0.5) * 2 = 23 and (3 + 0.5) * 2 = 7.
    const qreal ratio = image.devicePixelRatio();
    return image.pixelColor(qFloor((point.x() + 0.5) * ratio), qFloor((point.y() + 0.5) * ratio));
}

bool near(const QColor &actual, const QColor &expected)
{
    // Each channel may be off by 6, so a blue of 192 accepts 186 to 198. Alpha counts too, which
    // keeps an opaque black pixel from passing as a transparent one.
    return qAbs(actual.red() - expected.red()) <= 6 && qAbs(actual.green() - expected.green()) <= 6
        && qAbs(actual.blue() - expected.blue()) <= 6 && qAbs(actual.alpha() - expected.alpha()) <= 6;
}

QString describe(const QColor &colour)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(colour.red()).arg(colour.green()).arg(colour.blue()).arg(colour.alpha());
}

} // namespace

// Lets a factory be stored in a test data column and fetched again. The macro must stand outside
// any namespace and before the first use of the type as a column.
Q_DECLARE_METATYPE(WidgetFactory)

class PaintedWidgetsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void matchesReference_data();
    void matchesReference();
    void comparisonSeesSmallChanges();
    void paintsTheGivenColours_data();
    void paintsTheGivenColours();
    void sizesAndFlags();
    void taskStateRepaintsOnlyOnChange();
    void downloadingArcTurns();
    void brandLogoShrinksThenElides();
    void sidePanelWithoutPictureDrawsNothing();

private:
    QTemporaryDir m_dir;
};

void PaintedWidgetsTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    qInfo("device-pixel ratio %g", qApp->devicePixelRatio());
}

// The row name is also the name from which the reference path is made, so renaming a row means its
// reference picture has to follow.
void PaintedWidgetsTest::matchesReference_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<WidgetFactory>("factory");
    const auto add = [](const char *name, const WidgetFactory &factory) {
        QTest::newRow(name) << QString::fromLatin1(name) << factory;
    };
    add("selection-badge", [](const QString &) { return new SelectionBadge; });
    add("lock-mark", [](const QString &) { return new LockMark; });
    add("task-waiting", [](const QString &) { return taskState(0); });
    add("task-downloading", [](const QString &) { return taskState(1); });
    add("task-paused", [](const QString &) { return taskState(2); });
    add("task-complete", [](const QString &) { return taskState(3); });
    add("task-failed", [](const QString &) { return taskState(4); });
    // 9 is outside the known states; such a value must still give a stable picture.
    add("task-other", [](const QString &) { return taskState(9); });
    add("content-core", [](const QString &) { return new InstallContentIcon(1); });
    add("content-resources", [](const QString &) { return new InstallContentIcon(3); });
    add("brand-sidebar", [](const QString &) { return brandLogo(QSize(205, 54)); });
    add("brand-welcome", [](const QString &) { return brandLogo(QSize(270, 68)); });
    add("brand-compact", [](const QString &) { return brandLogo(QSize(404, 42)); });
    add("brand-long-name", [](const QString &) {
        // The name is too long for this logo size, so the picture shows the smallest font and the
        // elided text.
        return brandLogo(QSize(205, 54), QStringLiteral("Tandrel Loom Professional Studio Edition"));
    });
    add("start-button", [](const QString &) { return startButton(false, false); });
    add("start-button-hovered", [](const QString &) { return startButton(false, true); });
    // Pressed comes together with hovered, as with a real mouse press; the pressed look has to
    // win.
    add("start-button-pressed", [](const QString &) { return startButton(true, true); });
    add("centered-combo", [](const QString &) {
        auto *combo = new CenteredComboBox;
        combo->setFixedSize(150, 30);
        combo->setFont(uiFont(12, 63));
        combo->setStyleSheet(QStringLiteral(
            "QComboBox { background: white; color: #111827; border: 1px solid #d4dae6; border-radius: 8px; "
            "padding: 0 10px; }QComboBox:hover { border: 1px solid #0d45c0; }QComboBox::drop-down { border: none; "
            "width: 0px; }QComboBox::down-arrow { image: none; width: 0px; height: 0px; }QComboBox "
            "QAbstractItemView { background: white; color: #111827; border: 1px solid #d4dae6; "
            "selection-background-color: #edf4ff; selection-color: #0d45c0; outline: none; }"));
        // The first item added to an empty combo box becomes the current one, so this is the text
        // in the picture.
        combo->addItem(QStringLiteral("简体中文"), QStringLiteral("zh_CN"));
        combo->addItem(QStringLiteral("English"), QStringLiteral("en"));
        return combo;
    });
    add("help-popup-frame", [](const QString &) {
        auto *frame = new HelpPopupFrame;
        frame->resize(190, 90);
        return frame;
    });
    add("marquee-fits", [](const QString &) { return marquee(QStringLiteral("Tandrel Pad"), 160); });
    add("marquee-fits-left", [](const QString &) {
        return marquee(QStringLiteral("Tandrel Pad"), 160, Qt::AlignLeft | Qt::AlignVCenter);
    });
    // Longer text in less room than the rows above, so this one shows the label when its text does
    // not fit.
    add("marquee-overflows", [](const QString &) {
        return marquee(QStringLiteral("设备型号：  Tandrel Loom Keyboard Pro"), 120);
    });
    add("welcome-side-panel", [](const QString &dir) {
        auto *panel = new WelcomeSideImagePanel(nullptr, writeTestPicture(dir, QSize(300, 400)));
        panel->setFixedHeight(320);
        return panel;
    });
    add("device-image", [](const QString &dir) {
        // The picture is 2:1 and the widget 4:3, so the way the widget fits one into the other
        // shows in the result.
        auto *image = new DeviceImageWidget(writeTestPicture(dir, QSize(200, 100)));
        image->setFixedSize(112, 84);
        return image;
    });
}

void PaintedWidgetsTest::matchesReference()
{
    QFETCH(QString, name);
    QFETCH(WidgetFactory, factory);
    // The checks below return from the function when they fail; the unique_ptr deletes the widget
    // on those paths too.
    std::unique_ptr<QWidget> widget(factory(m_dir.path()));
    const QImage actual = renderWidget(widget.get());
    const QString path = referenceImagePath(name);

    // LOOM_WRITE_REFERENCE_IMAGES=1 records the current pictures after a
    // deliberate change of a widget's look; look at them before committing.
    if (qEnvironmentVariableIntValue("LOOM_WRITE_REFERENCE_IMAGES") == 1) {
        // In recording mode the row ends after saving, without a comparison, so a pass here says
        // nothing about the widget's look.
        QVERIFY2(actual.save(path), qPrintable(path));
        qWarning("wrote %s", qPrintable(path));
        return;
    }
    const QImage reference(path);
    // A missing or unreadable file loads as a null image. That must fail the row instead of being
    // compared.
    QVERIFY2(!reference.isNull(), qPrintable(QStringLiteral("no reference image %1").arg(path)));
    const ImageDifference difference = compareImages(actual, reference);
    if (!difference.matches()) {
        const QString failed = m_dir.path() + QStringLiteral("/%1-actual.png").arg(name);
        actual.save(failed);
        // The detail and the path are filled in by one call, so a marker that happens to be in the
        // detail is not replaced by the path.
        QFAIL(qPrintable(QStringLiteral("%1: %2 pixels differ (allowed %3) %4; rendered: %5")
                             .arg(name).arg(difference.differing).arg(difference.allowed)
                             .arg(difference.detail, failed)));
    }
}

// The comparison would hide nothing if it were too tolerant: a mark moved
// by one pixel or drawn a shade off must count as a difference.
void PaintedWidgetsTest::comparisonSeesSmallChanges()
{
    SelectionBadge badge;
    const QImage image = renderWidget(&badge);
    // The untouched image has to match itself first; otherwise the two mismatches below would
    // prove nothing.
    QVERIFY(compareImages(image, image).matches());

    const int ratio = qRound(image.devicePixelRatio());
    QImage moved(image.size(), image.format());
    // A new QImage holds undefined pixels, and the shifted drawing leaves a strip at the left
    // uncovered.
    moved.fill(Qt::transparent);
    QPainter painter(&moved);
    painter.drawImage(QPoint(ratio, 0), image);
    painter.end();
    QVERIFY(!compareImages(moved, image).matches());

    // This format stores colours without premultiplied alpha, so the colours written below are
    // kept exactly.
    QImage recoloured = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < recoloured.height(); ++y) {
        for (int x = 0; x < recoloured.width(); ++x) {
            QColor c = recoloured.pixelColor(x, y);
            // Picks the nearly opaque blue of the disc, (13, 69, 192), and leaves the white check
            // alone because its red is 255. Only blue changes, from 192 to 140, and each pixel
            // keeps its alpha.
            if (c.alpha() > 200 && c.blue() > 150 && c.red() < 60)
                recoloured.setPixelColor(x, y, QColor(13, 69, 140, c.alpha()));
        }
    }
    QVERIFY(!compareImages(recoloured, image).matches());
}

// Points are in logical pixels from the widget's top left corner; sample() adds half a pixel, so
// 11.5 means the boundary at 12.
void PaintedWidgetsTest::paintsTheGivenColours_data()
{
    QTest::addColumn<WidgetFactory>("factory");
    QTest::addColumn<QPointF>("point");
    QTest::addColumn<QColor>("colour");
    const QColor blue(13, 69, 192);
    const QColor white(Qt::white);
    const QColor none(0, 0, 0, 0);
    // Wraps a factory that needs no directory. It is captured by value because the row is run long
    // after this function has returned.
    const auto make = [](const std::function<QWidget *()> &f) { return WidgetFactory([f](const QString &) { return f(); }); };

    QTest::newRow("badge disc") << make([] { return new SelectionBadge; }) << QPointF(11, 3) << blue;
    QTest::newRow("badge check") << make([] { return new SelectionBadge; }) << QPointF(9, 14) << white;
    QTest::newRow("badge corner") << make([] { return new SelectionBadge; }) << QPointF(0, 0) << none;
    QTest::newRow("lock body") << make([] { return new LockMark; }) << QPointF(6, 8) << blue;
    // The opening of the shackle has to be see-through, not filled with white.
    QTest::newRow("lock inside shackle") << make([] { return new LockMark; }) << QPointF(5.5, 3) << none;
    // For the 24 x 24 indicator this point is the exact middle: (11.5 + 0.5) * ratio is half the
    // image at any density.
    QTest::newRow("waiting dot") << make([] { return taskState(0); }) << QPointF(11.5, 11.5) << QColor(125, 128, 133);
    QTest::newRow("waiting outside") << make([] { return taskState(0); }) << QPointF(5, 5) << none;
    // The centre must be empty and the ring blue, which tells a ring from a filled disc.
    QTest::newRow("downloading centre") << make([] { return taskState(1); }) << QPointF(11.5, 11.5) << none;
    QTest::newRow("downloading ring") << make([] { return taskState(1); }) << QPointF(11.5, 19) << blue;
    QTest::newRow("paused disc") << make([] { return taskState(2); }) << QPointF(5, 11.5) << QColor(245, 158, 11);
    QTest::newRow("paused bar") << make([] { return taskState(2); }) << QPointF(8.75, 11.5) << white;
    // Between the two bars the disc's own colour must show again.
    QTest::newRow("paused gap") << make([] { return taskState(2); }) << QPointF(11.5, 11.5) << QColor(245, 158, 11);
    QTest::newRow("failed disc") << make([] { return taskState(4); }) << QPointF(6, 11.5) << QColor(220, 38, 38);
    QTest::newRow("failed stroke") << make([] { return taskState(4); }) << QPointF(11.5, 9.5) << white;
    QTest::newRow("complete disc") << make([] { return taskState(3); }) << QPointF(11.5, 4) << blue;
    // An unknown state is expected to have the same blue disc as state 3 in the row above.
    QTest::newRow("other value disc") << make([] { return taskState(7); }) << QPointF(11.5, 4) << blue;
    QTest::newRow("resources circle") << make([] { return new InstallContentIcon(3); }) << QPointF(17.5, 3) << QColor(224, 250, 234);
    QTest::newRow("resources document") << make([] { return new InstallContentIcon(3); }) << QPointF(11, 16) << QColor(34, 190, 98);
    QTest::newRow("resources fold") << make([] { return new InstallContentIcon(3); }) << QPointF(23, 12) << QColor(224, 250, 234);
    QTest::newRow("core circle") << make([] { return new InstallContentIcon(1); }) << QPointF(17.5, 2) << QColor(237, 239, 255);
    QTest::newRow("start fill") << make([] { return startButton(false, false); }) << QPointF(20, 10) << QColor(42, 102, 244);
    QTest::newRow("start hovered") << make([] { return startButton(false, true); }) << QPointF(20, 10) << QColor(52, 114, 252);
    QTest::newRow("start pressed") << make([] { return startButton(true, true); }) << QPointF(20, 10) << QColor(31, 82, 208);
    // The arrow is placed from the right edge of the 400 pixel button, and 23.5 + 0.5 is half its
    // height of 48.
    QTest::newRow("start arrow") << make([] { return startButton(false, false); }) << QPointF(400 - 29 - 0.5, 23.5) << white;
    // The panel is 493 wide, so covering it scales the picture by 493 / 300 = 1.643 to a height of
    // 657. Of that, (657 - 320) / 2 = 168 pixels are cut off above, which is 102 rows of the
    // source. The gradient's red there is 40 + 210 * 102 / 400, about 94.
    const auto panel = [](const QString &dir) {
        auto *widget = new WelcomeSideImagePanel(nullptr, writeTestPicture(dir, QSize(300, 400)));
        widget->setFixedHeight(320);
        return widget;
    };
    // Only the left corners are rounded off; the top right one is checked to be square below.
    QTest::newRow("panel top-left corner cut") << WidgetFactory(panel) << QPointF(1, 1) << none;
    QTest::newRow("panel bottom-left corner cut") << WidgetFactory(panel) << QPointF(1, 318) << none;
    // The 300 x 400 picture covers 493 x 657, centred: its row 102 of 400 is at the top edge.
    QTest::newRow("panel top-right corner square") << WidgetFactory(panel) << QPointF(492, 0) << QColor(94, 113, 164);
    // The two logo band points differ by more than the tolerance, red 232 here against 244 at the
    // start, so a band in one flat colour fails one of them.
    QTest::newRow("panel logo band end") << WidgetFactory(panel) << QPointF(329, 1) << QColor(232, 236, 251);
    QTest::newRow("panel logo band start") << WidgetFactory(panel) << QPointF(16, 80) << QColor(244, 245, 252);
    QTest::newRow("panel footer band end") << WidgetFactory(panel) << QPointF(492, 300) << QColor(218, 225, 251);
    QTest::newRow("popup fill") << make([] { auto *f = new HelpPopupFrame; f->resize(100, 60); return f; }) << QPointF(50, 30) << white;
    QTest::newRow("popup corner") << make([] { auto *f = new HelpPopupFrame; f->resize(100, 60); return f; }) << QPointF(0, 0) << none;
}

// Spot checks against the figures given for each widget, independent of
// the reference pictures.
void PaintedWidgetsTest::paintsTheGivenColours()
{
    QFETCH(WidgetFactory, factory);
    QFETCH(QPointF, point);
    QFETCH(QColor, colour);
    std::unique_ptr<QWidget> widget(factory(m_dir.path()));
    // The rendered widget need not look right elsewhere: this test reads one pixel, and the
    // reference pictures cover the rest.
    const QColor actual = sample(renderWidget(widget.get()), point);
    QVERIFY2(near(actual, colour), qPrintable(QStringLiteral("%1 instead of %2").arg(describe(actual), describe(colour))));
}

// The sizes are read right after construction, without a layout or show(), so the constructors
// have to set them.
void PaintedWidgetsTest::sizesAndFlags()
{
    QCOMPARE(SelectionBadge().size(), QSize(22, 22));
    LockMark lock;
    QCOMPARE(lock.size(), QSize(12, 12));
    // Mouse events must pass through the mark to the widget beneath it.
    QVERIFY(lock.testAttribute(Qt::WA_TransparentForMouseEvents));
    QCOMPARE(TaskStateIndicator().size(), QSize(24, 24));
    InstallContentIcon core(1);
    QCOMPARE(core.size(), QSize(36, 36));
    // Style sheets and findChild() look widgets up by object name, so these names are part of the
    // interface. Type 1 has one, type 3 must have none.
    QCOMPARE(core.objectName(), QStringLiteral("productCoreSoftwareIcon"));
    QVERIFY(InstallContentIcon(3).objectName().isEmpty());
    BrandLogoWidget logo;
    QCOMPARE(logo.objectName(), QStringLiteral("productBrandWidget"));
    QVERIFY(logo.testAttribute(Qt::WA_TranslucentBackground));
    // An empty path means no picture, yet size, logo and footer text must be there all the same.
    WelcomeSideImagePanel panel(nullptr, QString());
    QCOMPARE(panel.objectName(), QStringLiteral("leftPanel"));
    QCOMPARE(panel.width(), 493);
    QVERIFY(panel.testAttribute(Qt::WA_TranslucentBackground));
    QCOMPARE(panel.logo()->size(), QSize(270, 68));
    QCOMPARE(panel.logo()->pos(), QPoint(31, 9));
    QVERIFY(panel.footerText().contains(QStringLiteral("2026.07.09.08")));
    HelpPopupFrame frame;
    QVERIFY(frame.windowFlags() & Qt::ToolTip);
    QVERIFY(frame.windowFlags() & Qt::FramelessWindowHint);
    // Showing the popup must not take the focus from the active window.
    QVERIFY(frame.testAttribute(Qt::WA_ShowWithoutActivating));
    QVERIFY(frame.testAttribute(Qt::WA_TranslucentBackground));
    // A filled background would cover the transparent corners that the "popup corner" row checks.
    QVERIFY(!frame.autoFillBackground());
    MarqueeLabel marquee;
    QCOMPARE(marquee.alignment(), Qt::AlignRight | Qt::AlignVCenter);
    // The gap is part of the distance the text scrolls before it starts over, which is the text
    // width plus this.
    QCOMPARE(marquee.gap(), 32.0);
    QCOMPARE(marquee.scrollOffset(), 0.0);
}

void PaintedWidgetsTest::taskStateRepaintsOnlyOnChange()
{
    TaskStateIndicator indicator;
    TaskStateIndicatorTimings still;
    still.spinTickMs = 0; // the downloading arc's own turning is counted below
    indicator.setTimings(still);
    indicator.show();
    QVERIFY(QTest::qWaitForWindowExposed(&indicator));
    // Lets the paints caused by showing the window finish before the counter is installed.
    QTest::qWait(20);

    struct PaintCounter : QObject
    {
        int paints = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::Paint)
                ++paints;
            // False passes the event on, so the indicator still paints while being counted.
            return false;
        }
    } counter;
    indicator.installEventFilter(&counter);

    // 0 is also the state a new indicator starts in, so none of these calls is a change. Events
    // are processed inside the loop because update() requests waiting together would be merged
    // into one paint.
    for (int i = 0; i < 5; ++i) {
        indicator.setState(0);
        QCoreApplication::processEvents();
    }
    QTest::qWait(30);
    QCOMPARE(counter.paints, 0);

    indicator.setState(1);
    QTRY_COMPARE(counter.paints, 1);
    indicator.setState(1);
    // Waits so that an unwanted second paint has time to arrive before the count is compared.
    QTest::qWait(30);
    QCOMPARE(counter.paints, 1);
    QCOMPARE(indicator.state(), 1);
}

// While downloading the arc turns; in every other state, and when hidden, it stands.
void PaintedWidgetsTest::downloadingArcTurns()
{
    TaskStateIndicator indicator;
    TaskStateIndicatorTimings fast;
    // A short tick keeps the wait for the first turn brief.
    fast.spinTickMs = 5;
    indicator.setTimings(fast);
    indicator.show();
    QVERIFY(QTest::qWaitForWindowExposed(&indicator));
    QVERIFY(!indicator.isSpinning());
    indicator.setState(1);
    QVERIFY(indicator.isSpinning());
    // The arc is moved by a timer, which needs a running event loop; the macro provides one while
    // it waits.
    QTRY_VERIFY(indicator.spinAngle() > 0.0);
    indicator.setState(2);
    QVERIFY(!indicator.isSpinning());
    // Read after the stop, so the check is that the angle stands still, whatever value it stopped
    // at.
    const qreal stopped = indicator.spinAngle();
    QTest::qWait(30);
    QCOMPARE(indicator.spinAngle(), stopped);
    // Starts the arc again first, so that it is the hiding that stops it and not the earlier
    // state.
    indicator.setState(1);
    indicator.hide();
    QVERIFY(!indicator.isSpinning());
}

void PaintedWidgetsTest::brandLogoShrinksThenElides()
{
    BrandLogoWidget logo;
    logo.setFixedSize(205, 54);
    // Icon side 50, so the name has 205 - 58 = 147 pixels.
    const qreal box = 205 - 58;
    logo.setDisplayName(QStringLiteral("Loom"));
    // A short name is not limited by the width and gets half the height: 54 / 2 = 27.
    QCOMPARE(logo.namePixelSize(), 27);

    // A name a little too wide at 27 px gets the largest size at which it fits.
    const QString medium = QStringLiteral("Tandrel Loom X");
    int expected = 27;
    // Works out the size by measuring with the same font function at weight 75, so the expectation
    // follows the fonts present on the machine instead of a fixed number.
    while (expected >= 12 && QFontMetricsF(uiFont(expected, 75)).horizontalAdvance(medium) > box)
        --expected;
    // Makes sure that the name really needs shrinking and still fits at 12 or more. With other
    // fonts it could miss that range, and the comparison below would then test another case.
    QVERIFY2(expected < 27 && expected >= 12, qPrintable(QString::number(expected)));
    logo.setDisplayName(medium);
    QCOMPARE(logo.namePixelSize(), expected);

    // One that does not fit even at 12 px stops at 11 and is elided.
    logo.setDisplayName(QStringLiteral("Tandrel Loom Professional Studio Edition for Teams"));
    QCOMPARE(logo.namePixelSize(), 11);

    // Low logos start at 18 px (height / 2 below 19), tall ones at most 28.
    logo.setDisplayName(QStringLiteral("L"));
    // The name stays the same from here on, so a resize alone has to work out the font size again.
    logo.setFixedSize(300, 36);
    QCOMPARE(logo.namePixelSize(), 18);
    logo.setFixedSize(300, 90);
    // Half of 90 would be 45, so this shows the upper limit.
    QCOMPARE(logo.namePixelSize(), 28);
}

void PaintedWidgetsTest::sidePanelWithoutPictureDrawsNothing()
{
    // The directory exists but no test writes this file, so loading the picture fails.
    WelcomeSideImagePanel panel(nullptr, m_dir.path() + QStringLiteral("/missing.png"));
    panel.setFixedHeight(200);
    QVERIFY(!panel.hasPicture());
    // Only the logo child paints; the bands and the footer stay away.
    const QImage image = renderWidget(&panel);
    // The logo covers x 31 to 300 and y 9 to 76. The three points lie outside it: right of the
    // logo, near the bottom in the middle, and at the left edge.
    QCOMPARE(sample(image, QPointF(400, 40)).alpha(), 0);
    QCOMPARE(sample(image, QPointF(246, 180)).alpha(), 0);
    QCOMPARE(sample(image, QPointF(5, 100)).alpha(), 0);
}

LOOM_WIDGET_TEST_MAIN(PaintedWidgetsTest)
#include "tst_paintedwidgets.moc"
