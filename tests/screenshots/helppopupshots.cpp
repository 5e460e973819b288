// Renders the help button's two popups for a visual check: the QR popup of
// the Chinese languages over a wizard-sized sidebar, the e-mail popup of the
// others, and the QR popup of the full update window (capped at 232 px).
// Runs on a real X display (render-help-popups.sh starts one).

#include "app/languageutilities.h"
#include "tests/screenshots/screenarea.h"
#include "tests/support/temporaryhome.h"
#include "ui/update/externalupdatewindow.h"
#include "ui/wizard/helpbutton.h"
#include "ui/wizard/helpqrcodehoverfilter.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <cstdio>

namespace {

int failures = 0;

void hover(QPushButton *button)
{
    QCursor::setPos(button->mapToGlobal(button->rect().center()));
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(button, &enter);
}

void shoot(const QRect &area, const QString &path)
{
    QTest::qWait(400); // let the X server draw
    if (!saveScreenArea(area, path))
        ++failures;
}

void sidebarShot(const QString &language, const QString &path)
{
    LanguageUtilities::instance()->setCurrentLanguage(language);
    QWidget window;
    window.setGeometry(40, 40, 400, 520);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QColor(0xe9, 0xed, 0xf5));
    window.setPalette(palette);
    auto *sidebar = new QWidget(&window);
    sidebar->setGeometry(0, 0, 248, 520);
    sidebar->setAttribute(Qt::WA_StyledBackground);
    sidebar->setStyleSheet(QStringLiteral("background: #f7f9fd;"));
    QPushButton *button = createHelpButton(sidebar);
    button->move((248 - button->width()) / 2, 460);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) {
        ++failures;
        return;
    }
    hover(button);
    shoot(window.frameGeometry(), path);
}

} // namespace

int main(int argc, char *argv[])
{
    TemporaryHome home;
    if (!home.isValid())
        return 1;
    QApplication app(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    QDir().mkpath(out);
    LanguageUtilities::instance()->loadTranslations();

    sidebarShot(QStringLiteral("zh_CN"), out + QStringLiteral("/help-qr-zh_CN.png"));
    sidebarShot(QStringLiteral("en"), out + QStringLiteral("/help-email-en.png"));
    sidebarShot(QStringLiteral("ru"), out + QStringLiteral("/help-email-ru.png"));

    LanguageUtilities::instance()->setCurrentLanguage(QStringLiteral("zh_HK"));
    ManifestUpdateParameters parameters;
    ExternalUpdateWindow window(parameters);
    window.move(0, 0);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 1;
    auto *help = window.findChild<QPushButton *>(QStringLiteral("externalUpdateHelpButton"));
    hover(help);
    shoot(QRect(0, 300, 600, 480), out + QStringLiteral("/help-qr-update-window.png"));
    return failures == 0 ? 0 : 1;
}
