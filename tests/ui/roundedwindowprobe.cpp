// Shows one rounded window or popup of the program on the X display in
// DISPLAY, over a magenta backdrop (the language list over the wizard), and
// prints what the screen showed at its corner before, what it shows there and
// in its middle now, and whether the window carries a mask:
//   rounded-window-probe update|compact|wizard|help|languages
//   -> masked=0|1 behind=#rrggbb corner=#rrggbb centre=#rrggbb
// Run by tst_roundedwindows on an Xvfb display of its own.

#include "app/languageutilities.h"
#include "tests/support/temporaryhome.h"
#include "ui/update/externalupdatewindow.h"
#include "ui/update/simplicityupdatewindow.h"
#include "ui/wizard/helppopupframe.h"
#include "ui/wizard/welcomepage.h"
#include "update/updatearguments.h"

#include <QApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include <cstdio>
#include <memory>

int main(int argc, char *argv[])
{
    TemporaryHome home;
    QApplication application(argc, argv);
    if (argc != 2 || !home.isValid()) {
        std::fprintf(stderr, "usage: rounded-window-probe update|compact|wizard|help|languages\n");
        return 2;
    }
    const QString kind = QString::fromLatin1(argv[1]);
    LanguageUtilities::instance()->loadTranslations();
    LanguageUtilities::instance()->setCurrentLanguage(QStringLiteral("en"));

    QWidget backdrop(nullptr, Qt::Window | Qt::FramelessWindowHint);
    backdrop.setStyleSheet(QStringLiteral("background: #ff00ff;"));
    backdrop.setGeometry(QGuiApplication::primaryScreen()->geometry());
    backdrop.show();
    if (!QTest::qWaitForWindowExposed(&backdrop))
        return 1;

    std::unique_ptr<QWidget> window;
    QWidget *shaped = nullptr;
    ManifestUpdateParameters parameters;
    parameters.appName = QStringLiteral("TandrelLoom");
    if (kind == QLatin1String("update")) {
        window = std::make_unique<ExternalUpdateWindow>(parameters, nullptr, false);
    } else if (kind == QLatin1String("compact")) {
        window = std::make_unique<SimplicityUpdateWindow>(parameters, nullptr, false);
    } else if (kind == QLatin1String("wizard") || kind == QLatin1String("languages")) {
        window = std::make_unique<WelcomePage>();
    } else if (kind == QLatin1String("help")) {
        auto *popup = new HelpPopupFrame;
        auto *layout = new QVBoxLayout(popup);
        layout->addWidget(new QLabel(QStringLiteral("support@example.com"), popup));
        popup->resize(190, 90);
        window.reset(popup);
    } else {
        std::fprintf(stderr, "unknown window kind %s\n", argv[1]);
        return 2;
    }
    const auto grabScreen = [] {
        QTest::qWait(500); // lets the X server (and a compositor) draw
        return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    };
    QImage before;
    const bool overWizard = kind == QLatin1String("languages");
    if (!overWizard)
        before = grabScreen();
    window->move(40, 40);
    window->show();
    window->raise();
    if (!QTest::qWaitForWindowExposed(window.get()))
        return 1;
    shaped = window.get();
    if (overWizard) {
        before = grabScreen();
        auto *combo = window->findChild<QComboBox *>(QStringLiteral("languageComboBox"));
        if (!combo)
            return 1;
        combo->showPopup();
        shaped = combo->view()->window();
        if (!QTest::qWaitForWindowExposed(shaped))
            return 1;
    }
    const QImage after = grabScreen();

    const QRect area = shaped->frameGeometry();
    const QPoint corner = area.topLeft() + QPoint(1, 1);
    const auto colourAt = [](const QImage &image, const QPoint &point) {
        return QColor(image.pixel(point)).name().toLatin1();
    };
    std::printf("masked=%d behind=%s corner=%s centre=%s\n", shaped->mask().isEmpty() ? 0 : 1,
                colourAt(before, corner).constData(), colourAt(after, corner).constData(),
                colourAt(after, area.center()).constData());
    return 0;
}
