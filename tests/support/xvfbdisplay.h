#pragma once

#include "tests/support/boundprocess.h"
#include "tests/support/testtools.h"

#include <QProcess>
#include <QString>
#include <QStringList>

// An X server of our own for the runs that need real windows, key presses and
// clicks (through xdotool). Stops with this object, or with the test process
// when that is killed.
class XvfbDisplay
{
public:
    XvfbDisplay() = default;
    ~XvfbDisplay();

    XvfbDisplay(const XvfbDisplay &) = delete;
    XvfbDisplay &operator=(const XvfbDisplay &) = delete;

    bool start(QString *errorText);
    QString display() const { return m_display; } // ":<n>"
    // Points a program at this display through the xcb platform plugin,
    // without OpenGL: the GL integration loads and unloads whatever GL
    // drivers the machine has (Wine, Mesa, ...), whose leftovers LeakSanitizer
    // cannot attribute, so the sanitizer run would depend on what else is
    // installed. The program paints without GL anyway.
    void applyTo(QProcessEnvironment *environment) const;

    // Runs xdotool against this display to its end.
    ToolRun xdotool(const QStringList &arguments, int timeoutMs = 10000) const;
    // The first visible window whose name matches the pattern, polled until
    // timeoutMs passed or, when given, the watched process ended; empty if none.
    QString findWindow(const QString &namePattern, int timeoutMs, const QProcess *watched = nullptr) const;

private:
    BoundProcess m_process;
    QString m_display;
};
