// Renders every page of the install wizard to PNG files for a visual check.
// Runs on a real X display against the demo's content server on the build's
// content address (render-wizard.sh starts both); one device is "plugged in"
// through a fake sysfs tree, a second one is picked by hand.

#include "app/languageutilities.h"
#include "tests/screenshots/screenarea.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testfiles.h"
#include "ui/wizard/devicecard.h"
#include "ui/wizard/devicechangepage.h"
#include "ui/wizard/deviceselectionpage.h"
#include "ui/wizard/downloadprogresspage.h"
#include "ui/wizard/installconfirmpage.h"
#include "ui/wizard/welcomepage.h"
#include "wizard/installflow.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTest>

#include <cstdio>

namespace {

QString outputDir;
int failures = 0;

void shoot(QWidget *window, const QString &name)
{
    QTest::qWait(400); // let the X server draw
    if (!saveScreenArea(window->frameGeometry(), QDir(outputDir).filePath(name + QStringLiteral(".png"))))
        ++failures;
}

} // namespace

int main(int argc, char *argv[])
{
    TemporaryHome home;
    if (!home.isValid())
        return 1;
    // A Loom K87 plugged in.
    const QString sysfs = home.path() + QStringLiteral("/sysfs");
    if (!writeFakeUsbDevice(sysfs, QStringLiteral("1-1"), "3f1a", "0102"))
        return 1;
    qputenv("LOOM_TEST_USB_SYSFS_ROOT", QFile::encodeName(sysfs));

    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QApplication application(argc, argv);
    outputDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    QDir().mkpath(outputDir);
    if (argc > 2) {
        // The wizard starts in the language saved last time.
        QSettings settings(QStringLiteral("Tandrel"), languageSettingsApplicationName());
        settings.setValue(QStringLiteral("Language/Selected"), QString::fromLocal8Bit(argv[2]));
        settings.sync();
    }

    WelcomePage window;
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    window.move(screen.center() - QPoint(window.width() / 2, window.height() / 2));
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 1;
    shoot(&window, QStringLiteral("wizard-1-welcome"));

    // The language list, open over the welcome content.
    if (auto *languages = window.findChild<QComboBox *>(QStringLiteral("languageComboBox"))) {
        languages->showPopup();
        shoot(&window, QStringLiteral("wizard-1-languages"));
        languages->hidePopup();
    }

    window.findChild<QPushButton *>(QStringLiteral("welcomeStartButton"))->click();
    QTest::qWait(300);
    shoot(&window, QStringLiteral("wizard-2-devices"));
    for (DeviceCard *card : window.devicePage()->selection()->cards()) {
        if (card->property("deviceId").toString() == QLatin1String("LoomM3"))
            QTest::mouseClick(card, Qt::LeftButton);
    }
    shoot(&window, QStringLiteral("wizard-3-devices-selected"));

    window.devicePage()->nextButton()->click();
    if (!QTest::qWaitFor([&] { return window.confirmPage()->nextButton()->isEnabled()
                                      && window.flow()->pendingSizeUrls().isEmpty(); }, 10000))
        std::fprintf(stderr, "the confirmation page did not settle\n");
    shoot(&window, QStringLiteral("wizard-4-confirm"));

    // Completion is the page's own signal, the same in every language.
    bool completed = false;
    QObject::connect(window.downloadPage(), &DownloadProgressPage::downloadsCompleted, [&completed] { completed = true; });
    window.confirmPage()->nextButton()->click();
    QTest::qWait(1500);
    shoot(&window, QStringLiteral("wizard-5-download"));
    if (!QTest::qWaitFor([&] { return completed; }, 60000))
        std::fprintf(stderr, "the installation did not complete\n");
    shoot(&window, QStringLiteral("wizard-6-complete"));
    window.flow()->partialDownloadCleanup();
    return failures == 0 ? 0 : 1;
}
