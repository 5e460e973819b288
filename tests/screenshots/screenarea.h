#pragma once

#include <QGuiApplication>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <QString>

#include <cstdio>

// Saves what the X screen shows in area to path and prints the path; false
// (said on stderr) when the file cannot be written. The caller lets the X
// server draw first.
inline bool saveScreenArea(const QRect &area, const QString &path)
{
    const QPixmap pixmap = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(),
                                                                         area.height());
    if (!pixmap.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}
