// loom-sync over an installation whose product is running and whose lighting
// service is registered: what happens to them around the commit, on a failed
// update and after a sync killed between the commit and the host's finish.

#include "platform/registrystore.h"
#include "platform/servicemanager.h"
#include "update/hostchangesrecord.h"
#include "update/hostmaintenance.h"

#include "tests/support/hosthelpers.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"
#include "tests/support/testserver.h"
#include "tests/support/testtools.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// Runs loom-sync as a child process against a sandboxed installation and checks what it did to
// running programs, the AuraHost service, the registry state and the host changes record. The four
// executables of a release are one and the same helper program, told apart by file name; each logs
// its calls and can be scripted to fail, delete the service or kill its parent. A test publishes a
// release, arranges the host, runs the sync and compares files, output and logs. publish() has to
// come before the first sync(), which downloads the manifest it serves. The bridge's log grows
// across the syncs of one test, so later checks read it from an offset.
const QString kProduct = QStringLiteral("Tandrel Loom.exe");
const QString kMonitor = QStringLiteral("StatusWatch_Text.exe");
const QString kBridge = QStringLiteral("SensorBridge.exe");
const QString kNode = QStringLiteral("node20.exe");

// Both the program and the script are quoted on their own, since the install path may hold blanks.
// The rollback test also uses this value as the expected state, so each field set here is one it
// can compare.
ServiceConfig lightingService(const QString &install)
{
    ServiceConfig config;
    config.name = QStringLiteral("AuraHost");
    config.displayName = QStringLiteral("Aura Host Service");
    config.binaryPathName = QStringLiteral("\"%1/node/node20.exe\" \"%1/AuraHost/index.js\"").arg(install);
    config.account = QStringLiteral("LocalSystem");
    config.description = QStringLiteral("Drives the keyboard lights");
    config.startType = ServiceStartType::Auto;
    config.delayedAutoStart = true;
    return config;
}

// The && matters: the service is started only once it has been created, and a failure of either
// step gives false.
bool registerRunning(const ServiceConfig &config)
{
    ServiceManager manager;
    return manager.createService(config) == ServiceError::Success
        && manager.startService(config.name) == ServiceError::Success;
}

} // namespace

class LoomSyncHostTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    // QtTest calls this after a failed test too, so no server outlives the test it was made for.
    void cleanup() { m_server.reset(); }

    void productStoppedServiceRemovedAndRestoredOnFailure();
    void killBetweenCommitAndHostFinishIsFinishedByTheNextSync();
    void pendingRecordIsFinishedWhenNoFileChanged();

private:
    // Serves a release whose data file reads `data`.
    void publish(const QByteArray &data);
    // Blocks until the tool ends or two minutes pass. The exit code, output lines and error text
    // come back in the ToolRun, so a failed sync is for the caller to judge.
    ToolRun sync() const
    {
        return runTool(QStringLiteral("loom-sync"),
                       {QStringLiteral("--manifest"), m_server->httpUrl(QStringLiteral("/m.json")).toString(),
                        QStringLiteral("--install"), m_box.install(), QStringLiteral("--app"),
                        QStringLiteral("TandrelLoom"), QStringLiteral("--quiet")},
                       120000);
    }
    QString installed(const QString &relative) const { return m_box.install() + QLatin1Char('/') + relative; }
    // A failed read comes back as "<error N>", so a failing comparison shows the registry's result
    // code instead of an empty string.
    QString updateState() const
    {
        QString state;
        const int result = RegistryStore().getString(RegistryRoot::LocalMachine,
                                                     QStringLiteral("Software\\Tandrel\\TandrelLoom\\Updater"),
                                                     QStringLiteral("UpdateState"), &state);
        return result == 0 ? state : QStringLiteral("<error %1>").arg(result);
    }

    QByteArray m_helper;
    HostSandbox m_box;
    std::unique_ptr<TestServer> m_server;
    // Number of the release last published in this test; init() sets it back to 0, so the first
    // release is always version 5.1 and the second 5.2.
    int m_release = 0;
};

void LoomSyncHostTest::initTestCase()
{
    // Read once for all tests. Without the helper every executable would be published empty, and a
    // failure here makes QtTest skip the remaining tests.
    m_helper = readFile(toolPath(QStringLiteral("loom-test-hosthelper")));
    QVERIFY(!m_helper.isEmpty());
}

void LoomSyncHostTest::init()
{
    QVERIFY(m_box.start());
    m_release = 0;
    m_server.reset(new TestServer);
    QString error;
    QVERIFY2(m_server->start(&error), qPrintable(error));
}

// Only data.txt and the release numbers differ between two calls; the helper entries keep their
// size and hash. Going from "v1" to "v2" is therefore an update of a single file.
void LoomSyncHostTest::publish(const QByteArray &data)
{
    const QList<QPair<QString, QByteArray>> files = {
        {kProduct, m_helper},
        {kMonitor, m_helper},
        {kBridge, m_helper},
        {QStringLiteral("node/node20.exe"), m_helper},
        {QStringLiteral("AuraHost/index.js"), QByteArray("// lighting service\n")},
        {QStringLiteral("data.txt"), data}};
    QJsonArray entries;
    for (const auto &file : files) {
        // Size and hash are taken from the very bytes served below, so the manifest and the pool
        // cannot disagree.
        entries.append(QJsonObject{{QStringLiteral("path"), file.first},
                                   {QStringLiteral("size"), file.second.size()},
                                   {QStringLiteral("sha256"), sha256Hex(file.second)}});
        m_server->setResponse(QStringLiteral("/pool/") + file.first, TestResponse::ok(file.second));
    }
    // Raised before use: the second call in a test writes releaseId 2 and LatestVersion "5.2".
    ++m_release;
    const QJsonObject manifest{{QStringLiteral("files"), entries},
                               {QStringLiteral("releaseId"), m_release},
                               {QStringLiteral("manifestVersion"), 1},
                               {QStringLiteral("LatestVersion"), QStringLiteral("5.%1").arg(m_release)},
                               {QStringLiteral("downURL"), m_server->httpUrl(QStringLiteral("/pool/")).toString()}};
    m_server->setResponse(QStringLiteral("/m.json"), TestResponse::ok(QJsonDocument(manifest).toJson()));
}

// Three releases in one installation: the first is a plain install, the second updates a busy
// host, the third fails after its commit and has to leave the host as the second left it, with the
// service running.
void LoomSyncHostTest::productStoppedServiceRemovedAndRestoredOnFailure()
{
    publish("v1");
    ToolRun run = sync();
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // A first install has no earlier bridge to take out, so there is no --uninstall call.
    QCOMPARE(hostHelperCalls(kBridge), QStringList{QStringLiteral("--install")});

    // The product, its monitor and the lighting service are running.
    auto product = startHostHelper(installed(kProduct));
    auto monitor = startHostHelper(installed(kMonitor));
    QVERIFY(product && monitor);
    QVERIFY(registerRunning(lightingService(m_box.install())));
    // Scripts the node helper to act as the service's own uninstaller. It also logs what data.txt
    // holds at that moment, which is how the order of removal and commit becomes visible below.
    QVERIFY(setHostHelperBehaviour(kNode, {QStringLiteral("recordFile=") + installed(QStringLiteral("data.txt")),
                                           QStringLiteral("deleteService=AuraHost"),
                                           QStringLiteral("output=Uninstall complete")}));

    publish("v2");
    run = sync();
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QCOMPARE(run.lines, QStringList{QStringLiteral("updated=1 version=5.2")});
    QVERIFY(product->waitForFinished(5000));
    QVERIFY(monitor->waitForFinished(5000));
    QVERIFY(hostHelperCalls(kProduct).contains(QStringLiteral("closed")));
    QVERIFY(hostHelperCalls(kMonitor).contains(QStringLiteral("closed")));
    // The service went before the files changed, and stays gone.
    QCOMPARE(hostHelperCalls(kNode),
             (QStringList{QStringLiteral("%1 uninstall").arg(installed(QStringLiteral("AuraHost/index.js"))),
                          QStringLiteral("file:v1")}));
    QCOMPARE(ServiceManager().openService(QStringLiteral("AuraHost")), int(ServiceError::ServiceDoesNotExist));
    // The log still holds the first sync's --install; the last two calls are this update's, old
    // bridge out and new one in.
    QCOMPARE(hostHelperCalls(kBridge), (QStringList{QStringLiteral("--install"), QStringLiteral("--uninstall"),
                                                    QStringLiteral("--install")}));
    QCOMPARE(readFile(installed(QStringLiteral("data.txt"))), QByteArray("v2"));
    QVERIFY(!hostChangesRecorded(m_box.install()));

    // The next update fails on purpose after the commit: the bridge refuses
    // to install. Everything is rolled back and the service re-created.
    const ServiceConfig before = lightingService(m_box.install());
    // The second update removed the service, so it is registered afresh to give the failing update
    // something to restore.
    QVERIFY(registerRunning(before));
    QVERIFY(setHostHelperBehaviour(kBridge, {QStringLiteral("--install.exitCode=1")}));
    publish("v3");
    run = sync();
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(QStringLiteral("Service helper failed: %1").arg(installed(kBridge))), qPrintable(run.err));
    QVERIFY2(run.err.contains(QStringLiteral("已回滚本次更新")), qPrintable(run.err));
    QCOMPARE(readFile(installed(QStringLiteral("data.txt"))), QByteArray("v2"));
    // Skips the three calls checked above. What remains is the removal before the commit, the
    // install that was told to fail, and the removal during rollback.
    QCOMPARE(hostHelperCalls(kBridge).mid(3), (QStringList{QStringLiteral("--uninstall"), QStringLiteral("--install"),
                                                           QStringLiteral("--uninstall")}));
    ServiceEntry after;
    QCOMPARE(ServiceManager().openService(QStringLiteral("AuraHost"), &after), 0);
    QCOMPARE(after.config.binaryPathName, before.binaryPathName);
    QCOMPARE(after.config.displayName, before.displayName);
    QCOMPARE(after.config.description, before.description);
    QCOMPARE(after.config.account, before.account);
    QCOMPARE(after.config.startType, before.startType);
    QCOMPARE(after.config.delayedAutoStart, true);
    // Being registered again is not enough: the service ran before the update, so it has to run
    // after the rollback.
    QCOMPARE(after.status.currentState, quint32(ServiceState::Running));
    QVERIFY(!hostChangesRecorded(m_box.install()));
}

// Leaves a sync dead after its commit, then checks that the next run completes the host part
// exactly once.
void LoomSyncHostTest::killBetweenCommitAndHostFinishIsFinishedByTheNextSync()
{
    publish("v1");
    ToolRun run = sync();
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY(registerRunning(lightingService(m_box.install())));
    QVERIFY(setHostHelperBehaviour(kNode, {QStringLiteral("deleteService=AuraHost"),
                                           QStringLiteral("output=Uninstall complete")}));
    // The bridge's installation after the commit kills the sync.
    QVERIFY(setHostHelperBehaviour(kBridge, {QStringLiteral("--install.killParent=1"),
                                             QStringLiteral("--install.exitCode=9")}));

    publish("v2");
    run = sync();
    QCOMPARE(run.exitCode, -1); // killed
    // The state already reads Complete although the bridge is not installed; of the things checked
    // here, only the record still shows that work is pending.
    QCOMPARE(updateState(), QStringLiteral("Complete"));
    QCOMPARE(readFile(installed(QStringLiteral("data.txt"))), QByteArray("v2"));
    QCOMPARE(ServiceManager().openService(QStringLiteral("AuraHost")), int(ServiceError::ServiceDoesNotExist));
    QVERIFY(hostChangesRecorded(m_box.install()));
    // Log length after the killed run, so that the checks below count only later calls.
    const int bridgeCalls = hostHelperCalls(kBridge).size();

    // The next sync clears what the killed one left in the folder and finishes
    // the host: the bridge is installed; the service the killed sync removed
    // stays removed, as after any update that stands.
    QVERIFY(setHostHelperBehaviour(kBridge, {}));
    run = sync();
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QCOMPARE(hostHelperCalls(kBridge).mid(bridgeCalls),
             (QStringList{QStringLiteral("--uninstall"), QStringLiteral("--install")}));
    QCOMPARE(ServiceManager().openService(QStringLiteral("AuraHost")), int(ServiceError::ServiceDoesNotExist));
    QVERIFY(!hostChangesRecorded(m_box.install()));
    QCOMPARE(updateState(), QStringLiteral("Complete"));

    // Only once: a further sync changes nothing and leaves the host alone.
    run = sync();
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QCOMPARE(run.lines, QStringList{QStringLiteral("updated=0 version=5.2")});
    // The two extra calls belong to the recovering sync; this last one added none.
    QCOMPARE(hostHelperCalls(kBridge).size(), bridgeCalls + 2);
}

// Builds the pending state by hand instead of killing a sync, so the files are already right and
// the record alone gives the next run something to do.
void LoomSyncHostTest::pendingRecordIsFinishedWhenNoFileChanged()
{
    publish("v1");
    ToolRun run = sync();
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // A sync recorded its host changes and was ended after everything else
    // was in place (the lighting service it removed is gone).
    QVERIFY(registerRunning(lightingService(m_box.install())));
    QVector<ServiceSnapshot> snapshots;
    QString error;
    // Has to run while the service is still registered, or the record would not contain it.
    QVERIFY2(snapshotServices(m_box.install(), &snapshots, &error), qPrintable(error));
    QVERIFY2(writeHostChangesRecord(m_box.install(), snapshots, &error), qPrintable(error));
    ServiceManager manager;
    // Stopped first because Windows only marks a running service for deletion and keeps it until
    // it stops.
    QCOMPARE(manager.stopService(QStringLiteral("AuraHost")), 0);
    QCOMPARE(manager.deleteService(QStringLiteral("AuraHost")), 0);
    const int bridgeCalls = hostHelperCalls(kBridge).size();

    run = sync();
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QCOMPARE(run.lines, QStringList{QStringLiteral("updated=0 version=5.1")});
    // Unlike after the kill, a single --install is expected here, with no --uninstall before it.
    QCOMPARE(hostHelperCalls(kBridge).mid(bridgeCalls), QStringList{QStringLiteral("--install")});
    QCOMPARE(manager.openService(QStringLiteral("AuraHost")), int(ServiceError::ServiceDoesNotExist));
    QVERIFY(!hostChangesRecorded(m_box.install()));
}

LOOM_TEST_MAIN(LoomSyncHostTest)
#include "tst_loomsynchost.moc"
