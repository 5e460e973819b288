/*
 * Tests how running processes are listed, named, asked to close and terminated, using real child
 * processes rather than mocks. Most tests install a helper program under a chosen path in a fresh
 * temporary directory, start it, and then look it up by its pid, in a snapshot of all processes,
 * through a ProcessHandle, or both. init() has to succeed first, because it creates that directory
 * and points the helper's control data at it. The calls under test return a bool and can pass out
 * a numeric error code, where 0 means success.
 */
#include "platform/processes.h"

#include "tests/support/hosthelpers.h"
#include "tests/support/testmain.h"
#include "tests/support/testtools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class ProcessesTest : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void snapshotNamesARunningProcessByItsImage();
    void replacedImageIsReportedByItsOriginalPath();
    void scriptRunThroughItsInterpreterIsItsImage_data();
    void scriptRunThroughItsInterpreterIsItsImage();
    void closeRequestEndsAProcessThatHonoursIt();
    void ignoredCloseRequestIsFollowedByTerminate();
    void endedProcessCannotBeOpenedOrSignalled();
    void handleKeepsNamingItsProcessAfterItEnds();
    void uninspectableProcessReportsAccessDenied();

private:
    // Replaced before each test function and each data row, so helpers and records left by one
    // test are not seen by the next. Resetting the pointer also deletes the previous directory.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void ProcessesTest::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    setHostHelperControl(m_dir->path());
}

void ProcessesTest::snapshotNamesARunningProcessByItsImage()
{
    // The space and the extra directory level matter: imageName must be only the last component,
    // Tandrel Loom.exe, while imagePath carries the whole path.
    const QString path = m_dir->path() + QStringLiteral("/app/Tandrel Loom.exe");
    QVERIFY(installHostHelper(path));
    auto process = startHostHelper(path);
    QVERIFY(process);

    QVector<ProcessEntry> processes;
    // Starts at a value that is not success, so the comparison with 0 shows that the call really
    // wrote the code.
    int code = -1;
    QVERIFY(snapshotProcesses(&processes, &code));
    QCOMPARE(code, 0);
    const auto found = std::find_if(processes.cbegin(), processes.cend(),
                                    [&](const ProcessEntry &e) { return e.pid == process->processId(); });
    QVERIFY(found != processes.cend());
    QCOMPARE(found->imageName, QStringLiteral("Tandrel Loom.exe"));
    // The temporary directory may itself be reached through a symbolic link, so the expected path
    // is the resolved one.
    QCOMPARE(found->imagePath, QFileInfo(path).canonicalFilePath());
    QCOMPARE(found->imagePathError, 0);

    ProcessHandle handle;
    QVERIFY(handle.open(process->processId(), &code));
    QVERIFY(handle.isRunning());
    QString image;
    QVERIFY(handle.imagePath(&image, &code));
    QCOMPARE(image, QFileInfo(path).canonicalFilePath());
    process->kill();
    process->waitForFinished(5000);
}

void ProcessesTest::replacedImageIsReportedByItsOriginalPath()
{
    const QString path = m_dir->path() + QStringLiteral("/StatusWatch_Text.exe");
    QVERIFY(installHostHelper(path));
    auto process = startHostHelper(path);
    QVERIFY(process);
    // An update replaces the file under the running program.
    QVERIFY(QFile::remove(path));
    // On Linux the /proc link of a removed image ends in " (deleted)"; the comparisons below fail
    // if that suffix gets through. The new file must also exist before them, since
    // canonicalFilePath() returns an empty string for a missing file.
    QVERIFY(installHostHelper(path));

    ProcessHandle handle;
    QVERIFY(handle.open(process->processId()));
    QString image;
    QVERIFY(handle.imagePath(&image));
    QCOMPARE(image, QFileInfo(path).canonicalFilePath());
    QVector<ProcessEntry> processes;
    QVERIFY(snapshotProcesses(&processes));
    const auto found = std::find_if(processes.cbegin(), processes.cend(),
                                    [&](const ProcessEntry &e) { return e.pid == process->processId(); });
    QVERIFY(found != processes.cend());
    QCOMPARE(found->imageName, QStringLiteral("StatusWatch_Text.exe"));
    QCOMPARE(found->imagePath, QFileInfo(path).canonicalFilePath());
    process->kill();
    process->waitForFinished(5000);
}

void ProcessesTest::scriptRunThroughItsInterpreterIsItsImage_data()
{
    QTest::addColumn<QByteArray>("firstLine");
    QTest::addColumn<QString>("program"); // empty: the script is started itself
    QTest::addColumn<bool>("isScript");
    QTest::newRow("interpreter") << QByteArray("#!/bin/sh") << QString() << true;
    // With an option the kernel starts /bin/sh -e script, so the script is no longer the first
    // argument after the interpreter.
    QTest::newRow("interpreter with an option") << QByteArray("#!/bin/sh -e") << QString() << true;
    // Here env starts first and then replaces itself with sh, keeping the pid.
    QTest::newRow("through env") << QByteArray("#!/usr/bin/env sh") << QString() << true;
    QTest::newRow("interpreter named by hand") << QByteArray("#!/bin/sh") << QStringLiteral("/bin/sh") << true;
    // A program that merely reads the script does not run it.
    QTest::newRow("other program with the script as argument") << QByteArray("#!/bin/sh")
                                                              << QStringLiteral("/usr/bin/tail") << false;
}

void ProcessesTest::scriptRunThroughItsInterpreterIsItsImage()
{
    QFETCH(QByteArray, firstLine);
    QFETCH(QString, program);
    QFETCH(bool, isScript);
    const QString script = m_dir->path() + QStringLiteral("/app/Tandrel Loom.exe");
    QVERIFY(QDir().mkpath(QFileInfo(script).path()));
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The endless loop keeps the shell alive under the started pid; each sleep is a child with a
    // pid of its own.
    file.write(firstLine + "\nwhile true; do sleep 1; done\n");
    // Must be closed before the start: Linux refuses to execute a file that is still open for
    // writing.
    file.close();
    QVERIFY(file.setPermissions(file.permissions() | QFileDevice::ExeOwner));
    QProcess process;
    if (program.isEmpty())
        process.start(script, QStringList());
    else
        process.start(program, program.endsWith(QLatin1String("tail"))
                                   ? QStringList{QStringLiteral("-f"), script}
                                   : QStringList{script});
    QVERIFY(process.waitForStarted());
    // A failing QVERIFY returns from the function at once, so the endless script is stopped by a
    // scope guard instead of by code at the end.
    const auto stop = qScopeGuard([&process]() {
        process.kill();
        process.waitForFinished(5000);
    });
    // waitForStarted() can return while env has yet to replace itself with sh, so the snapshot
    // waits a little.
    QTest::qWait(200);

    QVector<ProcessEntry> processes;
    QVERIFY(snapshotProcesses(&processes));
    const auto found = std::find_if(processes.cbegin(), processes.cend(),
                                    [&](const ProcessEntry &e) { return e.pid == process.processId(); });
    QVERIFY(found != processes.cend());
    // Compares two bools, so the tail row passes only if the script's name is not reported: false
    // equals false.
    QCOMPARE(found->imageName == QStringLiteral("Tandrel Loom.exe"), isScript);
    QCOMPARE(found->imagePath == QFileInfo(script).canonicalFilePath(), isScript);
    ProcessHandle handle;
    QVERIFY(handle.open(process.processId()));
    QString image;
    QVERIFY(handle.imagePath(&image));
    QCOMPARE(image == QFileInfo(script).canonicalFilePath(), isScript);
}

void ProcessesTest::closeRequestEndsAProcessThatHonoursIt()
{
    const QString path = m_dir->path() + QStringLiteral("/Tandrel Loom.exe");
    QVERIFY(installHostHelper(path));
    auto process = startHostHelper(path);
    QVERIFY(process);
    ProcessHandle handle;
    QVERIFY(handle.open(process->processId()));
    int code = -1;
    QVERIFY(handle.requestClose(&code));
    QCOMPARE(code, 0);
    // The handle has to notice the exit by itself, before the QProcess is waited for.
    QVERIFY(handle.waitForExit(5000));
    QVERIFY(!handle.isRunning());
    QVERIFY(process->waitForFinished(5000));
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(hostHelperCalls(QStringLiteral("Tandrel Loom.exe")), (QStringList{QString(), QStringLiteral("closed")}));
}

void ProcessesTest::ignoredCloseRequestIsFollowedByTerminate()
{
    const QString path = m_dir->path() + QStringLiteral("/Tandrel Loom.exe");
    QVERIFY(installHostHelper(path));
    // Set before the start, so the helper already has the setting when it runs.
    QVERIFY(setHostHelperBehaviour(QStringLiteral("Tandrel Loom.exe"), {QStringLiteral("ignoreTerm=1")}));
    auto process = startHostHelper(path);
    QVERIFY(process);
    ProcessHandle handle;
    QVERIFY(handle.open(process->processId()));
    QVERIFY(handle.requestClose());
    // False here means that the 300 ms ran out; isRunning() then confirms that the process
    // survived the request.
    QVERIFY(!handle.waitForExit(300));
    QVERIFY(handle.isRunning());
    QVERIFY(handle.terminate());
    QVERIFY(handle.waitForExit(5000));
    QVERIFY(process->waitForFinished(5000));
    // On Unix, CrashExit means ended by a signal, in contrast to the NormalExit expected after an
    // honoured close request.
    QCOMPARE(process->exitStatus(), QProcess::CrashExit);
}

void ProcessesTest::endedProcessCannotBeOpenedOrSignalled()
{
    const QString path = m_dir->path() + QStringLiteral("/Tandrel Loom.exe");
    QVERIFY(installHostHelper(path));
    auto process = startHostHelper(path);
    QVERIFY(process);
    // Read before the kill, because QProcess reports 0 once the process has ended.
    const qint64 pid = process->processId();
    process->kill();
    QVERIFY(process->waitForFinished(5000)); // reaped: the pid is free
    ProcessHandle handle;
    int code = -1;
    QVERIFY(!handle.open(pid, &code));
    QCOMPARE(code, int(ProcessError::InvalidParameter));
    // Pid 0 is refused with the same code as a pid that no longer exists.
    QVERIFY(!handle.open(0, &code));
    QCOMPARE(code, int(ProcessError::InvalidParameter));
}

void ProcessesTest::handleKeepsNamingItsProcessAfterItEnds()
{
    const QString path = m_dir->path() + QStringLiteral("/Tandrel Loom.exe");
    QVERIFY(installHostHelper(path));
    auto process = startHostHelper(path);
    QVERIFY(process);
    ProcessHandle handle;
    QVERIFY(handle.open(process->processId()));
    process->kill();
    QVERIFY(process->waitForFinished(5000));
    // Whatever now has that pid, the handle reports its own process as ended.
    QVERIFY(!handle.isRunning());
    // A zero timeout still succeeds, because the process has already ended and nothing has to be
    // waited for.
    QVERIFY(handle.waitForExit(0));
    int code = -1;
    QString image;
    QVERIFY(!handle.imagePath(&image, &code));
    QCOMPARE(code, int(ProcessError::InvalidParameter));
    // Going by the bare pid, this request or the terminate below could reach an unrelated process
    // that was given the same number.
    QVERIFY(!handle.requestClose(&code));
    QCOMPARE(code, int(ProcessError::InvalidParameter));
    QVERIFY(!handle.terminate(&code));
    QCOMPARE(code, int(ProcessError::InvalidParameter));
}

void ProcessesTest::uninspectableProcessReportsAccessDenied()
{
    // An unprivileged program inspecting this test process (which runs as root).
    QProcess inspector;
    // setpriv switches to user and group 65534, drops the supplementary groups and then runs the
    // helper, which inspects this process by its pid.
    inspector.start(QStringLiteral("setpriv"),
                    {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                     toolPath(QStringLiteral("loom-test-hosthelper")), QStringLiteral("--inspect"),
                     QString::number(QCoreApplication::applicationPid())});
    if (!inspector.waitForStarted(5000))
        QSKIP("setpriv is not available");
    QVERIFY(inspector.waitForFinished(10000));
    const QString out = QString::fromUtf8(inspector.readAllStandardOutput()).trimmed();
    // Only a failure without output is skipped. If the helper printed something, the text is
    // compared even when the exit code is not 0.
    if (inspector.exitCode() != 0 && out.isEmpty())
        QSKIP("needs root to start a program as another user");
    // Listed by the name it was started as, the path reported as not readable.
    QCOMPARE(out, QStringLiteral("error=5 listed=tst_processes listedError=5"));
}

LOOM_TEST_MAIN(ProcessesTest)
#include "tst_processes.moc"
