/*
 * Runs a probe program on a private X display for several kinds of window, once without and once
 * with xcompmgr, and judges the colours the probe prints. Each row first brings the compositing
 * manager into the wanted state, then passes the display's environment to the probe and parses its
 * one line of output. The display and the manager process are shared by the rows, so a row can
 * rely only on the state that setCompositor has confirmed.
 */
#include "platform/windowcompositing.h"
#include "tests/support/testmain.h"
#include "tests/support/testtools.h"
#include "tests/support/xvfbdisplay.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <QtTest>

namespace {

// Whether two "#rrggbb" colours are alike, channel by channel.
bool alike(const QString &a, const QString &b)
{
    const uint x = a.midRef(1).toUInt(nullptr, 16);
    const uint y = b.midRef(1).toUInt(nullptr, 16);
    for (int shift : {16, 8, 0}) {
        // Each channel may differ by up to 40. "#ff00ff" and "#e010f0" differ by 31, 16 and 15 and
        // count as alike; a difference of 41 in a single channel is enough to reject a pair.
        if (qAbs(int((x >> shift) & 0xff) - int((y >> shift) & 0xff)) > 40)
            return false;
    }
    return true;
}

} // namespace

// Rounded windows and popups on a real X server, with and without a
// compositing manager: their corners show what lies behind them, never black.
class RoundedWindowsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cornersShowWhatLiesBehind_data();
    void cornersShowWhatLiesBehind();

private:
    bool setCompositor(bool running);

    XvfbDisplay m_display;
    // Declared after the display, so it is destroyed first and the manager does not outlive its X
    // server.
    QProcess m_compositor;
};

void RoundedWindowsTest::initTestCase()
{
    QString error;
    QVERIFY2(m_display.start(&error), qPrintable(error));
    // desktopComposesTranslucentWindows() asks the display in DISPLAY.
    qputenv("DISPLAY", m_display.display().toLatin1());
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("xcompmgr")).isEmpty(),
             "xcompmgr is not installed (scripts/setup.sh installs it)");
}

void RoundedWindowsTest::cleanupTestCase()
{
    // The last row leaves the manager running, so it is stopped here while the display is still
    // up.
    setCompositor(false);
}

// Starts or stops xcompmgr only if its state has to change, then waits until the desktop check
// agrees with the request. After 100 tries with 100 ms pauses, about ten seconds, it gives up and
// returns false.
bool RoundedWindowsTest::setCompositor(bool running)
{
    if (running && m_compositor.state() == QProcess::NotRunning) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), m_display.display());
        m_compositor.setProcessEnvironment(environment);
        m_compositor.setProcessChannelMode(QProcess::ForwardedChannels);
        m_compositor.start(QStringLiteral("xcompmgr"), QStringList());
        if (!m_compositor.waitForStarted(5000))
            return false;
    }
    if (!running && m_compositor.state() != QProcess::NotRunning) {
        m_compositor.terminate();
        if (!m_compositor.waitForFinished(5000)) {
            m_compositor.kill();
            m_compositor.waitForFinished(2000);
        }
    }
    // The compositor takes its selection a moment after it starts; every
    // question is a connection of its own, so ask at a calm pace.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (desktopComposesTranslucentWindows(QStringLiteral("xcb")) == running)
            return true;
        QThread::msleep(100);
    }
    return false;
}

void RoundedWindowsTest::cornersShowWhatLiesBehind_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("compositor");

    // The two rows of a kind differ only in the manager, so a failure in just one of them points
    // to the compositing path.
    for (const char *kind : {"update", "compact", "wizard", "help", "languages"}) {
        QTest::addRow("%s without compositor", kind) << QString::fromLatin1(kind) << false;
        QTest::addRow("%s with compositor", kind) << QString::fromLatin1(kind) << true;
    }
}

void RoundedWindowsTest::cornersShowWhatLiesBehind()
{
    QFETCH(QString, kind);
    QFETCH(bool, compositor);

    QVERIFY2(setCompositor(compositor), "the compositing manager did not come up or go away");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    m_display.applyTo(&environment);
    const ToolRun probe = runTool(QStringLiteral("rounded-window-probe"), {kind}, 60000, environment);
    QVERIFY2(probe.exitCode == 0, qPrintable(probe.err));
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("masked=(\\d) behind=(#\\w{6}) corner=(#\\w{6}) centre=(#\\w{6})"))
            .match(probe.out);
    QVERIFY2(match.hasMatch(), qPrintable(probe.out));

    const QString behind = match.captured(2);
    const QString corner = match.captured(3);
    const QString centre = match.captured(4);
    QVERIFY2(alike(corner, behind),
             qPrintable(QStringLiteral("the corner shows %1, not the %2 behind the window").arg(corner, behind)));
    // Without this check a window that painted nothing would pass, since its corners would show
    // the backdrop too.
    QVERIFY2(!alike(centre, QStringLiteral("#ff00ff")), "the middle shows the backdrop, not the window");
    // Only a desktop that cannot show the alpha channel needs the cut.
    QCOMPARE(match.captured(1) == QLatin1String("1"), !compositor);
}

LOOM_TEST_MAIN(RoundedWindowsTest)
#include "tst_roundedwindows.moc"
