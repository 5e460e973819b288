/*
 * Tests a service manager that keeps its services in a JSON file, both by direct calls and through
 * an sc tool run as a separate process. init() gives every test a fresh directory and publishes it
 * in the environment, so this process and its children share one services.json. The first tests
 * follow a service through creation, start, stop and deletion; the sc tests check the same rules
 * by exit code and output line. The rest check that the file survives damage, a size limit and
 * simultaneous writers, and that a killed process does not keep the lock.
 */
#include "platform/servicemanager.h"

#include "tests/support/filesizelimit.h"
#include "tests/support/testmain.h"
#include "tests/support/testfiles.h"
#include "tests/support/testtools.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Builds the smallest configuration the tests need; they set further fields on the result. For "S"
// the command line is "C:/Program Files/X/S.exe" --service, with the quotes included because of
// the space. Nothing here creates that program, yet the tests can start the service.
ServiceConfig serviceConfig(const QString &name)
{
    ServiceConfig config;
    config.name = name;
    config.displayName = name + QStringLiteral(" display");
    config.binaryPathName = QStringLiteral("\"C:/Program Files/X/%1.exe\" --service").arg(name);
    return config;
}

} // namespace

// There is no cleanup() slot: the services live in the test's own directory and go with it when
// init() replaces it.
class ServiceManagerTest : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void createdServiceKeepsEveryField();
    void namesCompareWithoutCase();
    void startAndStopFollowTheServiceStates();
    void deleteOfARunningServiceWaitsForItsStop();
    void deleteOfAStoppedServiceIsImmediate();
    void damagedDatabaseIsAnErrorNotAnEmptyList();
    void fullDiskKeepsTheDatabase();
    void scCommands_data();
    void scCommands();
    void scCreateTakesTheWindowsOptions();
    void concurrentProgramsLoseNoChange();
    void lockDiesWithItsHolder();

private:
    // Allows the tool ten seconds. lockDiesWithItsHolder() calls runTool() directly where it needs
    // a shorter limit.
    ToolRun sc(const QStringList &arguments) const { return runTool(QStringLiteral("sc"), arguments, 10000); }

    std::unique_ptr<QTemporaryDir> m_dir;
    // Held by pointer so that init() can build a new manager once the environment names the new
    // directory.
    std::unique_ptr<ServiceManager> m_manager;
};

void ServiceManagerTest::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    // The sc stand-in finds the same database through the environment.
    qputenv("TANDREL_REGISTRY_DIR", QFile::encodeName(m_dir->path() + QStringLiteral("/registry")));
    // The manager is given no path and finds its database through the variable, so it is created
    // after qputenv(); otherwise it could end up on the previous test's directory.
    m_manager.reset(new ServiceManager);
    // Checked before any test writes, so that a manager pointing elsewhere stops the test instead
    // of changing another database. The registry directory itself is not created here.
    QCOMPARE(m_manager->databasePath(), m_dir->path() + QStringLiteral("/registry/services.json"));
}

void ServiceManagerTest::createdServiceKeepsEveryField()
{
    // No service has been stored yet, and opening must still succeed: a database that does not
    // exist is an empty one, unlike a damaged one.
    QCOMPARE(m_manager->open(ServiceManagerAccess::Connect | ServiceManagerAccess::CreateService), 0);
    ServiceConfig config = serviceConfig(QStringLiteral("AuraHost"));
    config.account = QStringLiteral("NT AUTHORITY\\LocalService");
    config.loadOrderGroup = QStringLiteral("Lighting");
    config.description = QStringLiteral("Lights the keys");
    config.dependencies = QStringList{QStringLiteral("RpcSs"), QStringLiteral("Tcpip")};
    // The type, start type, error control and account are set explicitly so that the values read
    // back can be told from defaults.
    config.serviceType = ServiceType::Win32ShareProcess;
    config.startType = ServiceStartType::Auto;
    config.errorControl = ServiceErrorControl::Severe;
    config.delayedAutoStart = true;
    QCOMPARE(m_manager->createService(config), 0);
    QCOMPARE(m_manager->createService(config), int(ServiceError::ServiceExists));

    ServiceManager other; // a second connection reads the file afresh
    ServiceEntry entry;
    // openService() fills in configuration, status and deletion mark together, so one call covers
    // the whole entry.
    QCOMPARE(other.openService(QStringLiteral("AuraHost"), &entry), 0);
    QCOMPARE(entry.config.displayName, config.displayName);
    QCOMPARE(entry.config.binaryPathName, config.binaryPathName);
    QCOMPARE(entry.config.account, config.account);
    QCOMPARE(entry.config.loadOrderGroup, config.loadOrderGroup);
    QCOMPARE(entry.config.description, config.description);
    QCOMPARE(entry.config.dependencies, config.dependencies);
    QCOMPARE(entry.config.serviceType, config.serviceType);
    QCOMPARE(entry.config.startType, config.startType);
    QCOMPARE(entry.config.errorControl, config.errorControl);
    QCOMPARE(entry.config.delayedAutoStart, true);
    QCOMPARE(entry.status.currentState, quint32(ServiceState::Stopped));
    QVERIFY(!entry.markedForDelete);
}

void ServiceManagerTest::namesCompareWithoutCase()
{
    QCOMPARE(m_manager->createService(serviceConfig(QStringLiteral("AuraHost"))), 0);
    // A name that differs only in case is a duplicate, not a second service.
    QCOMPARE(m_manager->createService(serviceConfig(QStringLiteral("aurahost"))), int(ServiceError::ServiceExists));
    ServiceConfig config;
    QCOMPARE(m_manager->queryConfig(QStringLiteral("AURAHOST"), &config), 0);
    // The answer carries the spelling used at creation, not the one used in the query.
    QCOMPARE(config.name, QStringLiteral("AuraHost"));
    QCOMPARE(m_manager->queryConfig(QStringLiteral("Other"), &config), int(ServiceError::ServiceDoesNotExist));
}

void ServiceManagerTest::startAndStopFollowTheServiceStates()
{
    QCOMPARE(m_manager->createService(serviceConfig(QStringLiteral("S"))), 0);
    QCOMPARE(m_manager->stopService(QStringLiteral("S")), int(ServiceError::ServiceNotActive));
    QCOMPARE(m_manager->startService(QStringLiteral("S")), 0);
    // No wait is needed between the calls: the first start has already left the service Running
    // when it returns.
    QCOMPARE(m_manager->startService(QStringLiteral("S")), int(ServiceError::ServiceAlreadyRunning));
    ServiceStatus status;
    QCOMPARE(m_manager->queryStatus(QStringLiteral("S"), &status), 0);
    QCOMPARE(status.currentState, quint32(ServiceState::Running));
    QCOMPARE(m_manager->stopService(QStringLiteral("S"), &status), 0);
    // The stop returns the final state directly, with no StopPending in between.
    QCOMPARE(status.currentState, quint32(ServiceState::Stopped));

    ServiceConfig disabled = serviceConfig(QStringLiteral("D"));
    // A disabled service can be created and is listed like others, but a start is refused with an
    // error of its own.
    disabled.startType = ServiceStartType::Disabled;
    QCOMPARE(m_manager->createService(disabled), 0);
    QCOMPARE(m_manager->startService(QStringLiteral("D")), int(ServiceError::ServiceDisabled));
    QCOMPARE(m_manager->startService(QStringLiteral("missing")), int(ServiceError::ServiceDoesNotExist));
}

void ServiceManagerTest::deleteOfARunningServiceWaitsForItsStop()
{
    QCOMPARE(m_manager->createService(serviceConfig(QStringLiteral("S"))), 0);
    QCOMPARE(m_manager->startService(QStringLiteral("S")), 0);
    // The delete reports success although the service is running. It only sets the mark, and the
    // three calls below are refused because of it.
    QCOMPARE(m_manager->deleteService(QStringLiteral("S")), 0);
    QCOMPARE(m_manager->openService(QStringLiteral("S")), int(ServiceError::ServiceMarkedForDelete));
    QCOMPARE(m_manager->deleteService(QStringLiteral("S")), int(ServiceError::ServiceMarkedForDelete));
    QCOMPARE(m_manager->createService(serviceConfig(QStringLiteral("S"))),
             int(ServiceError::ServiceMarkedForDelete));
    QVector<ServiceEntry> all;
    QCOMPARE(m_manager->enumerateServices(&all), 0);
    // Exactly one entry: the marked service is still listed, and the refused create has not added
    // a second.
    QCOMPARE(all.size(), 1);
    QVERIFY(all.first().markedForDelete);

    // A stop-pending service that then reports stopped goes the same way.
    QCOMPARE(m_manager->setServiceState(QStringLiteral("S"), ServiceState::StopPending), 0);
    // StopPending is not enough to remove the service; the mark stays until Stopped is reported.
    QCOMPARE(m_manager->openService(QStringLiteral("S")), int(ServiceError::ServiceMarkedForDelete));
    QCOMPARE(m_manager->setServiceState(QStringLiteral("S"), ServiceState::Stopped), 0);
    // The change to Stopped removed the entry by itself, without another deleteService() call. The
    // create below shows that the name is free again.
    QCOMPARE(m_manager->openService(QStringLiteral("S")), int(ServiceError::ServiceDoesNotExist));
    QCOMPARE(m_manager->createService(serviceConfig(QStringLiteral("S"))), 0);
}

void ServiceManagerTest::deleteOfAStoppedServiceIsImmediate()
{
    QCOMPARE(m_manager->createService(serviceConfig(QStringLiteral("S"))), 0);
    QCOMPARE(m_manager->deleteService(QStringLiteral("S")), 0);
    QCOMPARE(m_manager->openService(QStringLiteral("S")), int(ServiceError::ServiceDoesNotExist));
    // The entry is gone rather than marked, so a second delete finds no service.
    QCOMPARE(m_manager->deleteService(QStringLiteral("S")), int(ServiceError::ServiceDoesNotExist));
}

void ServiceManagerTest::damagedDatabaseIsAnErrorNotAnEmptyList()
{
    QCOMPARE(m_manager->createService(serviceConfig(QStringLiteral("S"))), 0);
    QFile file(m_manager->databasePath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The array and the object are never closed, so this is not valid JSON and parsing must fail.
    file.write("{\"services\": [");
    // Closing flushes the buffered bytes, so the manager reads the damaged text and not an empty
    // file.
    file.close();
    QVector<ServiceEntry> all;
    QCOMPARE(m_manager->enumerateServices(&all), int(ServiceError::InvalidData));
    QCOMPARE(m_manager->open(ServiceManagerAccess::Connect), int(ServiceError::InvalidData));
    // Treating unreadable data as an empty list would let this create write a new file over
    // whatever could still be rescued. The comparison below checks that not one byte has changed.
    QCOMPARE(m_manager->createService(serviceConfig(QStringLiteral("T"))), int(ServiceError::InvalidData));
    QCOMPARE(readFile(m_manager->databasePath()), QByteArray("{\"services\": ["));
}

// A create on a full disk fails and leaves the database as it was (it once
// reported success and left an empty file).
void ServiceManagerTest::fullDiskKeepsTheDatabase()
{
    // 8 KiB: the first service fits, the second one's long description does
    // not, though it fits a write buffer (so a buffered write fails only at close).
    LOOM_RUN_WITH_FILE_SIZE_LIMIT(16);
    // From here on the first service has to be stored normally, so that there is a good database
    // to lose.
    QCOMPARE(m_manager->open(ServiceManagerAccess::Connect | ServiceManagerAccess::CreateService), 0);
    QCOMPARE(m_manager->createService(serviceConfig(QStringLiteral("AuraHost"))), 0);
    const QByteArray before = readFile(m_manager->databasePath());
    // Makes sure the first write really reached the file and stayed below the limit; otherwise the
    // comparison after the failure would prove nothing.
    QVERIFY(!before.isEmpty() && before.size() < 8192);

    ServiceConfig large = serviceConfig(QStringLiteral("Large"));
    // 10000 characters take at least 10000 bytes in the file, which is over 8192 whatever the
    // other fields add.
    large.description = QString(10000, QLatin1Char('d'));
    // Any error will do; what matters is that the failure is reported and the old bytes remain.
    QVERIFY(m_manager->createService(large) != 0);
    QCOMPARE(readFile(m_manager->databasePath()), before);
    // A second manager reads the file itself, so the result does not depend on anything the first
    // one might remember.
    ServiceManager other;
    QCOMPARE(other.openService(QStringLiteral("AuraHost")), 0);
    QCOMPARE(other.openService(QStringLiteral("Large")), int(ServiceError::ServiceDoesNotExist));
}

void ServiceManagerTest::scCommands_data()
{
    // Each row: prepare the service "S" in this state, then run the command.
    QTest::addColumn<QString>("state"); // none, stopped, running, marked
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stateAfter"); // none, stopped, running, marked
    QTest::addColumn<QString>("output");

    const QString s = QStringLiteral("S");
    // The output column holds the complete single line expected. Its numbers are the Win32 values:
    // type 16 is a service with its own process, state 4 is running and state 1 is stopped.
    QTest::newRow("query running") << "running" << QStringList{"query", s} << 0 << "running"
                                   << "SERVICE_NAME: S TYPE: 16 STATE: 4 RUNNING";
    QTest::newRow("query missing") << "none" << QStringList{"query", s} << 1060 << "none"
                                   << "[SC] EnumQueryServicesStatus:OpenService FAILED 1060: The specified service "
                                      "does not exist as an installed service.";
    // A marked service is still running, yet a query fails because it can no longer be opened.
    QTest::newRow("query marked") << "marked" << QStringList{"query", s} << 1072 << "marked"
                                  << "[SC] EnumQueryServicesStatus:OpenService FAILED 1072: The specified service has "
                                     "been marked for deletion.";
    QTest::newRow("stop running") << "running" << QStringList{"stop", s} << 0 << "stopped"
                                  << "SERVICE_NAME: S TYPE: 16 STATE: 1 STOPPED";
    QTest::newRow("stop stopped") << "stopped" << QStringList{"stop", s} << 1062 << "stopped"
                                  << "[SC] ControlService FAILED 1062: The service has not been started.";
    // The stop prints the stopped status as usual, but as the service was marked it is gone
    // afterwards.
    QTest::newRow("stop marked removes it") << "marked" << QStringList{"stop", s} << 0 << "none"
                                            << "SERVICE_NAME: S TYPE: 16 STATE: 1 STOPPED";
    QTest::newRow("start stopped") << "stopped" << QStringList{"start", s} << 0 << "running"
                                   << "SERVICE_NAME: S TYPE: 16 STATE: 4 RUNNING";
    QTest::newRow("start running") << "running" << QStringList{"start", s} << 1056 << "running"
                                   << "[SC] StartService FAILED 1056: An instance of the service is already running.";
    QTest::newRow("start missing") << "none" << QStringList{"start", s} << 1060 << "none"
                                   << "[SC] StartService FAILED 1060: The specified service does not exist as an "
                                      "installed service.";
    QTest::newRow("delete stopped") << "stopped" << QStringList{"delete", s} << 0 << "none"
                                    << "[SC] DeleteService SUCCESS";
    QTest::newRow("delete running marks") << "running" << QStringList{"delete", s} << 0 << "marked"
                                          << "[SC] DeleteService SUCCESS";
    QTest::newRow("delete marked") << "marked" << QStringList{"delete", s} << 1072 << "marked"
                                   << "[SC] DeleteService FAILED 1072: The specified service has been marked for "
                                      "deletion.";
    // "binPath=" and its value are two separate arguments, as on the sc command line. The service
    // that was there keeps its stopped state.
    QTest::newRow("create taken") << "stopped" << QStringList{"create", s, "binPath=", "x.exe"} << 1073 << "stopped"
                                  << "[SC] CreateService FAILED 1073: The specified service already exists.";
    // An empty output column means that the text is not checked, only the exit code and the state.
    // The same goes for the unknown command below.
    QTest::newRow("create without binPath") << "none" << QStringList{"create", s} << 1639 << "none" << QString();
    QTest::newRow("unknown command") << "stopped" << QStringList{"pause", s} << 1639 << "stopped" << QString();
}

void ServiceManagerTest::scCommands()
{
    QFETCH(QString, state);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, stateAfter);
    QFETCH(QString, output);

    const QString s = QStringLiteral("S");
    // The states build on each other: "running" is created and started, "marked" is also deleted.
    // The start has to come before the delete, since deleting a stopped service would remove it
    // and leave nothing to mark.
    if (state != QLatin1String("none")) {
        QCOMPARE(m_manager->createService(serviceConfig(s)), 0);
        if (state != QLatin1String("stopped"))
            QCOMPARE(m_manager->startService(s), 0);
        if (state == QLatin1String("marked"))
            QCOMPARE(m_manager->deleteService(s), 0);
    }
    // The tool runs in a process of its own, so whatever it changes reaches the checks below only
    // through the database file.
    const ToolRun run = sc(arguments);
    // An exit status keeps 8 bits here; the whole code is in the line.
    QCOMPARE(run.exitCode, exitCode & 0xff);
    // With 1060 as the whole code, the comparison above expects 36, because 1060 is 4 * 256 + 36.
    // The full number can only be checked in this line of text.
    if (!output.isEmpty())
        QCOMPARE(run.lines, QStringList{output});

    ServiceEntry entry;
    // For a missing or marked service the return code is the evidence; otherwise the state in the
    // entry is.
    const int opened = m_manager->openService(s, &entry);
    if (stateAfter == QLatin1String("none"))
        QCOMPARE(opened, int(ServiceError::ServiceDoesNotExist));
    else if (stateAfter == QLatin1String("marked"))
        QCOMPARE(opened, int(ServiceError::ServiceMarkedForDelete));
    else
        QCOMPARE(entry.status.currentState, quint32(stateAfter == QLatin1String("running") ? ServiceState::Running
                                                                                            : ServiceState::Stopped));
}

void ServiceManagerTest::scCreateTakesTheWindowsOptions()
{
    // Both spellings of an option are used: most have the value as the next argument, while
    // depend= has it attached. The binary path carries inner quotes around two paths, which must
    // be stored unchanged.
    const ToolRun run = sc({QStringLiteral("create"), QStringLiteral("AuraHost"), QStringLiteral("binPath="),
                            QStringLiteral("\"/opt/x/node/node20.exe\" \"/opt/x/AuraHost/index.js\""),
                            QStringLiteral("DisplayName="), QStringLiteral("Aura Host"), QStringLiteral("obj="),
                            QStringLiteral("NT AUTHORITY\\LocalService"), QStringLiteral("start="),
                            QStringLiteral("delayed-auto"), QStringLiteral("depend=RpcSs/Tcpip")});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.lines, QStringList{QStringLiteral("[SC] CreateService SUCCESS")});
    ServiceConfig config;
    QCOMPARE(m_manager->queryConfig(QStringLiteral("AuraHost"), &config), 0);
    QCOMPARE(config.binaryPathName, QStringLiteral("\"/opt/x/node/node20.exe\" \"/opt/x/AuraHost/index.js\""));
    QCOMPARE(config.displayName, QStringLiteral("Aura Host"));
    QCOMPARE(config.account, QStringLiteral("NT AUTHORITY\\LocalService"));
    // The single option "delayed-auto" turns into two fields, the automatic start type and the
    // delayed flag.
    QCOMPARE(config.startType, quint32(ServiceStartType::Auto));
    QVERIFY(config.delayedAutoStart);
    // The slash separates the dependencies, so RpcSs/Tcpip becomes a list of two.
    QCOMPARE(config.dependencies, (QStringList{QStringLiteral("RpcSs"), QStringLiteral("Tcpip")}));
    // No type= was given, so this is the default.
    QCOMPARE(config.serviceType, quint32(ServiceType::Win32OwnProcess));
}

void ServiceManagerTest::concurrentProgramsLoseNoChange()
{
    // Several sc processes and this one create services at the same time; the
    // lock serialises the read-modify-write cycles, so every service is there.
    const int programs = 8;
    // QProcess can be neither copied nor moved, so the vector holds pointers.
    std::vector<std::unique_ptr<QProcess>> runs;
    for (int i = 0; i < programs; ++i) {
        auto process = std::make_unique<QProcess>();
        // start() does not wait for the program to finish, so the tools can overlap with each
        // other and with the loop below.
        process->start(toolPath(QStringLiteral("sc")),
                       {QStringLiteral("create"), QStringLiteral("P%1").arg(i), QStringLiteral("binPath="),
                        QStringLiteral("p.exe")});
        runs.push_back(std::move(process));
    }
    // The names L0 to L19 never meet P0 to P7, so a failure here cannot come from a duplicate
    // name.
    for (int i = 0; i < 20; ++i)
        QCOMPARE(m_manager->createService(serviceConfig(QStringLiteral("L%1").arg(i))), 0);
    // Every tool must have finished before the services are counted, and its exit code shows that
    // it did not give up on the lock.
    for (auto &process : runs) {
        QVERIFY(process->waitForFinished(10000));
        QCOMPARE(process->exitCode(), 0);
    }
    QVector<ServiceEntry> all;
    QCOMPARE(m_manager->enumerateServices(&all), 0);
    // 8 from the tools and 20 from this process make 28. Had one writer saved a list read before
    // another's change, the count would be lower.
    QCOMPARE(all.size(), programs + 20);
}

void ServiceManagerTest::lockDiesWithItsHolder()
{
    // No service has been created yet, so the directory for the lock file has to be made here.
    QVERIFY(QDir().mkpath(m_dir->path() + QStringLiteral("/registry")));
    QProcess holder;
    holder.start(toolPath(QStringLiteral("lockholder")), {m_manager->databasePath() + QStringLiteral(".lock")});
    // The holder's line is the signal that it has the lock. Without waiting for it, the create
    // below could get there first and succeed.
    QVERIFY(holder.waitForReadyRead(10000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("locked"));

    ServiceManagerLimits limits;
    // Keeps the wait for the held lock short, so that the expected failure comes quickly.
    limits.lockTimeoutMs = 200;
    ServiceManager impatient(QString(), limits);
    QCOMPARE(impatient.createService(serviceConfig(QStringLiteral("S"))), int(ServiceError::LockViolation));
    // Even a query needs the lock. The tool gets only 1000 ms and must not come back with an
    // answer: a finished query for the missing service would give 36, the low 8 bits of 1060.
    QCOMPARE(runTool(QStringLiteral("sc"), {QStringLiteral("query"), QStringLiteral("S")}, 1000).exitCode, -1);

    // Killed while holding it: the kernel lets go, nothing to clean up.
    holder.kill();
    // kill() returns at once, and the lock is released only when the process has really ended, so
    // the retry has to wait for that.
    QVERIFY(holder.waitForFinished(5000));
    // The manager that failed before now succeeds, so a lock timeout leaves it usable. The query
    // below shows that the tool gets through as well.
    QCOMPARE(impatient.createService(serviceConfig(QStringLiteral("S"))), 0);
    QCOMPARE(sc({QStringLiteral("query"), QStringLiteral("S")}).exitCode, 0);
}

LOOM_TEST_MAIN(ServiceManagerTest)
#include "tst_servicemanager.moc"
