/*
 * Starts programs from the build's output folder and hands their exit code and output back as one
 * ToolRun, and detects Wine by an entry point that its ntdll exports and Windows' own does not.
 */
#include "tests/support/testtools.h"

#include <QLibrary>
#include <QProcess>

bool runningUnderWine()
{
    return QLibrary(QStringLiteral("ntdll")).resolve("wine_get_version") != nullptr;
}

QString toolPath(const QString &name)
{
    return QStringLiteral(LOOM_BIN_DIR "/") + name + QStringLiteral(LOOM_EXECUTABLE_SUFFIX);
}

ToolRun runTool(const QString &name, const QStringList &arguments, int timeoutMs,
                const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(toolPath(name), arguments);
    ToolRun result;
    if (!process.waitForStarted(timeoutMs)) {
        result.err = QStringLiteral("%1 did not start: %2").arg(name, process.errorString());
        return result;
    }
    // The limit starts afresh here: with timeoutMs 5000, a program that takes 4 s to start may
    // still run for 5 s, so a call can last nearly twice the limit.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        result.err = QStringLiteral("%1 did not end").arg(name);
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    // Windows programs end their lines with "\r\n".
    result.lines = QString(result.out).remove(QLatin1Char('\r')).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}
