#pragma once

#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QThread>

// Running the programs the build puts next to the tests (LOOM_BIN_DIR), and
// waiting on conditions other threads or processes make true.

// Full path of a built program, e.g. toolPath("loom-reg").
QString toolPath(const QString &name);

struct ToolRun
{
    int exitCode = -1; // -1 when the program did not start, crashed or did not end in time
    QString out;
    QStringList lines; // out split into its non-empty lines
    QString err;
};

// Runs a built program to its end and captures its output. A program still
// running after timeoutMs is killed and the run says so in err.
ToolRun runTool(const QString &name, const QStringList &arguments, int timeoutMs,
                const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

// Whether the test runs under Wine on Linux, which keeps less than Windows
// in places (the README lists them).
bool runningUnderWine();

// Waits until cond() is true, sleeping (no event loop), up to timeoutMs.
template <typename Cond>
bool waitFor(Cond cond, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!cond()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(5);
    }
    return true;
}
