// Process snapshots and handles against the system's own processes, with a
// windowed program of our own (loom-test-window).

#include "platform/processes.h"

#include "tests/support/testmain.h"
#include "tests/support/testtools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// Starts a private copy of the window program for each test and compares what snapshotProcesses()
// and ProcessHandle say with what QProcess knows about the same child.
class ProcessControlTest : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void snapshotListsTheImageWithItsFullPath();
    void closeRequestEndsAWindowedProgram();
    void ignoredCloseRequestIsFollowedByTerminate();
    void endedProcessIsReportedAsGone();

private:
    std::unique_ptr<QProcess> start(const QStringList &options = QStringList());

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_program;
    // Counts up with each start() and names its ready file, so a file from an earlier start cannot
    // pass for a new one.
    int m_started = 0;
};

void ProcessControlTest::init()
{
    // Replacing the old object also deletes the previous test's directory with the program in it.
    // Windows cannot delete a running program, so each test has to end its process first.
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_program = m_dir->path() + QStringLiteral("/app/Tandrel Loom.exe");
    QVERIFY(QDir().mkpath(QFileInfo(m_program).path()));
    QVERIFY(QFile::copy(QCoreApplication::applicationDirPath() + QStringLiteral("/loom-test-window.exe"), m_program));
}

// Returns once the program has created its ready file, or null after a warning. The caller owns
// the process and must check for null; on failure the local pointer destroys the QProcess, which
// kills a child that did start.
std::unique_ptr<QProcess> ProcessControlTest::start(const QStringList &options)
{
    const QString ready = m_dir->path() + QStringLiteral("/ready%1").arg(++m_started);
    auto process = std::make_unique<QProcess>();
    process->start(m_program, options + QStringList{QStringLiteral("--ready"), QDir::toNativeSeparators(ready)});
    if (!process->waitForStarted(10000) || !waitFor([&] { return QFileInfo::exists(ready); }, 20000)) {
        qWarning() << "test window did not come up" << process->errorString() << process->exitCode();
        return nullptr;
    }
    return process;
}

void ProcessControlTest::snapshotListsTheImageWithItsFullPath()
{
    auto process = start();
    QVERIFY(process);

    QVector<ProcessEntry> processes;
    int code = -1;
    QVERIFY(snapshotProcesses(&processes, &code));
    QCOMPARE(code, 0);
    // Searched by process id, since another process could have the same image name.
    const auto found = std::find_if(processes.cbegin(), processes.cend(),
                                    [&](const ProcessEntry &e) { return e.pid == process->processId(); });
    QVERIFY(found != processes.cend());
    QCOMPARE(found->imageName, QStringLiteral("Tandrel Loom.exe"));
    // Windows paths ignore case, so the system may report other letter case than the test used.
    QCOMPARE(found->imagePath.toLower(), m_program.toLower());
    QCOMPARE(found->imagePathError, 0);

    ProcessHandle handle;
    QVERIFY(handle.open(process->processId(), &code));
    QVERIFY(handle.isRunning());
    QString image;
    QVERIFY(handle.imagePath(&image, &code));
    QCOMPARE(image.toLower(), m_program.toLower());
    // Must time out: this shows that the wait reports a living process as such before terminate()
    // is tried.
    QVERIFY(!handle.waitForExit(100));
    QVERIFY(handle.terminate(&code));
    QVERIFY(handle.waitForExit(5000));
    QVERIFY(process->waitForFinished(5000));
}

void ProcessControlTest::closeRequestEndsAWindowedProgram()
{
    auto process = start();
    QVERIFY(process);
    ProcessHandle handle;
    int code = -1;
    QVERIFY(handle.open(process->processId(), &code));
    // Only sends the request; the end of the process is awaited separately.
    QVERIFY(handle.requestClose(&code));
    QCOMPARE(code, 0);
    QVERIFY(handle.waitForExit(10000));
    QVERIFY(process->waitForFinished(5000));
    QCOMPARE(process->exitCode(), 0); // it closed its window itself
}

void ProcessControlTest::ignoredCloseRequestIsFollowedByTerminate()
{
    auto process = start({QStringLiteral("--ignore-close")});
    QVERIFY(process);
    ProcessHandle handle;
    int code = -1;
    QVERIFY(handle.open(process->processId(), &code));
    // Succeeds although the program ignores it: the result tells that the request was sent, not
    // that it was obeyed.
    QVERIFY(handle.requestClose(&code));
    QVERIFY(!handle.waitForExit(1000));
    QVERIFY(handle.isRunning());
    QVERIFY(handle.terminate(&code));
    QVERIFY(handle.waitForExit(5000));
    QVERIFY(!handle.isRunning());
    QVERIFY(process->waitForFinished(5000));
    // Tells the forced end from a window closing by itself, which gives 0 in the test above.
    QCOMPARE(process->exitCode(), 1);
}

void ProcessControlTest::endedProcessIsReportedAsGone()
{
    auto process = start();
    QVERIFY(process);
    const qint64 pid = process->processId();
    ProcessHandle held;
    int code = -1;
    // Opened while the process is alive, so that the handle can be asked about it after its end.
    QVERIFY(held.open(pid, &code));
    process->kill();
    QVERIFY(process->waitForFinished(5000));

    // The handle still names the ended process.
    QVERIFY(!held.isRunning());
    // A limit of 0 only looks at the state, and must succeed at once for an ended process.
    QVERIFY(held.waitForExit(0));
    QString image;
    QVERIFY(!held.imagePath(&image, &code));
    QCOMPARE(code, int(ProcessError::InvalidParameter));

    ProcessHandle late;
    // Process id 0 can never be opened, and gives the same error as asking an ended process for
    // its image.
    QVERIFY(!late.open(0, &code));
    QCOMPARE(code, int(ProcessError::InvalidParameter));
}

LOOM_TEST_MAIN(ProcessControlTest)

#include "tst_processcontrol.moc"
