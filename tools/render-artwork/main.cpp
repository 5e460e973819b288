// Build-time helper: renders one of our SVG drawings into a PNG of a given
// pixel size, so the pictures the program embeds come from editable sources.
//   render-artwork <input.svg> <output.png> <width> <height>

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    QTextStream err(stderr);
    if (arguments.size() != 5) {
        err << "usage: render-artwork <input.svg> <output.png> <width> <height>\n";
        return 2;
    }
    bool widthOk = false;
    bool heightOk = false;
    const int width = arguments.at(3).toInt(&widthOk);
    const int height = arguments.at(4).toInt(&heightOk);
    if (!widthOk || !heightOk || width < 1 || height < 1 || width > 4096 || height > 4096) {
        err << "render-artwork: bad size " << arguments.at(3) << " x " << arguments.at(4) << "\n";
        return 2;
    }
    QSvgRenderer renderer(arguments.at(1));
    if (!renderer.isValid()) {
        err << "render-artwork: cannot read " << arguments.at(1) << "\n";
        return 1;
    }
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    renderer.render(&painter, QRectF(0, 0, width, height));
    painter.end();
    if (!image.save(arguments.at(2), "PNG")) {
        err << "render-artwork: cannot write " << arguments.at(2) << "\n";
        return 1;
    }
    return 0;
}
