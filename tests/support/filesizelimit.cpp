/*
 * Runs the current test function again in a child of the same program, started through a shell
 * that first lowers the file-size limit. An environment variable marks the child, so that it runs
 * the test body instead of starting a child of its own. The exit code and the output together
 * decide the result.
 */
#include "tests/support/filesizelimit.h"

#include <QCoreApplication>
#include <QProcess>
#include <QtTest>

namespace {
const char kChildVariable[] = "LOOM_FILE_SIZE_LIMIT_CHILD";
constexpr int kCannotLimit = 97;
}

bool isFileSizeLimitedChild() { return qEnvironmentVariableIsSet(kChildVariable); }

FileSizeLimitedRun runCurrentTestWithFileSizeLimit(int blocks)
{
    FileSizeLimitedRun run;
#ifdef Q_OS_WIN
    Q_UNUSED(blocks)
    run.skipped = true;
    run.output = "Windows has no per-process file-size limit";
    return run;
#endif
    const QString function = QString::fromLatin1(QTest::currentTestFunction());
    // A row of a data-driven function is run on its own, as "function:tag".
    const QString tag = QString::fromUtf8(QTest::currentDataTag());
    const QString selector = tag.isEmpty() ? function : function + QLatin1Char(':') + tag;
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // An ignored signal and a limit both survive exec, so the shell sets them and then becomes the
    // test program: the first argument after the script is $0, the selector is $@.
    child.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"),
                 QStringLiteral("trap '' XFSZ; ulimit -f %1 || exit %2; exec \"$0\" \"$@\"").arg(blocks).arg(kCannotLimit),
                 QCoreApplication::applicationFilePath(), selector});
    // On a timeout skipped and passed both stay false, which counts as a failure.
    if (!child.waitForStarted(10000) || !child.waitForFinished(120000)) {
        child.kill();
        child.waitForFinished();
        run.output = "the child test process did not finish: " + child.readAll();
        return run;
    }
    run.output = child.readAll();
    run.skipped = child.exitStatus() == QProcess::NormalExit && child.exitCode() == kCannotLimit;
    if (run.skipped)
        run.output = "the shell cannot set a file-size limit here";
    // Exit code 0 is not enough: for function "writes" and tag "big" the output must also hold
    // "::writes(big)" and a PASS line.
    run.passed = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0
        && run.output.contains(QStringLiteral("::%1(%2)").arg(function, tag).toUtf8())
        && run.output.contains("PASS   : ");
    return run;
}
