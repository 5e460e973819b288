/*
 * Checks how an installation's lighting service is recognised and removed, first by the product's
 * own uninstall script and then by sc if the script cannot run or leaves the service behind. The
 * removal tests fill a sandbox installation, register a service, take a snapshot and pass it to
 * uninstallAuraHost() or deleteServiceWithSc(). The removal works from that snapshot, so tests
 * that alter the service in between do so after taking it. A helper program plays the Node.js
 * runtime: its behaviour is set before the call, and its recorded calls show whether the script
 * was started.
 */
#include "update/aurahostremoval.h"

#include "platform/servicemanager.h"

#include "tests/support/hosthelpers.h"
#include "tests/support/hosttimings.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QtTest>

namespace {

// The helper finds its behaviour and records its calls under its own file name, so this has to
// equal the name installLightingProduct() gives the runtime.
const QString kNode = QStringLiteral("node20.exe");

// Short waits let the tests that run into a timeout end quickly.
// serviceStillMarkedAfterTheWaitFails() also reads its lower time limit from here.
HostMaintenanceTimings shortTimings()
{
    HostMaintenanceTimings timings = shortHostMaintenanceTimings();
    // The removal runs the sc stand-in, a process of its own: give it time on a busy machine.
    timings.helperTimeoutMs = 5000;
    return timings;
}

ServiceConfig lightingService(const QString &install)
{
    ServiceConfig config;
    config.name = QStringLiteral("AuraHost");
    config.displayName = QStringLiteral("Aura Host Service");
    // Runtime and script are quoted separately, and both come from the same folder: for /tmp/x the
    // command is "/tmp/x/node/node20.exe" "/tmp/x/AuraHost/index.js". The pair ties the service to
    // this installation, since the runtime by itself does not.
    config.binaryPathName = QStringLiteral("\"%1/node/node20.exe\" \"%1/AuraHost/index.js\"").arg(install);
    config.startType = ServiceStartType::Auto;
    return config;
}

// With running false the service is left as createService() made it. A failure to create it or to
// start it gives false, so callers wrap the call in QVERIFY.
bool addService(const ServiceConfig &config, bool running)
{
    ServiceManager manager;
    return manager.createService(config) == ServiceError::Success
        && (!running || manager.startService(config.name) == ServiceError::Success);
}

// Fills in just the two fields the identity checks are tested on, without registering a service.
ServiceSnapshot snapshotOf(const QString &name, const QString &commandLine)
{
    ServiceSnapshot s;
    s.name = name;
    s.commandLine = commandLine;
    return s;
}

} // namespace

// One instance serves the whole run, so m_box is shared by the test functions. Qt calls init()
// before each function and each data row, which starts the sandbox again.
class AuraHostRemovalTest : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void identity_data();
    void identity();

    void noLightingServiceSkipsTheUninstall();
    void scriptUninstallRemovesTheService();
    void serviceLeftByTheScriptIsDeletedWithSc();
    void missingRuntimeFallsBackToSc();
    void missingRuntimeAndFailingScReportBoth();
    void serviceStillMarkedAfterTheWaitFails();
    void changedCommandLineIsNeverDeleted();
    void serviceRestartedBeforeDeletionIsRefused();
    void scDeletionEndings_data();
    void scDeletionEndings();
    void cancelBeforeAnythingRuns();

private:
    QString installed(const QString &relative) const { return m_box.install() + QLatin1Char('/') + relative; }
    // The script's text does not matter, because the helper in the runtime's place never
    // interprets it and just records the path as an argument. Tests for a missing runtime write
    // the script alone instead of calling this.
    bool installLightingProduct()
    {
        return installHostHelper(installed(QStringLiteral("node/node20.exe")))
            && writeFile(installed(QStringLiteral("AuraHost/index.js")), "// lighting service\n");
    }
    // A failed read is logged and not returned, so it may look like an installation without
    // services. Tests that depend on an entry therefore check the count first, or rely on the
    // removal's result to show the gap.
    QVector<ServiceSnapshot> snapshots() const
    {
        QVector<ServiceSnapshot> result;
        QString error;
        if (!snapshotServices(m_box.install(), &result, &error))
            qWarning() << error;
        return result;
    }

    HostSandbox m_box;
};

void AuraHostRemovalTest::init()
{
    QVERIFY(m_box.start());
}

// Qt builds this table before init() starts the sandbox for a row. The commands therefore carry %1
// in place of the folder, and identity() fills it in.
void AuraHostRemovalTest::identity_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("commandLine"); // %1 = installation folder
    QTest::addColumn<bool>("belongs");
    QTest::addColumn<bool>("safe");

    // A known name is enough, even when the program lies outside the installation.
    QTest::newRow("lighting name anywhere") << "Aura Host" << "C:/Other/svc.exe" << true << true;
    QTest::newRow("lighting name, any case") << "lumerisserverice" << "C:/Other/svc.exe" << true << true;
    QTest::newRow("inside the service folder") << "LightsBackend" << "\"%1/AuraHost/backend.exe\" -s" << true << true;
    QTest::newRow("service folder, other case") << "LightsBackend" << "%1/aurahost/Backend.exe" << true << true;
    QTest::newRow("runtime with the script") << "Lights" << "\"%1/node/node20.exe\" \"%1/AuraHost/index.js\" --svc"
                                             << true << true;
    // The runtime may serve other scripts too, so running it proves nothing unless the script lies
    // in the service folder.
    QTest::newRow("runtime with another script") << "Lights" << "\"%1/node/node20.exe\" \"%1/other.js\"" << false
                                                 << false;
    QTest::newRow("elsewhere") << "Lights" << "C:/Other/AuraHost/x.exe" << false << false;
    // As plain text, %1/AuraHostTools begins with %1/AuraHost. The row holds the comparison to
    // whole folder names.
    QTest::newRow("beside the service folder") << "Lights" << "%1/AuraHostTools/x.exe" << false << false;
    // The one row where the answers differ: the path shows that the service belongs here, but
    // without a name there is nothing to address a deletion to.
    QTest::newRow("no name") << "" << "%1/AuraHost/x.exe" << true << false;
}

void AuraHostRemovalTest::identity()
{
    QFETCH(QString, name);
    QFETCH(QString, commandLine);
    QFETCH(bool, belongs);
    QFETCH(bool, safe);
    // Rows without %1 keep their text; Qt merely warns about the unused argument.
    const ServiceSnapshot snapshot = snapshotOf(name, commandLine.arg(m_box.install()));
    QCOMPARE(belongsToInstallation(m_box.install(), snapshot), belongs);
    QCOMPARE(isSafelyIdentified(m_box.install(), snapshot), safe);
}

// The unrelated service lies inside the installation and is in the snapshot, so the skip has to
// come from the identity check and not from an empty list.
void AuraHostRemovalTest::noLightingServiceSkipsTheUninstall()
{
    QVERIFY(installLightingProduct());
    ServiceConfig unrelated;
    unrelated.name = QStringLiteral("LoomHelper");
    unrelated.binaryPathName = installed(QStringLiteral("bin/helper.exe"));
    QVERIFY(addService(unrelated, true));
    const QVector<ServiceSnapshot> taken = snapshots();
    QCOMPARE(taken.size(), 1);

    // QTest fails the function if an expected message does not arrive, so this line also checks
    // that the skip is reported.
    QTest::ignoreMessage(QtDebugMsg,
                         "[Update host] No AuraHost service registered for this installation; skipping uninstall.");
    QString error;
    QVERIFY2(uninstallAuraHost(m_box.install(), taken, nullptr, &error, shortTimings()), qPrintable(error));
    QVERIFY(hostHelperCalls(kNode).isEmpty());
    QCOMPARE(ServiceManager().openService(QStringLiteral("LoomHelper")), 0);
}

void AuraHostRemovalTest::scriptUninstallRemovesTheService()
{
    QVERIFY(installLightingProduct());
    // deleteService makes the helper stop and delete the service itself, as a working uninstall
    // script would.
    QVERIFY(setHostHelperBehaviour(kNode, {QStringLiteral("deleteService=AuraHost"),
                                           QStringLiteral("output=Uninstall complete")}));
    QVERIFY(addService(lightingService(m_box.install()), true));
    QString error;
    QVERIFY2(uninstallAuraHost(m_box.install(), snapshots(), nullptr, &error, shortTimings()), qPrintable(error));
    // The helper records its arguments joined by spaces. This pins down both that the runtime was
    // started once and that it got the script path followed by "uninstall".
    QCOMPARE(hostHelperCalls(kNode),
             QStringList{QStringLiteral("%1 uninstall").arg(installed(QStringLiteral("AuraHost/index.js")))});
    QCOMPARE(ServiceManager().openService(QStringLiteral("AuraHost")), int(ServiceError::ServiceDoesNotExist));
}

void AuraHostRemovalTest::serviceLeftByTheScriptIsDeletedWithSc()
{
    QVERIFY(installLightingProduct());
    // No exitCode is set, so the helper prints its success text and ends with 0 without touching
    // the service. The removal must look at the service itself and not trust the script's result.
    QVERIFY(setHostHelperBehaviour(kNode, {QStringLiteral("output=Uninstall complete")}));
    QVERIFY(addService(lightingService(m_box.install()), true));
    QTest::ignoreMessage(QtWarningMsg, "[AuraHost][脚本卸载后仍存在，尝试sc兜底] service= AuraHost");
    QTest::ignoreMessage(QtDebugMsg, "[AuraHost][sc删除完成] service= AuraHost");
    QString error;
    QVERIFY2(uninstallAuraHost(m_box.install(), snapshots(), nullptr, &error, shortTimings()), qPrintable(error));
    QCOMPARE(ServiceManager().openService(QStringLiteral("AuraHost")), int(ServiceError::ServiceDoesNotExist));
}

void AuraHostRemovalTest::missingRuntimeFallsBackToSc()
{
    QVERIFY(writeFile(installed(QStringLiteral("AuraHost/index.js")), "// lighting service\n"));
    QVERIFY(addService(lightingService(m_box.install()), true));
    // The same text is an error elsewhere, but here it appears within a warning: the fallback
    // deletes the service, so the removal as a whole succeeds.
    const QString failure = QStringLiteral("AuraHost service exists, but its uninstall helper is incomplete. Missing: %1")
                                .arg(installed(QStringLiteral("node/node20.exe")));
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("[AuraHost][卸载失败，尝试sc兜底] ") + failure));
    QString error;
    QVERIFY2(uninstallAuraHost(m_box.install(), snapshots(), nullptr, &error, shortTimings()), qPrintable(error));
    QCOMPARE(ServiceManager().openService(QStringLiteral("AuraHost")), int(ServiceError::ServiceDoesNotExist));
}

void AuraHostRemovalTest::missingRuntimeAndFailingScReportBoth()
{
    QVERIFY(writeFile(installed(QStringLiteral("AuraHost/index.js")), "// lighting service\n"));
    QVERIFY(addService(lightingService(m_box.install()), true));
    // A system directory without sc.
    qputenv("TANDREL_SYSTEM_DIR", QFile::encodeName(m_box.root()));
    QString error;
    QVERIFY(!uninstallAuraHost(m_box.install(), snapshots(), nullptr, &error, shortTimings()));
    // When both ways fail, the first error is kept and the fallback's error is appended, so the
    // cause of the fallback stays visible. %1 is the missing runtime, %2 the folder searched for
    // sc.
    QCOMPARE(error, QStringLiteral("AuraHost service exists, but its uninstall helper is incomplete. Missing: %1"
                                   "; AuraHost fallback failed: Cannot start service helper: %2/sc")
                        .arg(installed(QStringLiteral("node/node20.exe")), m_box.root()));
    QCOMPARE(ServiceManager().openService(QStringLiteral("AuraHost")), 0);
}

void AuraHostRemovalTest::serviceStillMarkedAfterTheWaitFails()
{
    QVERIFY(installLightingProduct());
    // The script deletes the running service, which then never stops.
    QVERIFY(setHostHelperBehaviour(kNode, {QStringLiteral("markService=AuraHost"),
                                           QStringLiteral("output=Uninstall complete")}));
    QVERIFY(addService(lightingService(m_box.install()), true));
    QString error;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!uninstallAuraHost(m_box.install(), snapshots(), nullptr, &error, shortTimings()));
    QCOMPARE(error, QStringLiteral("AuraHost service deletion not completed: AuraHost"));
    // The time includes taking the snapshot and running the script, so just a lower bound can be
    // checked. It shows that the removal waited out its limit before giving up on the marked
    // service.
    QVERIFY(timer.elapsed() >= shortTimings().deletionWaitMs);
}

void AuraHostRemovalTest::changedCommandLineIsNeverDeleted()
{
    QVERIFY(installLightingProduct());
    QVERIFY(addService(lightingService(m_box.install()), true));
    const QVector<ServiceSnapshot> taken = snapshots();
    QCOMPARE(taken.size(), 1);
    // Someone registered a different program under the name meanwhile.
    ServiceManager manager;
    // Stopping comes first because deleting a running service merely marks it, and the name has to
    // be free for the new registration below.
    QCOMPARE(manager.stopService(QStringLiteral("AuraHost")), 0);
    QCOMPARE(manager.deleteService(QStringLiteral("AuraHost")), 0);
    ServiceConfig other = lightingService(m_box.install());
    // The name stays the same and just the program changes, so a check by name alone would delete
    // the wrong service.
    other.binaryPathName = QStringLiteral("C:/Vendor/other.exe");
    QVERIFY(addService(other, true));

    QString error;
    QVERIFY(!deleteServiceWithSc(m_box.install(), taken.first(), nullptr, &error, shortTimings()));
    QCOMPARE(error, QStringLiteral("AuraHost service identity changed or is ambiguous: AuraHost"));
    ServiceEntry entry;
    QCOMPARE(manager.openService(QStringLiteral("AuraHost"), &entry), 0);
    // The refusal must leave the other program's service running, not merely registered.
    QCOMPARE(entry.status.currentState, quint32(ServiceState::Running));

    // The same refusal ends the script path: the script left the changed service.
    QVERIFY(setHostHelperBehaviour(kNode, {QStringLiteral("output=Uninstall complete")}));
    // The old snapshot is passed again. The helper reports success, the service is still there,
    // and the sc fallback meets the same changed command line.
    QVERIFY(!uninstallAuraHost(m_box.install(), taken, nullptr, &error, shortTimings()));
    QCOMPARE(error, QStringLiteral("AuraHost service identity changed or is ambiguous: AuraHost"));
    QCOMPARE(manager.openService(QStringLiteral("AuraHost")), 0);
}

void AuraHostRemovalTest::serviceRestartedBeforeDeletionIsRefused()
{
    QVERIFY(installLightingProduct());
    QVERIFY(addService(lightingService(m_box.install()), true));
    HostMaintenanceTimings timings = shortTimings();
    // The removal calls this once it has seen the service stopped. Starting it again at that point
    // recreates the gap between stop and deletion, which makes the race repeatable.
    timings.stoppedObserved = [](const QString &name) {
        const int started = ServiceManager().startService(name);
        // A failing QCOMPARE leaves just the lambda; the function goes on and ends at its own
        // checks.
        QCOMPARE(started, 0);
    };
    // The logged state is 4, running in the Windows service API, because the service is still up
    // when the deletion begins.
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("[AuraHost][sc兜底] service= AuraHost binary= %1 state= 4")
                                        .arg(lightingService(m_box.install()).binaryPathName)));
    QString error;
    QVERIFY(!deleteServiceWithSc(m_box.install(), snapshots().value(0), nullptr, &error, timings));
    QCOMPARE(error, QStringLiteral("AuraHost service restarted before deletion: AuraHost"));
    ServiceEntry entry;
    QCOMPARE(ServiceManager().openService(QStringLiteral("AuraHost"), &entry), 0);
    QCOMPARE(entry.status.currentState, quint32(ServiceState::Running));
}

// A service that has already gone counts as deleted. In the failing rows the service can still be
// opened afterwards, including the marked one, whose entry lasts as long as it runs.
void AuraHostRemovalTest::scDeletionEndings_data()
{
    QTest::addColumn<QString>("state"); // of the service before the deletion
    QTest::addColumn<bool>("longSystemDirectory");
    QTest::addColumn<QString>("error");  // empty: succeeds
    QTest::addColumn<bool>("remains");

    QTest::newRow("running") << "running" << false << QString() << false;
    QTest::newRow("stopped") << "stopped" << false << QString() << false;
    QTest::newRow("already gone") << "gone" << false << QString() << false;
    QTest::newRow("marked") << "marked" << false << "AuraHost service is already marked for deletion: AuraHost" << true;
    QTest::newRow("never stops") << "stop-pending" << false << "Timed out stopping AuraHost service: AuraHost" << true;
    // 122 is the Windows code ERROR_INSUFFICIENT_BUFFER. The lookup of sc fails, so the running
    // service remains.
    QTest::newRow("system directory too long") << "running" << true << "Cannot locate system sc.exe: 122" << true;
}

void AuraHostRemovalTest::scDeletionEndings()
{
    QFETCH(QString, state);
    QFETCH(bool, longSystemDirectory);
    QFETCH(QString, error);
    QFETCH(bool, remains);
    QVERIFY(installLightingProduct());
    const ServiceConfig config = lightingService(m_box.install());
    // The service also runs at first in the "gone" and "marked" rows, since the steps below need a
    // running service to mark.
    QVERIFY(addService(config, state != QLatin1String("stopped")));
    const QVector<ServiceSnapshot> taken = snapshots();
    QCOMPARE(taken.size(), 1);
    ServiceManager manager;
    // Deleting the running service marks it. The "marked" row ends there; for "gone" the stop that
    // follows completes the deletion. The snapshot above was taken earlier and still describes the
    // service.
    if (state == QLatin1String("gone") || state == QLatin1String("marked"))
        QCOMPARE(manager.deleteService(config.name), 0);
    if (state == QLatin1String("gone"))
        QCOMPARE(manager.stopService(config.name), 0);
    // The state is set by hand and nothing completes the stop, so the removal's wait has to run
    // out.
    if (state == QLatin1String("stop-pending"))
        QCOMPARE(manager.setServiceState(config.name, ServiceState::StopPending), 0);
    // One slash and 300 letters make a path of 301 characters, too long for the lookup. It is set
    // last, right before the deletion that reads it.
    if (longSystemDirectory)
        qputenv("TANDREL_SYSTEM_DIR", QByteArray("/") + QByteArray(300, 's'));

    QString message;
    const bool deleted = deleteServiceWithSc(m_box.install(), taken.first(), nullptr, &message, shortTimings());
    QCOMPARE(deleted, error.isEmpty());
    // The message is compared just for failures; a successful deletion makes no promise about its
    // text.
    if (!error.isEmpty())
        QCOMPARE(message, error);
    const int opened = manager.openService(config.name);
    QCOMPARE(opened != ServiceError::ServiceDoesNotExist, remains);
}

void AuraHostRemovalTest::cancelBeforeAnythingRuns()
{
    QVERIFY(installLightingProduct());
    QVERIFY(addService(lightingService(m_box.install()), true));
    // The flag is set before either call, so both must notice it before doing any work. The other
    // tests pass a null pointer and run without a flag.
    std::atomic<int> cancel{1};
    QString error;
    QVERIFY(!uninstallAuraHost(m_box.install(), snapshots(), &cancel, &error, shortTimings()));
    QCOMPARE(error, QStringLiteral("Update cancelled during AuraHost uninstall."));
    // Taking a fresh snapshot works here because the cancelled uninstall left the service
    // registered. The separate message shows which step was cancelled.
    QVERIFY(!deleteServiceWithSc(m_box.install(), snapshots().value(0), &cancel, &error, shortTimings()));
    QCOMPARE(error, QStringLiteral("Update cancelled during AuraHost service deletion."));
    QVERIFY(hostHelperCalls(kNode).isEmpty());
    QCOMPARE(ServiceManager().openService(QStringLiteral("AuraHost")), 0);
}

LOOM_TEST_MAIN(AuraHostRemovalTest)
#include "tst_aurahostremoval.moc"
