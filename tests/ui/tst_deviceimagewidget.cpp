/*
 * Checks how a picture widget scales still images, plays GIF animations and reacts to a new path
 * or size. The tests make their own input, solid-colour pictures and hand-coded GIFs, in one
 * temporary folder that lives as long as the test object. What the widget shows is read back from
 * its pixmap, as a size in device pixels or as the colour at the centre, so the expectations also
 * hold at a screen density other than 1.
 */
#include "tests/support/widgettestmain.h"
#include "ui/wizard/deviceimagewidget.h"

#include <QFile>
#include <QMovie>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Writes a looping GIF of solid-colour frames (4-colour palette). The image
// data is LZW-coded the simple way: a clear code after every two pixels, so
// every code stays 3 bits wide.
bool writeSolidGif(const QString &path, const QSize &size, const QList<QColor> &frames, int delayCs)
{
    // A colour index is also the LZW code written for it, and 4 and 5 are the clear and end codes,
    // so frames may hold at most four entries (0 to 3).
    QByteArray out("GIF89a");
    const auto word = [&out](int v) { out.append(char(v & 0xff)).append(char((v >> 8) & 0xff)); };
    word(size.width());
    word(size.height());
    out.append(char(0xf1)).append('\0').append('\0'); // global table of 4 entries
    for (int i = 0; i < 4; ++i) {
        const QColor c = i < frames.size() ? frames.at(i) : QColor(Qt::black);
        out.append(char(c.red())).append(char(c.green())).append(char(c.blue()));
    }
    out.append("\x21\xff\x0bNETSCAPE2.0\x03\x01", 16);
    word(0); // loop forever
    out.append('\0');
    for (int f = 0; f < frames.size(); ++f) {
        // The explicit length is needed: the block contains a zero byte, at which a plain append
        // would stop.
        out.append("\x21\xf9\x04\x00", 4);
        word(delayCs);
        out.append('\0').append('\0');
        out.append(',');
        word(0);
        word(0);
        word(size.width());
        word(size.height());
        out.append('\0');
        out.append(char(2)); // minimum code size
        QByteArray data;
        quint32 bits = 0;
        int count = 0;
        // Packs 3-bit codes from the low end and moves out whole bytes. An 8 x 6 frame gives 24
        // clear codes, 48 pixels and one end code: 73 codes or 219 bits, so 27 bytes with 3 bits
        // left over for a last one.
        const auto code = [&](int value) {
            bits |= quint32(value) << count;
            count += 3;
            while (count >= 8) {
                data.append(char(bits & 0xff));
                bits >>= 8;
                count -= 8;
            }
        };
        const int pixels = size.width() * size.height();
        for (int p = 0; p < pixels; ++p) {
            if (p % 2 == 0)
                code(4);
            code(f);
        }
        code(5);
        if (count > 0)
            data.append(char(bits & 0xff));
        // The length of a sub-block is a single byte, so longer data is cut at 255; a zero length
        // afterwards ends the image.
        for (int i = 0; i < data.size(); i += 255) {
            const QByteArray block = data.mid(i, 255);
            out.append(char(block.size())).append(block);
        }
        out.append('\0');
    }
    out.append(';');
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(out) == out.size();
}

// Gives an invalid colour when the widget has no pixmap, which equals none of the colours the
// tests expect. The centre is taken in the image's own pixels, so the density does not matter.
QColor centreColour(const DeviceImageWidget &widget)
{
    const QPixmap pixmap = widget.pixmap(Qt::ReturnByValue);
    if (pixmap.isNull())
        return QColor();
    const QImage image = pixmap.toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

} // namespace

class DeviceImageWidgetTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    void stillPictureAtScreenDensity();
    void missingPictureShowsNothing();
    void animationPlaysInALoop();
    void brokenGifFallsBackToStillLoading();
    void newPathReplacesTheAnimation();
    void createdWithoutSizeLoadsOnceSized();

private:
    // The suffix of the name decides the file format. The folder is shared by the test functions,
    // so names must differ between them, and absent.png has to stay unwritten.
    QString picture(const QString &name, const QSize &size, const QColor &colour)
    {
        QImage image(size, QImage::Format_RGB32);
        image.fill(colour);
        const QString path = m_dir.filePath(name);
        image.save(path);
        return path;
    }
    QTemporaryDir m_dir;
};

void DeviceImageWidgetTest::stillPictureAtScreenDensity()
{
    DeviceImageWidget widget(picture(QStringLiteral("wide.png"), QSize(400, 100), Qt::red));
    widget.setFixedSize(112, 84);
    widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
    QCOMPARE(widget.alignment(), Qt::AlignCenter);
    QVERIFY(!widget.isAnimated());
    // At density 2 the same 112 x 28 logical pixels are 224 x 56 in the pixmap.
    const qreal ratio = widget.devicePixelRatioF();
    const QPixmap shown = widget.pixmap(Qt::ReturnByValue);
    QVERIFY(!shown.isNull());
    QCOMPARE(shown.devicePixelRatio(), ratio);
    // 4:1 into 112 x 84 keeps the ratio: 112 x 28 logical pixels.
    QCOMPARE(shown.size(), QSize(qRound(112 * ratio), qRound(28 * ratio)));

    widget.setFixedSize(56, 84);
    QCOMPARE(widget.pixmap(Qt::ReturnByValue).size(), QSize(qRound(56 * ratio), qRound(14 * ratio)));
}

void DeviceImageWidgetTest::missingPictureShowsNothing()
{
    DeviceImageWidget missing(m_dir.filePath(QStringLiteral("absent.png")));
    missing.setFixedSize(112, 84);
    QVERIFY(missing.pixmap(Qt::ReturnByValue).isNull());
    // Braces, since with parentheses this would declare a function.
    DeviceImageWidget empty{QString()};
    empty.setFixedSize(112, 84);
    QVERIFY(empty.pixmap(Qt::ReturnByValue).isNull());
}

void DeviceImageWidgetTest::animationPlaysInALoop()
{
    // The upper-case suffix must be taken for an animation as well. Two frames of 2 hundredths of
    // a second make a round of about 40 ms, so many rounds fit into the wait below.
    const QString path = m_dir.filePath(QStringLiteral("blink.GIF"));
    QVERIFY(writeSolidGif(path, QSize(8, 6), {QColor(255, 0, 0), QColor(0, 0, 255)}, 2));

    DeviceImageWidget widget(path);
    widget.setFixedSize(112, 84);
    QVERIFY(widget.isAnimated());
    QMovie *movie = widget.movie();
    QCOMPARE(movie->parent(), &widget);
    QCOMPARE(movie->cacheMode(), QMovie::CacheAll);
    QCOMPARE(movie->frameCount(), 2);
    QCOMPARE(movie->state(), QMovie::Running);
    QVERIFY(!widget.pixmap(Qt::ReturnByValue).isNull());

    // Both colours come round more than once: the frames are shown, and it loops.
    QSignalSpy frames(movie, &QMovie::frameChanged);
    int red = 0;
    int blue = 0;
    connect(movie, &QMovie::frameChanged, &widget, [&] {
        const QColor c = centreColour(widget);
        if (c.red() > 200 && c.blue() < 50)
            ++red;
        else if (c.blue() > 200 && c.red() < 50)
            ++blue;
    });
    QTRY_VERIFY_WITH_TIMEOUT(red >= 2 && blue >= 2, 5000);
    const QPixmap shown = widget.pixmap(Qt::ReturnByValue);
    QCOMPARE(shown.devicePixelRatio(), widget.devicePixelRatioF());
    // 8 x 6 has the shape of 112 x 84 (14 times larger both ways), so the frame fills the full
    // width.
    QCOMPARE(shown.width(), qRound(112 * widget.devicePixelRatioF()));
}

void DeviceImageWidgetTest::brokenGifFallsBackToStillLoading()
{
    const QString path = m_dir.filePath(QStringLiteral("broken.gif"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("not a picture");
    file.close();
    DeviceImageWidget widget(path);
    widget.setFixedSize(112, 84);
    QVERIFY(!widget.isAnimated());
    QVERIFY(widget.findChildren<QMovie *>().isEmpty());
    QVERIFY(widget.pixmap(Qt::ReturnByValue).isNull());
}

void DeviceImageWidgetTest::newPathReplacesTheAnimation()
{
    const QString gif = m_dir.filePath(QStringLiteral("blink2.gif"));
    QVERIFY(writeSolidGif(gif, QSize(8, 6), {QColor(255, 0, 0), QColor(0, 0, 255)}, 2));
    DeviceImageWidget widget(gif);
    widget.setFixedSize(112, 84);
    QVERIFY(widget.isAnimated());
    widget.setImagePath(picture(QStringLiteral("green.png"), QSize(40, 30), Qt::green));
    QVERIFY(!widget.isAnimated());
    // Waits, because the old movie may be deleted from the event loop rather than at once.
    QTRY_COMPARE(widget.findChildren<QMovie *>().size(), 0);
    QCOMPARE(centreColour(widget), QColor(Qt::green));
    widget.setImagePath(QString());
    QVERIFY(widget.pixmap(Qt::ReturnByValue).isNull());
}

void DeviceImageWidgetTest::createdWithoutSizeLoadsOnceSized()
{
    QWidget parent;
    parent.resize(200, 200);
    auto *widget = new DeviceImageWidget(QString(), &parent);
    widget->resize(0, 0);
    // The parent is shown first so that the later resize() reaches the child as an event at once;
    // for a hidden widget Qt holds the event back until it is shown.
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    widget->setImagePath(picture(QStringLiteral("later.png"), QSize(40, 30), Qt::blue));
    QVERIFY(widget->pixmap(Qt::ReturnByValue).isNull());
    widget->resize(112, 84);
    QCOMPARE(centreColour(*widget), QColor(Qt::blue));
}

LOOM_WIDGET_TEST_MAIN(DeviceImageWidgetTest)
#include "tst_deviceimagewidget.moc"
