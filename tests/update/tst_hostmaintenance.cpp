/*
 * Checks how a host is readied for an update: product processes are closed, services are
 * snapshotted and stopped or removed, and they are brought back when the update fails. Real helper
 * processes run inside a sandbox folder and log their calls by file name; services live in a
 * database file that separate ServiceManager objects and tools share. The session tests follow one
 * order: beginHostMaintenance, prepareHostForCommit, then finishHostAfterCommit with
 * keepHostChanges, or restoreHostServices for a rollback. In between, a record of pending changes
 * must exist, so that a later session can complete an interrupted one.
 */
#include "update/hostmaintenance.h"

#include "platform/processes.h"
#include "platform/servicemanager.h"
#include "update/hostchangesrecord.h"

#include "tests/support/filesizelimit.h"
#include "tests/support/hosthelpers.h"
#include "tests/support/hosttimings.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"
#include "tests/support/testtools.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QtTest>

#include <thread>

namespace {

// These are file names under the installation and also the keys under which the helper's behaviour
// is set and its calls are read back. Two copies with the same name in different folders therefore
// share one call log.
const QString kProduct = QStringLiteral("Tandrel Loom.exe");
const QString kBridge = QStringLiteral("SensorBridge.exe");
const QString kNode = QStringLiteral("node20.exe");

bool addService(const ServiceConfig &config, bool running)
{
    ServiceManager manager;
    // With running false the start is never attempted and success means created only. With running
    // true a failed start also gives false, though the service is then already registered.
    return manager.createService(config) == ServiceError::Success
        && (!running || manager.startService(config.name) == ServiceError::Success);
}

// The lighting service as the lighting product registers it.
ServiceConfig lightingService(const QString &install)
{
    ServiceConfig config;
    config.name = QStringLiteral("AuraHost");
    config.displayName = QStringLiteral("Aura Host Service");
    // Both %1 are replaced by the one arg() call. For an installation at /t/in this gives
    // "/t/in/node/node20.exe" "/t/in/AuraHost/index.js", so the executable is the interpreter and
    // the script is its first argument.
    config.binaryPathName = QStringLiteral("\"%1/node/node20.exe\" \"%1/AuraHost/index.js\"").arg(install);
    config.account = QStringLiteral("NT AUTHORITY\\LocalService");
    // The rollback test compares these fields one by one after the service has been recreated, so
    // a field added here needs a comparison there to be covered.
    config.loadOrderGroup = QStringLiteral("Lighting");
    config.description = QStringLiteral("Drives the keyboard lights");
    config.dependencies = QStringList{QStringLiteral("RpcSs"), QStringLiteral("Tcpip")};
    config.serviceType = ServiceType::Win32OwnProcess;
    config.startType = ServiceStartType::Auto;
    config.errorControl = ServiceErrorControl::Severe;
    config.delayedAutoStart = true;
    return config;
}

// How many processes run the image at path.
int processesRunning(const QString &path)
{
    QVector<ProcessEntry> processes;
    // A failed snapshot gives -1 and not 0, so a test that expects no process left fails instead
    // of passing without having looked.
    if (!snapshotProcesses(&processes))
        return -1;
    int count = 0;
    for (const ProcessEntry &entry : processes) {
        ProcessHandle handle;
        QString image;
        // canonicalFilePath() resolves links, as the reported image path does, but is empty for a
        // missing file, so path must exist for a match. Processes that cannot be opened or whose
        // image cannot be read are not counted.
        if (handle.open(entry.pid) && handle.imagePath(&image) && image == QFileInfo(path).canonicalFilePath())
            ++count;
    }
    return count;
}

// The state alone is only what QProcess last noticed, so the short wait gives it a chance to see
// an exit. The state is tested first because waitForFinished() also returns false for a process
// that has already ended; after that test, false means the 50 ms passed with the process still
// alive.
bool processRunning(QProcess &process)
{
    return process.state() == QProcess::Running && !process.waitForFinished(50);
}

} // namespace

// Holds one slot per scenario, all working in the sandbox that init() starts anew. Slots ending in
// _data fill the table for the slot of the same name, which Qt Test then runs once per row.
// Processes started by a test are killed by that test when the code under test is expected to
// leave them running.
class HostMaintenanceTest : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void executableFromCommandLine_data();
    void executableFromCommandLine();

    void productIsClosedAndSameNameElsewhereKeepsRunning();
    void productIsClosedWhenTheFolderIsReachedThroughALink();
    void productRunThroughAnInterpreterIsClosed();
    void productIgnoringTheCloseRequestIsTerminated();
    void cancelWhileAProductIgnoresTheCloseRequestStops();
    void productThatCannotBeTerminatedStopsTheUpdate();
    void sameNameProcessThatCannotBeInspectedIsSkipped();

    void serviceHelper_data();
    void serviceHelper();
    void serviceHelperThatNeverEndsIsKilled();
    void cancelledServiceHelperIsKilled();

    void snapshotTakesLightingAndInstallationServices();
    void customAccountStopsTheUpdateBeforeAnythingChanges();
    void unreadableServiceDatabaseStopsTheUpdateBeforeAnythingChanges();
    void sensorBridgeRunsAroundTheCommitAndOnRollback();
    void failedCommitRecreatesTheRemovedServiceWithItsConfiguration();
    void sessionDestroyedWhilePreparedRestoresServices();
    void restoreRetriesWhileTheOldServiceIsMarkedForDeletion();
    void restoreOfAServiceStillMarkedFailsAfterTheRetryTime();
    void restoreOfAServiceWithoutItsExecutableFails();
    void fullDiskKeepsTheRecordOfPendingChanges();

    void recordOfAnEarlierSyncIsCheckedLikeASnapshot_data();
    void recordOfAnEarlierSyncIsCheckedLikeASnapshot();
    void recordPlantedInTheInstallationIsIgnored();
    void finishingAnEarlierSyncStartsStoppedServicesOnly();

private:
    QString installed(const QString &relative) const { return m_box.install() + QLatin1Char('/') + relative; }

    // Shared by all slots and started again by init() before each test function and each data row,
    // so no test may count on what an earlier one left there.
    HostSandbox m_box;
};

// Qt Test skips the test function when a check in init() fails, so no test body runs without a
// started sandbox.
void HostMaintenanceTest::init()
{
    QVERIFY(m_box.start());
}

// A record that cannot be written on a full disk fails and leaves the
// previous one as it was (it once was replaced by an empty file).
void HostMaintenanceTest::fullDiskKeepsTheRecordOfPendingChanges()
{
    LOOM_RUN_WITH_FILE_SIZE_LIMIT(16); // 8 KiB
    // The small record fits within the limit, which shows that the failure further down comes from
    // the size and not from the limit itself.
    ServiceSnapshot small;
    small.name = QStringLiteral("AuraHost");
    small.commandLine = QStringLiteral("C:/A/aura.exe");
    QString error;
    QVERIFY2(writeHostChangesRecord(m_box.install(), {small}, &error), qPrintable(error));
    QVERIFY(hostChangesRecorded(m_box.install()));

    ServiceSnapshot large = small;
    // Even at one byte a character the description needs 10000 bytes, more than the 16 * 512 =
    // 8192 allowed.
    large.description = QString(10000, QLatin1Char('d'));
    QVERIFY(!writeHostChangesRecord(m_box.install(), {small, large}, &error));
    QVERIFY2(error.startsWith(QStringLiteral("Cannot record pending host changes: ")), qPrintable(error));
    bool present = false;
    QVector<ServiceSnapshot> snapshots;
    QVERIFY2(readHostChangesRecord(m_box.install(), &present, &snapshots, &error), qPrintable(error));
    QVERIFY(present);
    // The refused write held two snapshots and the earlier one held one, so a size of 1 tells that
    // the earlier record survived.
    QCOMPARE(snapshots.size(), 1);
    QCOMPARE(snapshots.first().name, small.name);
}

// The rows fix three rules: a closed quote at the start delimits the executable, otherwise the
// text is cut after the first ".exe" in any letter case, and without either the whole line is
// returned.
void HostMaintenanceTest::executableFromCommandLine_data()
{
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<QString>("executable");
    QTest::newRow("quoted") << "\"C:/Program Files/A/x.exe\" --run" << "C:/Program Files/A/x.exe";
    // The quotes alone mark the end here, so neither the space in the folder nor the lack of a
    // suffix matters.
    QTest::newRow("quoted without suffix") << "\"/opt/a b/svc\" -d" << "/opt/a b/svc";
    QTest::newRow("bare exe with arguments") << "C:/A/Svc.EXE -k netsvcs" << "C:/A/Svc.EXE";
    QTest::newRow("first exe wins") << "C:/A/run.exe C:/B/other.exe" << "C:/A/run.exe";
    // With no quote and no ".exe" there is nothing to cut at, so the arguments stay in the result.
    QTest::newRow("no exe") << "/usr/bin/daemon --fork" << "/usr/bin/daemon --fork";
    // A quote that is never closed counts as ordinary text: the ".exe" rule applies, " --run" is
    // cut off, and the opening quote stays in the result.
    QTest::newRow("unclosed quote") << "\"C:/A/x.exe --run" << "\"C:/A/x.exe";
    QTest::newRow("empty") << "" << "";
}

void HostMaintenanceTest::executableFromCommandLine()
{
    QFETCH(QString, commandLine);
    QFETCH(QString, executable);
    // The leading :: is needed because the slot has the same name as the free function and would
    // hide it.
    QCOMPARE(::executableFromCommandLine(commandLine), executable);
}

void HostMaintenanceTest::productIsClosedAndSameNameElsewhereKeepsRunning()
{
    // Two copies of the helper get the same file name in different folders, so only the full image
    // path can tell them apart.
    QVERIFY(installHostHelper(installed(kProduct)));
    QVERIFY(installHostHelper(m_box.root() + QStringLiteral("/elsewhere/") + kProduct));
    auto product = startHostHelper(installed(kProduct));
    auto elsewhere = startHostHelper(m_box.root() + QStringLiteral("/elsewhere/") + kProduct);
    QVERIFY(product && elsewhere);

    QString error;
    // The path need not be cleaned.
    QVERIFY2(stopProcessesAt(QStringLiteral("%1/./%2").arg(m_box.install(), kProduct), nullptr, &error,
                             shortHostMaintenanceTimings()),
             qPrintable(error));
    // The process may already be gone, but QProcess learns of it only while waiting, and
    // exitStatus() means something only after that.
    QVERIFY(product->waitForFinished(2000));
    // A normal exit together with the logged "closed" shows that the product ended itself on
    // request; a kill would be reported as CrashExit.
    QCOMPARE(product->exitStatus(), QProcess::NormalExit);
    QVERIFY(hostHelperCalls(kProduct).contains(QStringLiteral("closed")));
    QVERIFY(processRunning(*elsewhere));
    elsewhere->kill();
    elsewhere->waitForFinished(2000);
}

void HostMaintenanceTest::productIsClosedWhenTheFolderIsReachedThroughALink()
{
    // A running image is reported by its resolved path, whatever path the update was given.
    QVERIFY(installHostHelper(installed(kProduct)));
    const QString linked = m_box.root() + QStringLiteral("/linked");
    QVERIFY(QFile::link(m_box.install(), linked));
    auto product = startHostHelper(installed(kProduct));
    QVERIFY(product);

    QString error;
    // The product was started through the real folder and only the stop is given the link, so the
    // two paths match only once the link is resolved.
    QVERIFY2(stopProcessesAt(linked + QLatin1Char('/') + kProduct, nullptr, &error, shortHostMaintenanceTimings()),
             qPrintable(error));
    QVERIFY(product->waitForFinished(2000));
    QVERIFY(hostHelperCalls(kProduct).contains(QStringLiteral("closed")));
}

// While a script runs, the process image is the shell and not the product file, so a comparison of
// image paths alone would miss it.
void HostMaintenanceTest::productRunThroughAnInterpreterIsClosed()
{
    // A "#!" product, as the installer marks it executable.
    QVERIFY(writeFile(installed(kProduct), "#!/bin/sh\nwhile true; do sleep 1; done\n"));
    // The execute bit is added to the permissions already there; without it the script could not
    // be started as a program.
    QVERIFY(QFile::setPermissions(installed(kProduct), QFile::permissions(installed(kProduct)) | QFileDevice::ExeOwner));
    QProcess product;
    product.start(installed(kProduct), QStringList());
    QVERIFY(product.waitForStarted());
    QString error;
    QElapsedTimer timer;
    timer.start();
    QVERIFY2(stopProcessesAt(installed(kProduct), nullptr, &error, shortHostMaintenanceTimings()), qPrintable(error));
    QVERIFY(product.waitForFinished(2000));
    // The script loops forever, so only the stop can have ended it. The bound catches a stop that
    // succeeds but takes far too long.
    QVERIFY(timer.elapsed() < 5000);
}

void HostMaintenanceTest::productIgnoringTheCloseRequestIsTerminated()
{
    QVERIFY(installHostHelper(installed(kProduct)));
    // The helper is told to ignore the close request, which leaves termination as the only way to
    // end it.
    QVERIFY(setHostHelperBehaviour(kProduct, {QStringLiteral("ignoreTerm=1")}));
    auto product = startHostHelper(installed(kProduct));
    QVERIFY(product);
    QElapsedTimer timer;
    timer.start();
    QString error;
    QVERIFY2(stopProcessesAt(installed(kProduct), nullptr, &error, shortHostMaintenanceTimings()), qPrintable(error));
    // The lower bound shows that the product was given the whole close wait before it was
    // terminated.
    QVERIFY(timer.elapsed() >= shortHostMaintenanceTimings().closeWaitMs);
    QVERIFY(product->waitForFinished(2000));
    QCOMPARE(product->exitStatus(), QProcess::CrashExit); // killed, not closed
    QVERIFY(!hostHelperCalls(kProduct).contains(QStringLiteral("closed")));
}

void HostMaintenanceTest::cancelWhileAProductIgnoresTheCloseRequestStops()
{
    QVERIFY(installHostHelper(installed(kProduct)));
    QVERIFY(setHostHelperBehaviour(kProduct, {QStringLiteral("ignoreTerm=1")}));
    auto product = startHostHelper(installed(kProduct));
    QVERIFY(product);
    // The flag is set before the call, so the cancel is in force from the start. It must keep the
    // stop from going on to terminate the product, which the check for a running process below
    // confirms.
    std::atomic<int> cancel{1};
    QString error;
    QVERIFY(!stopProcessesAt(installed(kProduct), &cancel, &error, shortHostMaintenanceTimings()));
    // A cancelled stop reports the same message as a process that cannot be stopped, so callers
    // cannot tell the two apart by the text.
    QCOMPARE(error, QStringLiteral("Cannot stop update process: %1").arg(installed(kProduct)));
    QVERIFY(processRunning(*product));
    product->kill();
    product->waitForFinished(2000);
}

void HostMaintenanceTest::productThatCannotBeTerminatedStopsTheUpdate()
{
    // The product runs as another user; the stop runs in a helper that may
    // inspect that user's processes but not signal them (both need root).
    QVERIFY(QFile::setPermissions(m_box.root(), QFileDevice::Permissions(0x7755)));
    QVERIFY(QFile::setPermissions(m_box.install(), QFileDevice::Permissions(0x7755)));
    // 0x7777 adds writing for group and others, which the helper running as user 65534 needs to
    // create files there.
    QVERIFY(QFile::setPermissions(m_box.control(), QFileDevice::Permissions(0x7777)));
    QVERIFY(installHostHelper(installed(kProduct)));
    // The list is a command put in front of the helper: setpriv changes user and group and drops
    // the extra groups before the product runs.
    auto product = startHostHelper(installed(kProduct),
                                   {QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
                                    QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups")});
    if (!product)
        QSKIP("needs root and setpriv to run the product as another user");
    // The stop runs in a separate process because the test itself must keep the rights to signal
    // the product, which it needs for the cleanup at the end.
    const ToolRun run = runTool(QStringLiteral("loom-test-hosthelper"),
                                {QStringLiteral("--stop-at"), installed(kProduct), QStringLiteral("65534")}, 20000);
    QCOMPARE(run.lines, QStringList{QStringLiteral("Cannot stop update process: %1").arg(installed(kProduct))});
    QCOMPARE(run.exitCode, 1);
    // A failed stop must leave the product alive. The test then kills it with its own rights.
    QVERIFY(processRunning(*product));
    product->kill();
    QVERIFY(product->waitForFinished(5000));
}

void HostMaintenanceTest::sameNameProcessThatCannotBeInspectedIsSkipped()
{
    // The product runs as root; the stop runs as another user, who may not
    // read its image path: the process is passed over with a warning.
    QVERIFY(QFile::setPermissions(m_box.root(), QFileDevice::Permissions(0x7755)));
    QVERIFY(QFile::setPermissions(m_box.install(), QFileDevice::Permissions(0x7755)));
    QVERIFY(installHostHelper(installed(kProduct)));
    auto product = startHostHelper(installed(kProduct));
    QVERIFY(product);
    const ToolRun run = runTool(QStringLiteral("loom-test-hosthelper"),
                                {QStringLiteral("--stop-at"), installed(kProduct), QStringLiteral("65534")}, 20000);
    // The tool uses exit code 5 to say that it could not switch to the other user, in which case
    // the scenario cannot be set up and is skipped, not failed.
    if (run.exitCode == 5)
        QSKIP("needs root to run the stop as another user");
    // The stop reports success although a process of that name remains: without an image path
    // nothing shows that it is the product, so it must not hold up the update.
    QCOMPARE(run.lines, QStringList{QStringLiteral("stopped")});
    QCOMPARE(run.exitCode, 0);
    // The pid in the expected text ties the warning to this very process and not to another one
    // that was skipped.
    QVERIFY2(run.err.contains(QStringLiteral("[Update host] skip same-name process without path pid= %1 error= 5 "
                                             "running= true")
                                  .arg(product->processId())),
             qPrintable(run.err));
    QVERIFY(processRunning(*product));
    product->kill();
    QVERIFY(product->waitForFinished(5000));
}

// A helper succeeds only when it exits with 0 and its output contains the expected text. An empty
// expected text switches the output check off, as in the first two rows.
void HostMaintenanceTest::serviceHelper_data()
{
    QTest::addColumn<QStringList>("behaviour");
    QTest::addColumn<QString>("expectedOutput");
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("exit 0") << QStringList() << QString() << true;
    QTest::newRow("exit 3") << QStringList{QStringLiteral("exitCode=3")} << QString() << false;
    // The expected text is looked for anywhere in the output, so the words before it and the full
    // stop after it do not matter.
    QTest::newRow("expected output present")
        << QStringList{QStringLiteral("output=step 1 ... Uninstall complete.")} << QStringLiteral("Uninstall complete")
        << true;
    QTest::newRow("expected output missing") << QStringList{QStringLiteral("output=Nothing to do")}
                                             << QStringLiteral("Uninstall complete") << false;
    // The text is there but the exit code is 1, so the exit code alone is enough to fail the call.
    QTest::newRow("expected output but failing")
        << QStringList{QStringLiteral("output=Uninstall complete"), QStringLiteral("exitCode=1")}
        << QStringLiteral("Uninstall complete") << false;
}

void HostMaintenanceTest::serviceHelper()
{
    QFETCH(QStringList, behaviour);
    QFETCH(QString, expectedOutput);
    QFETCH(bool, succeeds);
    QVERIFY(installHostHelper(installed(kBridge)));
    QVERIFY(setHostHelperBehaviour(kBridge, behaviour));
    QString error;
    QCOMPARE(runServiceHelper(installed(kBridge), {QStringLiteral("--uninstall"), QStringLiteral("x y")},
                              expectedOutput, nullptr, &error, shortHostMaintenanceTimings()),
             succeeds);
    // The log joins the arguments with spaces, one entry per run. Exactly one entry also shows
    // that a failing helper is not run a second time.
    QCOMPARE(hostHelperCalls(kBridge), QStringList{QStringLiteral("--uninstall x y")});
    if (!succeeds)
        QCOMPARE(error, QStringLiteral("Service helper failed: %1").arg(installed(kBridge)));

    // A helper that cannot be started has its own message, distinct from one that ran and failed.
    // This check does not depend on the row and repeats for each of them.
    QVERIFY(!runServiceHelper(installed(QStringLiteral("missing.exe")), {}, QString(), nullptr, &error,
                              shortHostMaintenanceTimings()));
    QCOMPARE(error, QStringLiteral("Cannot start service helper: %1").arg(installed(QStringLiteral("missing.exe"))));
}

// The helper hangs, so the call can only end through helperTimeoutMs. It must then report a
// timeout, not a failure, and must not return while the helper is still running.
void HostMaintenanceTest::serviceHelperThatNeverEndsIsKilled()
{
    QVERIFY(installHostHelper(installed(kBridge)));
    QVERIFY(setHostHelperBehaviour(kBridge, {QStringLiteral("hang=1")}));
    QString error;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!runServiceHelper(installed(kBridge), {QStringLiteral("--install")}, QString(), nullptr, &error,
                              shortHostMaintenanceTimings()));
    QCOMPARE(error, QStringLiteral("Service helper timed out: %1").arg(installed(kBridge)));
    // A shorter time would mean that the helper was given up before its timeout had passed.
    QVERIFY(timer.elapsed() >= shortHostMaintenanceTimings().helperTimeoutMs);
    // Killed, not left behind: nothing runs that image any more.
    QCOMPARE(processesRunning(installed(kBridge)), 0);
}

void HostMaintenanceTest::cancelledServiceHelperIsKilled()
{
    QVERIFY(installHostHelper(installed(kBridge)));
    QVERIFY(setHostHelperBehaviour(kBridge, {QStringLiteral("hang=1")}));
    std::atomic<int> cancel{0};
    // The flag is raised 150 ms after the thread starts, so the cancel normally arrives while the
    // helper is already hanging.
    std::thread canceller([&] {
        QThread::msleep(150);
        cancel.store(1);
    });
    HostMaintenanceTimings timings = shortHostMaintenanceTimings();
    // The timeout is raised to 20 s so that it cannot be what ends the call: finishing within the
    // 5 s checked below is possible only through the cancel.
    timings.helperTimeoutMs = 20000;
    QString error;
    QElapsedTimer timer;
    timer.start();
    const bool ran = runServiceHelper(installed(kBridge), {QStringLiteral("--uninstall")}, QString(), &cancel, &error,
                                      timings);
    // The join comes before the first check because a failing QVERIFY returns from the function,
    // and destroying a std::thread that is still joinable ends the whole program. The thread also
    // uses the local cancel flag by reference.
    canceller.join();
    QVERIFY(!ran);
    QCOMPARE(error, QStringLiteral("Update cancelled during service preparation."));
    QVERIFY(timer.elapsed() < 5000);
    QCOMPARE(processesRunning(installed(kBridge)), 0);
}

// A service is taken when its executable lies in the installation or when its name is a known
// lighting name, wherever its executable is. The four services cover each reason alone and two
// cases with neither.
void HostMaintenanceTest::snapshotTakesLightingAndInstallationServices()
{
    ServiceConfig inside;
    inside.name = QStringLiteral("LoomHelper");
    inside.binaryPathName = QStringLiteral("\"%1\" --service").arg(installed(QStringLiteral("bin/helper.exe")));
    ServiceConfig lighting;
    lighting.name = QStringLiteral("lumerisservice"); // names compare without case
    lighting.binaryPathName = QStringLiteral("C:/Elsewhere/lumeris.exe");
    ServiceConfig outside;
    outside.name = QStringLiteral("Spooler");
    outside.binaryPathName = QStringLiteral("C:/Windows/spoolsv.exe");
    ServiceConfig neighbour; // a folder that merely starts with the same name
    neighbour.name = QStringLiteral("Neighbour");
    // For an installation at /t/in this gives /t/in2/n.exe, which a plain prefix comparison would
    // take for a file inside it. The comparison has to end at a folder boundary.
    neighbour.binaryPathName = m_box.install() + QStringLiteral("2/n.exe");
    QVERIFY(addService(inside, true));
    QVERIFY(addService(lighting, false));
    QVERIFY(addService(outside, true));
    QVERIFY(addService(neighbour, true));

    QVector<ServiceSnapshot> snapshots;
    QString error;
    QVERIFY2(snapshotServices(m_box.install(), &snapshots, &error), qPrintable(error));
    QStringList names;
    for (const ServiceSnapshot &s : snapshots)
        names.append(s.name);
    // The order is compared too, and the two checks by index below rely on it. The extra
    // parentheses keep the macro from splitting its arguments at the comma inside the braces.
    QCOMPARE(names, (QStringList{QStringLiteral("LoomHelper"), QStringLiteral("lumerisservice")}));
    QVERIFY(snapshots.at(0).wasRunning);
    QVERIFY(!snapshots.at(1).wasRunning);
}

void HostMaintenanceTest::customAccountStopsTheUpdateBeforeAnythingChanges()
{
    QVERIFY(installHostHelper(installed(kProduct)));
    QVERIFY(installHostHelper(installed(kBridge)));
    QVERIFY(installHostHelper(installed(QStringLiteral("node/node20.exe"))));
    auto product = startHostHelper(installed(kProduct));
    QVERIFY(product);
    ServiceConfig service = lightingService(m_box.install());
    // Everything else about the service is acceptable, so the account alone stops the preparation.
    service.account = QStringLiteral(".\\lights");
    QVERIFY(addService(service, true));

    auto session = beginHostMaintenance(m_box.install(), shortHostMaintenanceTimings());
    QString error;
    // The account must be checked before anything else is touched. The checks below go through
    // each possible effect: the product still runs, no helper was called, the service still runs
    // and no record was written.
    QVERIFY(!prepareHostForCommit(*session, nullptr, &error));
    QCOMPARE(error, QStringLiteral("Service uses a custom account; automatic migration stopped: AuraHost"));
    QVERIFY(processRunning(*product));
    QVERIFY(hostHelperCalls(kBridge).isEmpty());
    QVERIFY(hostHelperCalls(kNode).isEmpty());
    ServiceStatus status;
    QCOMPARE(ServiceManager().queryStatus(QStringLiteral("AuraHost"), &status), 0);
    QCOMPARE(status.currentState, quint32(ServiceState::Running));
    QVERIFY(!hostChangesRecorded(m_box.install()));
    QVERIFY(!session->prepared);
    product->kill();
    product->waitForFinished(2000);
}

void HostMaintenanceTest::unreadableServiceDatabaseStopsTheUpdateBeforeAnythingChanges()
{
    QVERIFY(installHostHelper(installed(kProduct)));
    QVERIFY(installHostHelper(installed(kBridge)));
    auto product = startHostHelper(installed(kProduct));
    QVERIFY(product);
    // The JSON breaks off in the middle, so the database exists but cannot be parsed. That must
    // not be taken for a host without services.
    QVERIFY(writeFile(ServiceManager().databasePath(), "{\"services\": [ {"));

    auto session = beginHostMaintenance(m_box.install(), shortHostMaintenanceTimings());
    QString error;
    QVERIFY(!prepareHostForCommit(*session, nullptr, &error));
    QCOMPARE(error, QStringLiteral("Cannot open service manager: %1").arg(int(ServiceError::InvalidData)));
    QVERIFY(processRunning(*product));
    QVERIFY(hostHelperCalls(kBridge).isEmpty());
    QVERIFY(!hostChangesRecorded(m_box.install()));
    // The broken file must stay byte for byte as it was; writing a fresh, empty database over it
    // would lose whatever could still be recovered.
    QCOMPARE(readFile(ServiceManager().databasePath()), QByteArray("{\"services\": [ {"));
    product->kill();
    product->waitForFinished(2000);
}

void HostMaintenanceTest::sensorBridgeRunsAroundTheCommitAndOnRollback()
{
    QVERIFY(installHostHelper(installed(kBridge)));
    auto session = beginHostMaintenance(m_box.install(), shortHostMaintenanceTimings());
    QString error;
    QVERIFY2(prepareHostForCommit(*session, nullptr, &error), qPrintable(error));
    QVERIFY(session->prepared);
    // No service is registered in this test, yet the record exists: it marks that the host was
    // changed, even when there are no snapshots to restore.
    QVERIFY(hostChangesRecorded(m_box.install()));
    QCOMPARE(hostHelperCalls(kBridge), QStringList{QStringLiteral("--uninstall")});

    QVERIFY2(finishHostAfterCommit(*session, &error), qPrintable(error));
    // undoSensorBridgeInstall depends on this installation having happened: its first call runs
    // --uninstall, the second succeeds without running anything, so the log stays at three
    // entries.
    QVERIFY(session->sensorBridgeInstalled);
    QCOMPARE(hostHelperCalls(kBridge), (QStringList{QStringLiteral("--uninstall"), QStringLiteral("--install")}));

    // A later step fails: the installation is undone again.
    QVERIFY2(undoSensorBridgeInstall(*session, &error), qPrintable(error));
    QCOMPARE(hostHelperCalls(kBridge), (QStringList{QStringLiteral("--uninstall"), QStringLiteral("--install"),
                                                    QStringLiteral("--uninstall")}));
    QVERIFY(undoSensorBridgeInstall(*session, &error)); // only once
    QCOMPARE(hostHelperCalls(kBridge).size(), 3);
    // Restoring also removes the record, so the next session does not take this one for an
    // interrupted update.
    QVERIFY2(restoreHostServices(*session, &error), qPrintable(error));
    QVERIFY(!hostChangesRecorded(m_box.install()));

    // A bridge whose installation fails fails the finish.
    QVERIFY(setHostHelperBehaviour(kBridge, {QStringLiteral("--install.exitCode=2")}));
    auto second = beginHostMaintenance(m_box.install(), shortHostMaintenanceTimings());
    QVERIFY2(prepareHostForCommit(*second, nullptr, &error), qPrintable(error));
    QVERIFY(!finishHostAfterCommit(*second, &error));
    QCOMPARE(error, QStringLiteral("Service helper failed: %1").arg(installed(kBridge)));
    // The record outlives a failed finish, because the changes made by the preparation are still
    // to be undone.
    QVERIFY(hostChangesRecorded(m_box.install()));
}

void HostMaintenanceTest::failedCommitRecreatesTheRemovedServiceWithItsConfiguration()
{
    QVERIFY(installHostHelper(installed(QStringLiteral("node/node20.exe"))));
    QVERIFY(writeFile(installed(QStringLiteral("AuraHost/index.js")), "// lighting service\n"));
    // The helper stands in for the interpreter: when run it deletes the service and prints the
    // text that marks a successful uninstall.
    QVERIFY(setHostHelperBehaviour(kNode, {QStringLiteral("deleteService=AuraHost"),
                                           QStringLiteral("output=Uninstall complete")}));
    const ServiceConfig before = lightingService(m_box.install());
    QVERIFY(addService(before, true));

    auto session = beginHostMaintenance(m_box.install(), shortHostMaintenanceTimings());
    QString error;
    QVERIFY2(prepareHostForCommit(*session, nullptr, &error), qPrintable(error));
    // The log shows the script path followed by "uninstall", so the preparation took the
    // interpreter and the script from the installation and ran them once.
    QCOMPARE(hostHelperCalls(kNode),
             QStringList{QStringLiteral("%1 uninstall").arg(installed(QStringLiteral("AuraHost/index.js")))});
    ServiceManager manager;
    QCOMPARE(manager.openService(QStringLiteral("AuraHost")), int(ServiceError::ServiceDoesNotExist));

    // The commit failed; the rollback brings the service back as it was.
    QVERIFY2(restoreHostServices(*session, &error), qPrintable(error));
    ServiceEntry after;
    QCOMPARE(manager.openService(QStringLiteral("AuraHost"), &after), 0);
    // The service is gone from the database by now, so these values can only come from the
    // snapshot taken before its removal. A field missing from the snapshot would show up here.
    QCOMPARE(after.config.displayName, before.displayName);
    QCOMPARE(after.config.binaryPathName, before.binaryPathName);
    QCOMPARE(after.config.account, before.account);
    QCOMPARE(after.config.loadOrderGroup, before.loadOrderGroup);
    QCOMPARE(after.config.description, before.description);
    QCOMPARE(after.config.dependencies, before.dependencies);
    QCOMPARE(after.config.serviceType, before.serviceType);
    QCOMPARE(after.config.startType, before.startType);
    QCOMPARE(after.config.errorControl, before.errorControl);
    QCOMPARE(after.config.delayedAutoStart, before.delayedAutoStart);
    QCOMPARE(after.status.currentState, quint32(ServiceState::Running));
    // A separate process asks for the state, so the answer comes from the shared database and not
    // from anything this manager object holds.
    const ToolRun query = runTool(QStringLiteral("sc"), {QStringLiteral("query"), QStringLiteral("AuraHost")}, 10000);
    QCOMPARE(query.lines, QStringList{QStringLiteral("SERVICE_NAME: AuraHost TYPE: 16 STATE: 4 RUNNING")});
    QVERIFY(!hostChangesRecorded(m_box.install()));
}

void HostMaintenanceTest::sessionDestroyedWhilePreparedRestoresServices()
{
    QVERIFY(installHostHelper(installed(QStringLiteral("node/node20.exe"))));
    QVERIFY(writeFile(installed(QStringLiteral("AuraHost/index.js")), "// lighting service\n"));
    QVERIFY(setHostHelperBehaviour(kNode, {QStringLiteral("deleteService=AuraHost"),
                                           QStringLiteral("output=Uninstall complete")}));
    // The service is registered but not started, so the restore has to bring back its stopped
    // state as well and not simply start whatever it recreates.
    QVERIFY(addService(lightingService(m_box.install()), false));
    {
        // The inner scope matters: the session is destroyed at its closing brace while still
        // prepared, and that alone has to trigger the restore. No restore function is called here.
        auto session = beginHostMaintenance(m_box.install(), shortHostMaintenanceTimings());
        QString error;
        QVERIFY2(prepareHostForCommit(*session, nullptr, &error), qPrintable(error));
        QCOMPARE(ServiceManager().openService(QStringLiteral("AuraHost")), int(ServiceError::ServiceDoesNotExist));
    }
    ServiceStatus status;
    QCOMPARE(ServiceManager().queryStatus(QStringLiteral("AuraHost"), &status), 0);
    QCOMPARE(status.currentState, quint32(ServiceState::Stopped)); // it was not running
    QVERIFY(!hostChangesRecorded(m_box.install()));

    // keepHostChanges: the update stands and nothing comes back.
    {
        auto session = beginHostMaintenance(m_box.install(), shortHostMaintenanceTimings());
        QString error;
        QVERIFY2(prepareHostForCommit(*session, nullptr, &error), qPrintable(error));
        QVERIFY2(finishHostAfterCommit(*session, &error), qPrintable(error));
        // Without this call the end of the scope would bring the service back, as in the first
        // block. It also clears the record.
        keepHostChanges(*session);
    }
    QCOMPARE(ServiceManager().openService(QStringLiteral("AuraHost")), int(ServiceError::ServiceDoesNotExist));
    QVERIFY(!hostChangesRecorded(m_box.install()));
}

void HostMaintenanceTest::restoreRetriesWhileTheOldServiceIsMarkedForDeletion()
{
    const ServiceConfig config = lightingService(m_box.install());
    QVERIFY(installHostHelper(installed(QStringLiteral("node/node20.exe"))));
    QVERIFY(addService(config, true));
    QVector<ServiceSnapshot> snapshots;
    QString error;
    // The snapshot is taken before the deletion, while the service still has its configuration and
    // is seen as running.
    QVERIFY2(snapshotServices(m_box.install(), &snapshots, &error), qPrintable(error));
    ServiceManager manager;
    QCOMPARE(manager.deleteService(config.name), 0); // marked: it still runs
    // Stopping the service lets its pending deletion complete. Until then the name is taken and
    // each attempt to create it again fails, so the restore has to keep trying.
    std::thread stopper([] {
        QThread::msleep(150);
        const int stopped = ServiceManager().stopService(QStringLiteral("AuraHost"));
        Q_UNUSED(stopped)
    });
    HostMaintenanceTimings timings = shortHostMaintenanceTimings();
    // 5 s leaves ample room for the stop after about 150 ms, even on a slow machine.
    timings.restoreRetryMs = 5000;
    const bool restored = restoreServices(snapshots, &error, timings);
    // Joined before the result is checked, since a failing check would return with the thread
    // still joinable.
    stopper.join();
    QVERIFY2(restored, qPrintable(error));
    ServiceEntry entry;
    QCOMPARE(manager.openService(config.name, &entry), 0);
    // An entry without the mark is the newly created service, not the old one waiting for its
    // deletion.
    QVERIFY(!entry.markedForDelete);
    QCOMPARE(entry.status.currentState, quint32(ServiceState::Running));
}

void HostMaintenanceTest::restoreOfAServiceStillMarkedFailsAfterTheRetryTime()
{
    const ServiceConfig config = lightingService(m_box.install());
    QVERIFY(installHostHelper(installed(QStringLiteral("node/node20.exe"))));
    QVERIFY(addService(config, true));
    QVector<ServiceSnapshot> snapshots;
    QString error;
    QVERIFY2(snapshotServices(m_box.install(), &snapshots, &error), qPrintable(error));
    // Nothing stops the service in this test, so the mark stays for the whole retry time and the
    // restore has to give up.
    QCOMPARE(ServiceManager().deleteService(config.name), 0);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!restoreServices(snapshots, &error, shortHostMaintenanceTimings()));
    QCOMPARE(error, QStringLiteral("Service recovery failed: AuraHost"));
    // Failing earlier would mean that the restore did not use the time it is given for retries.
    QVERIFY(timer.elapsed() >= shortHostMaintenanceTimings().restoreRetryMs);
}

void HostMaintenanceTest::restoreOfAServiceWithoutItsExecutableFails()
{
    ServiceSnapshot gone;
    gone.name = QStringLiteral("LoomHelper");
    // No file is created at this path, so the service could be registered but never run.
    gone.commandLine = QStringLiteral("\"%1\"").arg(installed(QStringLiteral("bin/helper.exe")));
    gone.serviceType = ServiceType::Win32OwnProcess;
    gone.startType = ServiceStartType::Demand;
    ServiceSnapshot other = gone;
    other.name = QStringLiteral("Second");
    QString error;
    // Both names appear in the message, joined by a comma, so the first failure does not keep the
    // restore from trying the rest.
    QVERIFY(!restoreServices({gone, other}, &error, shortHostMaintenanceTimings()));
    QCOMPARE(error, QStringLiteral("Service recovery failed: LoomHelper, Second"));
    // The missing executable is noticed before anything is created, so no unusable service is left
    // behind.
    QCOMPARE(ServiceManager().openService(QStringLiteral("LoomHelper")), int(ServiceError::ServiceDoesNotExist));
}

// A recorded service is kept when it has a name, its executable lies in the installation and its
// account is empty or built in. Each refused row breaks one of these rules.
void HostMaintenanceTest::recordOfAnEarlierSyncIsCheckedLikeASnapshot_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("commandLine"); // %1 is the installation
    QTest::addColumn<QString>("account");
    QTest::addColumn<bool>("kept");
    QTest::newRow("service of the installation") << "LoomHelper" << "\"%1/bin/helper.exe\" --service" << "" << true;
    QTest::newRow("lighting service") << "AuraHost" << "\"%1/node/node20.exe\" \"%1/AuraHost/index.js\""
                                      << "LocalSystem" << true;
    QTest::newRow("built-in account") << "LoomHelper" << "%1/bin/helper.exe" << "NT AUTHORITY\\LocalService"
                                      << true;
    QTest::newRow("shell outside the installation") << "LoomHelper" << "/bin/sh -c 'id > /tmp/x'" << "" << false;
    // For an installation at /t/in this gives /t/in_2/helper.exe, a folder beside it. The
    // underscore is needed because arg() would read %12 as place marker 12.
    QTest::newRow("neighbouring folder") << "LoomHelper" << "%1_2/helper.exe" << "" << false;
    QTest::newRow("another account") << "LoomHelper" << "%1/bin/helper.exe" << "root" << false;
    // A lighting name does not excuse the account: the executable is inside the installation, yet
    // the record is refused.
    QTest::newRow("lighting name, another account") << "AuraHost" << "%1/AuraHost/host.exe" << "alice" << false;
    QTest::newRow("no name") << "" << "%1/bin/helper.exe" << "" << false;
}

void HostMaintenanceTest::recordOfAnEarlierSyncIsCheckedLikeASnapshot()
{
    QFETCH(QString, name);
    QFETCH(QString, commandLine);
    QFETCH(QString, account);
    QFETCH(bool, kept);
    // This snapshot is acceptable in every row, so its loss in the refused rows shows that one bad
    // entry discards the whole record.
    ServiceSnapshot fine;
    fine.name = QStringLiteral("LoomBridge");
    fine.commandLine = installed(QStringLiteral("bridge.exe"));
    ServiceSnapshot recorded;
    recorded.name = name;
    // Both %1 are filled in where a row has two. The row with /bin/sh has none, so its text stays
    // as it is and arg() only prints a warning.
    recorded.commandLine = commandLine.arg(m_box.install());
    recorded.account = account;
    recorded.wasRunning = true;
    QString error;
    // Writing does not judge the content; the checks are made when the record is read back.
    QVERIFY2(writeHostChangesRecord(m_box.install(), {fine, recorded}, &error), qPrintable(error));
    QVERIFY(hostChangesRecorded(m_box.install()));
    // The record is kept outside the installation, where its user cannot write.
    QCOMPARE(QDir(installed(QStringLiteral(".update"))).entryList(QDir::Files | QDir::Hidden), QStringList());

    bool present = false;
    QVector<ServiceSnapshot> snapshots;
    // A refused record is not an error: the read still returns true, with present false and no
    // snapshots.
    QVERIFY2(readHostChangesRecord(m_box.install(), &present, &snapshots, &error), qPrintable(error));
    QCOMPARE(present, kept);
    QCOMPARE(snapshots.size(), kept ? 2 : 0);
    // A refused record is dropped whole: nothing of it is ever restored.
    QCOMPARE(hostChangesRecorded(m_box.install()), kept);
    // A new session loads the record by itself, so a kept record shows up here as pending work
    // with both snapshots.
    const auto session = beginHostMaintenance(m_box.install(), shortHostMaintenanceTimings());
    QCOMPARE(hostChangesPending(*session), kept);
    QCOMPARE(session->pendingSnapshots.size(), kept ? 2 : 0);
}

void HostMaintenanceTest::recordPlantedInTheInstallationIsIgnored()
{
    // Where older builds kept the record, and where the installation's user can write.
    const QString planted = installed(QStringLiteral(".update/host-changes-pending.json"));
    // The content is a complete record with a service marked as running, so it is the place it
    // lies in that keeps it from being used.
    QVERIFY(writeFile(planted, QStringLiteral(R"({"services": [{"name": "Evil", "commandLine": "/bin/sh -c id",
        "account": "root", "serviceType": 16, "startType": 2, "wasRunning": true}]})").toUtf8()));
    const auto session = beginHostMaintenance(m_box.install(), shortHostMaintenanceTimings());
    QVERIFY(!hostChangesPending(*session));
    QVERIFY(session->pendingSnapshots.isEmpty());
    // Beginning a session also removes the file, so it cannot be picked up later.
    QVERIFY(!QFileInfo::exists(planted));
    QString error;
    // This session was never prepared and has nothing pending, so the finish has no service to
    // start or create.
    QVERIFY2(finishHostAfterCommit(*session, &error), qPrintable(error));
    QCOMPARE(ServiceManager().openService(QStringLiteral("Evil")), int(ServiceError::ServiceDoesNotExist));
}

void HostMaintenanceTest::finishingAnEarlierSyncStartsStoppedServicesOnly()
{
    // An earlier sync stopped one service, removed the lighting one, and was
    // ended before it finished the host.
    QVERIFY(writeFile(installed(QStringLiteral("bin/helper.exe")), "helper"));
    ServiceConfig helper;
    helper.name = QStringLiteral("LoomHelper");
    helper.binaryPathName = installed(QStringLiteral("bin/helper.exe"));
    QVERIFY(addService(helper, true));
    QVERIFY(writeFile(installed(QStringLiteral("AuraHost/host.exe")), "host"));
    ServiceConfig lighting;
    lighting.name = QStringLiteral("AuraHost");
    lighting.binaryPathName = installed(QStringLiteral("AuraHost/host.exe"));
    QVERIFY(addService(lighting, true));
    QVector<ServiceSnapshot> snapshots;
    QString error;
    // Snapshot and record are made while both services still run, so both are recorded as running.
    // The difference in the outcome below comes only from what the database says later.
    QVERIFY2(snapshotServices(m_box.install(), &snapshots, &error), qPrintable(error));
    QCOMPARE(snapshots.size(), 2);
    QVERIFY2(writeHostChangesRecord(m_box.install(), snapshots, &error), qPrintable(error));
    ServiceManager manager;
    QCOMPARE(manager.stopService(QStringLiteral("LoomHelper")), 0);
    // The stop has to come before the deletion: a running service would only be marked for
    // deletion and would still be in the database.
    QCOMPARE(manager.stopService(QStringLiteral("AuraHost")), 0);
    QCOMPARE(manager.deleteService(QStringLiteral("AuraHost")), 0);

    // This sync's update stands: the stopped service runs again, the removed one stays removed.
    const auto session = beginHostMaintenance(m_box.install(), shortHostMaintenanceTimings());
    QVERIFY(hostChangesPending(*session));
    // The finish starts a recorded service only if it still exists. LoomHelper is there but
    // stopped and is started; AuraHost is gone and is not created again, as that belongs to a
    // rollback.
    QVERIFY2(finishHostAfterCommit(*session, &error), qPrintable(error));
    keepHostChanges(*session);
    ServiceStatus status;
    QCOMPARE(manager.queryStatus(QStringLiteral("LoomHelper"), &status), 0);
    QCOMPARE(status.currentState, quint32(ServiceState::Running));
    QCOMPARE(manager.openService(QStringLiteral("AuraHost")), int(ServiceError::ServiceDoesNotExist));
    // With the update kept, the record of the earlier sync is used up and must not be offered to
    // the next session.
    QVERIFY(!hostChangesRecorded(m_box.install()));
}

// The test class is declared in a .cpp, so the moc output has to be included after it; without
// that the slots and the meta-object would be undefined.
LOOM_TEST_MAIN(HostMaintenanceTest)
#include "tst_hostmaintenance.moc"
