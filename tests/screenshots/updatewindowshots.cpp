// Renders every state of the two update windows to PNG files for a visual
// check. Runs on a real X display (render-update-windows.sh starts Xvfb); the
// running and paused pictures come from a real update against a local test
// server, the others from the backend's own signals.

#include "app/languageutilities.h"
#include "tests/screenshots/screenarea.h"
#include "tests/support/temporaryhome.h"
#include "tests/ui/updatewindowfixture.h"
#include "ui/update/externalupdatewindow.h"
#include "ui/update/simplicityupdatewindow.h"
#include "update/manifestupdatebackend.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cstdio>

namespace {

QString outputDir;
// Failures are counted and the run goes on, so one bad picture does not cost the others; main
// turns the count into the exit code.
int failures = 0;

// Centres by the size without the frame. On a 1280x720 screen at the origin the centre is (639,
// 359), so a 600x480 window moves to (339, 119).
void centre(QWidget *window)
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    window->move(screen.center() - QPoint(window->width() / 2, window->height() / 2));
}

void shoot(const QRect &area, const QString &name)
{
    QTest::qWait(300); // let the X server draw
    if (!saveScreenArea(area, QDir(outputDir).filePath(name + QStringLiteral(".png"))))
        ++failures;
}

void shoot(QWidget *window, const QString &name)
{
    // The frame geometry is in screen coordinates and includes any window manager decoration,
    // which is what the screen grab needs.
    shoot(window->frameGeometry(), name);
}

// Creates, centres and shows a window that the caller must delete. It is returned even if it never
// became visible; that only adds a failure. The empty exit handler ignores the window's exit code,
// so the remaining pictures can still be taken.
template <typename Window>
Window *showWindow(const ManifestUpdateParameters &parameters, bool autoStart)
{
    auto *window = new Window(parameters, nullptr, autoStart);
    window->setExitHandler([](int) {});
    centre(window);
    window->show();
    if (!QTest::qWaitForWindowExposed(window)) {
        std::fprintf(stderr, "a window was not shown\n");
        ++failures;
    }
    return window;
}

// Polls about every 20 ms. The wait runs the event loop, without which network replies and signals
// could not make the condition true. The condition is tested before the time, so one that already
// holds returns at once.
template <typename Cond>
bool waitUntil(Cond cond, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!cond()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QTest::qWait(20);
    }
    return true;
}

// Takes the full window's pictures with a new window per block, so no state carries over. Only the
// middle block lets the window start its update; the others emit the backend's signals by hand.
void fullWindow(UpdateWindowFixture &fixture)
{
    {
        auto *window = showWindow<ExternalUpdateWindow>(fixture.parameters(), false);
        ManifestUpdateBackend *backend = window->findChild<ManifestUpdateBackend *>();
        emit backend->phaseChanged(0);
        emit backend->statusChanged(QStringLiteral("当前状态: 正在获取安装清单"));
        shoot(window, QStringLiteral("full-phase0"));
        emit backend->phaseChanged(2);
        emit backend->statusChanged(QStringLiteral("当前状态: 更新完成"));
        emit backend->finished(QStringLiteral("2.0.0"), true);
        shoot(window, QStringLiteral("full-phase2"));
        // Deleted before the next window opens, because the pictures come from the screen and
        // would show a leftover window too.
        delete window;
    }
    {
        // Has to precede the window, which starts its update on its own; the stalled file is there
        // to keep the download going while the pictures are taken.
        fixture.stallBigFile();
        auto *window = showWindow<ExternalUpdateWindow>(fixture.parameters(), true);
        ManifestUpdateBackend *backend = window->findChild<ManifestUpdateBackend *>();
        auto *pause = window->findChild<QPushButton *>(QStringLiteral("externalUpdatePauseButton"));
        // A request for the big file proves that the real update has reached its download. After a
        // timeout the pictures are still taken, but the run counts as failed.
        if (!waitUntil([&] { return fixture.server().requestCount(QStringLiteral("/pool/data/big.bin")) > 0; },
                       30000)) {
            std::fprintf(stderr, "the update did not reach its download\n");
            ++failures;
        }
        QTest::qWait(1500);
        // Puts a fixed value into the picture, since real progress would depend on timing.
        emit backend->progressChanged(46);
        shoot(window, QStringLiteral("full-phase1"));
        pause->click();
        // Pausing does not finish with the click; an enabled button is taken as the sign that it
        // has.
        if (!waitUntil([&] { return pause->isEnabled(); }, 30000)) {
            std::fprintf(stderr, "the pause did not end\n");
            ++failures;
        }
        shoot(window, QStringLiteral("full-paused"));
        delete window;
        // Publishes the same release as main did, once the window using the stalled file is gone.
        fixture.publish(fixture.release());
    }
    {
        auto *window = showWindow<ExternalUpdateWindow>(fixture.parameters(), false);
        ManifestUpdateBackend *backend = window->findChild<ManifestUpdateBackend *>();
        // Phase and progress are set first, so the failure is shown on an update that was already
        // 72 percent along.
        emit backend->phaseChanged(1);
        emit backend->progressChanged(72);
        emit backend->failedWithKind(ErrorKind::Network,
                                     QStringLiteral("文件下载失败：data/big.bin，服务器 http://127.0.0.1:9/pool/data/big.bin 返回 HTTP 503"));
        shoot(window, QStringLiteral("full-failed"));
        delete window;
    }
}

void compactWindow(UpdateWindowFixture &fixture)
{
    {
        auto *window = showWindow<SimplicityUpdateWindow>(fixture.parameters(true), false);
        ManifestUpdateBackend *backend = window->findChild<ManifestUpdateBackend *>();
        emit backend->progressChanged(46);
        shoot(window, QStringLiteral("compact-running"));
        // Sent to the same window, so the rollback picture follows on from the 46 percent of the
        // running one.
        emit backend->statusChanged(QStringLiteral("当前状态: 更新失败，正在回滚"));
        shoot(window, QStringLiteral("compact-rollingback"));
        delete window;
    }
    {
        auto *window = showWindow<SimplicityUpdateWindow>(fixture.parameters(true), false);
        ManifestUpdateBackend *backend = window->findChild<ManifestUpdateBackend *>();
        emit backend->progressChanged(80);
        emit backend->finished(QStringLiteral("2.0.0"), true);
        shoot(window, QStringLiteral("compact-finished"));
        delete window;
    }
    {
        auto *window = showWindow<SimplicityUpdateWindow>(fixture.parameters(true), false);
        ManifestUpdateBackend *backend = window->findChild<ManifestUpdateBackend *>();
        // The timer must be armed before the failure is emitted, because the modal box keeps that
        // emit from returning until it is closed.
        emit backend->progressChanged(63);
        // The failure box is modal: take the picture from inside its loop, then close it.
        QTimer::singleShot(800, [window] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            // The picture covers window and box together, plus 20 pixels on each side: a joint
            // area of 300x200 becomes 340x240. Without a box it shows the window alone and counts
            // a failure.
            QRect area = window->frameGeometry();
            if (box)
                area = area.united(box->frameGeometry());
            shoot(area.adjusted(-20, -20, 20, 20), QStringLiteral("compact-failed"));
            // Closing the box ends its loop, which lets the emit below return and the window be
            // deleted.
            if (box)
                box->accept();
            else
                ++failures;
        });
        emit backend->failedWithKind(ErrorKind::FileInUse, QStringLiteral("文件替换失败：data/big.bin"));
        delete window;
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // Built before the application object and destroyed after it, so the temporary home covers the
    // application's whole life.
    TemporaryHome home;
    QApplication application(argc, argv);
    // Read from QApplication, not argv, because Qt has by then removed its own options such as
    // -platform.
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: update-window-shots <output folder> [language]\n");
        return 2;
    }
    outputDir = arguments.at(1);
    QDir().mkpath(outputDir);
    LanguageUtilities::instance()->loadTranslations();
    LanguageUtilities::instance()->setCurrentLanguage(arguments.value(2, QStringLiteral("zh_CN")));

    UpdateWindowFixture fixture;
    QString error;
    if (!fixture.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    // The server needs a release before fullWindow starts a real update against it.
    fixture.publish(fixture.release());
    fullWindow(fixture);
    compactWindow(fixture);
    return failures == 0 ? 0 : 1;
}
