// Saves what the X screen shows to a PNG file, for the demo's screenshots.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QGuiApplication application(argc, argv);
    const QStringList arguments = QGuiApplication::arguments();
    if (arguments.size() != 2) {
        QTextStream(stderr) << "usage: screen-grab OUT.png\n";
        return 2;
    }
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen || !screen->grabWindow(0).save(arguments.at(1), "PNG")) {
        QTextStream(stderr) << "screen-grab: cannot grab the screen into " << arguments.at(1) << '\n';
        return 1;
    }
    return 0;
}
