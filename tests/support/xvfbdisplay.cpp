/*
 * Runs a private Xvfb server and drives programs on it with xdotool. start() must succeed first:
 * it reads the display number the server prints and stores it in m_display, which applyTo() puts
 * into a program's environment and xdotool() into that of its own process. findWindow() builds on
 * xdotool() and repeats its search until a window shows. The destructor ends the server.
 */
#include "tests/support/xvfbdisplay.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTest>

XvfbDisplay::~XvfbDisplay()
{
    if (m_process.state() != QProcess::NotRunning) {
        // Xvfb removes its lock and socket files on this signal, which a kill would leave behind,
        // so kill() comes only after five seconds without an end.
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }
}

bool XvfbDisplay::start(QString *errorText)
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) {
        *errorText = QStringLiteral("Xvfb is not installed");
        return false;
    }
    // -displayfd 1: the server picks a free display and prints its number.
    // -noreset: the server would otherwise reset whenever its last client
    // leaves, and refuse the next program that connects during the reset.
    m_process.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                           QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                           QStringLiteral("tcp"), QStringLiteral("-noreset")});
    if (!m_process.waitForStarted(5000)) {
        *errorText = m_process.errorString();
        return false;
    }
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    // Output can arrive in pieces, so the newline is what shows that the number is whole: "1" may
    // be the start of "12\n". A server that ends early leaves the loop through its state instead
    // of using up the 15 seconds.
    while (!out.contains('\n') && timer.elapsed() < 15000 && m_process.state() == QProcess::Running) {
        m_process.waitForReadyRead(200);
        out += m_process.readAllStandardOutput();
    }
    bool ok = false;
    // trimmed() drops the newline, so "99\n" gives 99 and the display ":99"; empty output fails
    // the conversion and is reported below.
    const int number = out.trimmed().toInt(&ok);
    if (!ok) {
        *errorText = QStringLiteral("Xvfb gave no display number: ") + QString::fromUtf8(out);
        return false;
    }
    m_display = QStringLiteral(":%1").arg(number);
    return true;
}

void XvfbDisplay::applyTo(QProcessEnvironment *environment) const
{
    environment->insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment->insert(QStringLiteral("DISPLAY"), m_display);
    environment->insert(QStringLiteral("QT_XCB_GL_INTEGRATION"), QStringLiteral("none"));
}

ToolRun XvfbDisplay::xdotool(const QStringList &arguments, int timeoutMs) const
{
    ToolRun run;
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral("xdotool"), arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        run.err = QStringLiteral("xdotool did not end: ") + process.errorString();
        return run;
    }
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    run.lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

QString XvfbDisplay::findWindow(const QString &namePattern, int timeoutMs, const QProcess *watched) const
{
    QElapsedTimer timer;
    timer.start();
    // The time is checked between searches, and one search may take xdotool's own 10 seconds, so a
    // call can outlast timeoutMs by about that much.
    while (timer.elapsed() < timeoutMs && (!watched || watched->state() == QProcess::Running)) {
        const ToolRun search =
            xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), namePattern});
        if (!search.lines.isEmpty())
            return search.lines.first().trimmed();
        QTest::qWait(200); // lets the watched process report its end
    }
    return QString();
}
