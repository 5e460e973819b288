// Renders the wizard's device page body to PNG files for a visual check: the
// build's catalog with one device plugged in through a fake sysfs tree and
// one picked by hand, then a search without results. Run it with
// QT_SCALE_FACTOR=2 to see the pictures on a 2x screen.
//   device-page-shots <output folder>

#include "app/languageutilities.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testfiles.h"
#include "ui/wizard/devicecard.h"
#include "ui/wizard/deviceselectionpage.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

namespace {

int failures = 0;

void shoot(QWidget *widget, const QString &folder, const QString &name)
{
    QTest::qWait(100);
    const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
    if (!widget->grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        ++failures;
        return;
    }
    std::printf("%s\n", qPrintable(path));
}

} // namespace

int main(int argc, char *argv[])
{
    TemporaryHome home;
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: device-page-shots <output folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString language = qEnvironmentVariable("LOOM_SHOT_LANGUAGE", QStringLiteral("zh_CN"));
    LanguageUtilities::instance()->loadTranslations();
    LanguageUtilities::instance()->setCurrentLanguage(language);

    QTemporaryDir sysfs;
    if (!home.isValid() || !sysfs.isValid()
        || !writeFakeUsbDevice(sysfs.path(), QStringLiteral("1-1"), "3f1a", "0202")) {
        std::fprintf(stderr, "cannot prepare the fake USB tree\n");
        return 1;
    }

    QWidget window;
    window.setStyleSheet(QStringLiteral("background: white;"));
    window.resize(840, 520);
    DeviceSelectionPage::Options options;
    options.usbSysfsRoot = sysfs.path();
    auto *page = new DeviceSelectionPage(options, &window);
    page->setGeometry(0, 0, 840, 520);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 1;
    QTest::qWait(50);
    for (DeviceCard *card : page->cards()) {
        if (card->deviceId() == QLatin1String("LoomK87"))
            QTest::mouseClick(card, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    }
    shoot(&window, folder, QStringLiteral("device-page-%1").arg(language));
    page->searchEdit()->setText(QStringLiteral("k8"));
    shoot(&window, folder, QStringLiteral("device-page-search-%1").arg(language));
    page->searchEdit()->setText(QStringLiteral("nothing"));
    shoot(&window, folder, QStringLiteral("device-page-connected-only-%1").arg(language));
    return failures == 0 ? 0 : 1;
}
