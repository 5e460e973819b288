// The service manager against the system's own Service Control Manager,
// with a small service of our own (loom-test-service) and the system's sc.exe.

#include "platform/servicemanager.h"
#include "platform/systemdirectory.h"

#include "tests/support/testmain.h"
#include "tests/support/testtools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// Each test works on the one service that init() names. The manager answers before a service has
// finished starting, stopping or going, so the tests poll for the expected state with a time
// limit. What the service program itself did is read back from its record file, independently of
// the states the manager reports.
class ServiceControlTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void createdServiceKeepsItsConfiguration();
    void startAndStopFollowTheServiceStates();
    void deletedRunningServiceIsMarkedUntilItStops();
    void deletedStoppedServiceGoesAtOnce();
    void systemScStopsAndDeletes();
    void unknownAndInvalidNames_data();
    void unknownAndInvalidNames();

private:
    // The options follow the --record argument on the service's command line.
    ServiceConfig testService(const QStringList &options = QStringList()) const;
    // Returns false if the state has not shown up within timeoutMs, so callers wrap it in QVERIFY.
    bool waitForState(const QString &name, quint32 state, int timeoutMs = 20000) const;
    bool waitGone(const QString &name, int timeoutMs = 20000) const;
    QStringList recorded() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_name;
    // Path handed to the service on its command line and read back by recorded(); both sides must
    // agree on it.
    QString m_record;
    // One manager object serves all the tests; init() renews the name and the directory but not
    // this.
    ServiceManager m_manager;
};

namespace {

// Grows with each init(), which Qt Test also runs before every data row. In process 4120 the third
// run gets the name LoomTest4120x3.
int serial = 0;

} // namespace

void ServiceControlTest::init()
{
    // Replacing the old directory deletes it together with the previous test's record, so
    // recorded() cannot return stale lines.
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    // Names of their own: earlier runs and other tests share the manager.
    m_name = QStringLiteral("LoomTest%1x%2").arg(QCoreApplication::applicationPid()).arg(++serial);
    // Only the path is set here. Until the service writes the file, recorded() returns an empty
    // list.
    m_record = m_dir->path() + QStringLiteral("/record.txt");
}

// Qt Test calls this after a failed test too, so it has to cope with a service in any state, or
// with none at all.
void ServiceControlTest::cleanup()
{
    ServiceStatus status;
    // The status is looked at only if the query succeeded; tests that created nothing, or removed
    // their service, skip the stop.
    if (m_manager.queryStatus(m_name, &status) == 0 && status.currentState != ServiceState::Stopped) {
        (void)m_manager.stopService(m_name);
        // The service is stopped first because deleting a running one only marks it. The result is
        // ignored: after ten seconds the delete is tried regardless.
        waitForState(m_name, ServiceState::Stopped, 10000);
    }
    (void)m_manager.deleteService(m_name);
}

ServiceConfig ServiceControlTest::testService(const QStringList &options) const
{
    ServiceConfig config;
    config.name = m_name;
    config.displayName = m_name + QStringLiteral(" display");
    // The manager starts it from its own folder: the path carries the drive.
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/loom-test-service.exe");
    // Program and record path are quoted since either may contain spaces, and an unquoted path
    // would be split into several arguments.
    QStringList arguments = {QLatin1Char('"') + QDir::toNativeSeparators(program) + QLatin1Char('"'),
                             QStringLiteral("--record"),
                             QLatin1Char('"') + QDir::toNativeSeparators(m_record) + QLatin1Char('"')};
    // The options are joined unquoted, so one containing a space would reach the program as two.
    // With --stop-delay and 1500 the line ends in: --stop-delay 1500.
    config.binaryPathName = (arguments + options).join(QLatin1Char(' '));
    return config;
}

// A failed query counts as "not yet", so a service that disappears while being waited for ends in
// a timeout and false.
bool ServiceControlTest::waitForState(const QString &name, quint32 state, int timeoutMs) const
{
    return waitFor(
        [&] {
            ServiceStatus status;
            return m_manager.queryStatus(name, &status) == 0 && status.currentState == state;
        },
        timeoutMs);
}

bool ServiceControlTest::waitGone(const QString &name, int timeoutMs) const
{
    // Only ServiceDoesNotExist ends the wait. A service that is still marked answers
    // ServiceMarkedForDelete and keeps the polling going.
    return waitFor([&] { return m_manager.openService(name) == ServiceError::ServiceDoesNotExist; }, timeoutMs);
}

// Returns one entry per line written by the service. Skipping empty parts drops the piece after
// the last newline: "started\nstopped\n" gives two entries, not three.
QStringList ServiceControlTest::recorded() const
{
    QFile file(m_record);
    if (!file.open(QIODevice::ReadOnly))
        return QStringList();
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void ServiceControlTest::createdServiceKeepsItsConfiguration()
{
    QCOMPARE(m_manager.open(ServiceManagerAccess::Connect | ServiceManagerAccess::CreateService), 0);
    ServiceConfig config = testService();
    config.startType = ServiceStartType::Auto;
    config.errorControl = ServiceErrorControl::Ignore;
    config.loadOrderGroup = QStringLiteral("LoomTestGroup");
    config.dependencies = QStringList{QStringLiteral("PlugPlay"), QStringLiteral("RpcSs")};
    config.description = QStringLiteral("Test service of the Loom downloader");
    config.delayedAutoStart = true;
    QCOMPARE(m_manager.createService(config), 0);
    // The same name again must be refused, and the comparisons below then show the first
    // registration intact.
    QCOMPARE(m_manager.createService(config), int(ServiceError::ServiceExists));

    ServiceConfig read;
    QCOMPARE(m_manager.queryConfig(m_name.toLower(), &read), 0); // names compare without case
    QCOMPARE(read.displayName, config.displayName);
    QCOMPARE(read.binaryPathName, config.binaryPathName);
    QCOMPARE(read.loadOrderGroup, config.loadOrderGroup);
    // QEXPECT_FAIL applies to the next check only, so it must stay directly before that
    // comparison. Continue lets the remaining fields be checked as well.
    if (runningUnderWine())
        QEXPECT_FAIL("", "Wine drops the dependencies given at creation", Continue);
    QCOMPARE(read.dependencies, config.dependencies);
    QCOMPARE(read.serviceType, quint32(ServiceType::Win32OwnProcess));
    QCOMPARE(read.startType, quint32(ServiceStartType::Auto));
    QCOMPARE(read.errorControl, quint32(ServiceErrorControl::Ignore));
    // Neither the account nor the service type is set by this test, so these two comparisons pin
    // down what an unspecified value becomes.
    QCOMPARE(read.account, QStringLiteral("LocalSystem"));
    QCOMPARE(read.description, config.description);
    if (runningUnderWine())
        QEXPECT_FAIL("", "Wine keeps no delayed automatic start", Continue);
    QCOMPARE(read.delayedAutoStart, true);

    QVector<ServiceEntry> services;
    QCOMPARE(m_manager.enumerateServices(&services), 0);
    // The list also holds the system's own services, so the test looks for its name instead of
    // checking the size.
    const auto listed = std::find_if(services.cbegin(), services.cend(),
                                     [&](const ServiceEntry &e) { return e.config.name == m_name; });
    QVERIFY(listed != services.cend());
    QCOMPARE(listed->config.binaryPathName, config.binaryPathName);
    QCOMPARE(listed->status.currentState, quint32(ServiceState::Stopped));
    QVERIFY(!listed->markedForDelete);
}

void ServiceControlTest::startAndStopFollowTheServiceStates()
{
    QCOMPARE(m_manager.createService(testService()), 0);
    QCOMPARE(m_manager.stopService(m_name), int(ServiceError::ServiceNotActive));
    QCOMPARE(m_manager.startService(m_name), 0);
    QVERIFY(waitForState(m_name, ServiceState::Running));
    QCOMPARE(m_manager.startService(m_name), int(ServiceError::ServiceAlreadyRunning));
    // The record is polled because the line may appear in the file later than the Running state
    // appears in the manager.
    QVERIFY(waitFor([&] { return recorded() == QStringList{QStringLiteral("started")}; }, 10000));

    ServiceStatus status;
    QCOMPARE(m_manager.stopService(m_name, &status), 0);
    // A stop request may return while the service is still shutting down, so both states are right
    // here; the wait below settles it.
    QVERIFY(status.currentState == ServiceState::StopPending || status.currentState == ServiceState::Stopped);
    QVERIFY(waitForState(m_name, ServiceState::Stopped));
    // Compared without polling: the service has to write "stopped" before it reports the Stopped
    // state.
    QCOMPARE(recorded(), (QStringList{QStringLiteral("started"), QStringLiteral("stopped")}));
}

void ServiceControlTest::deletedRunningServiceIsMarkedUntilItStops()
{
    QCOMPARE(m_manager.createService(testService({QStringLiteral("--stop-delay"), QStringLiteral("1500")})), 0);
    QCOMPARE(m_manager.startService(m_name), 0);
    QVERIFY(waitForState(m_name, ServiceState::Running));

    QCOMPARE(m_manager.deleteService(m_name), 0);
    QCOMPARE(m_manager.openService(m_name), int(ServiceError::ServiceMarkedForDelete));
    QCOMPARE(m_manager.deleteService(m_name), int(ServiceError::ServiceMarkedForDelete));
    // The name stays taken while the service is marked, and the error is ServiceMarkedForDelete
    // rather than ServiceExists.
    QCOMPARE(m_manager.createService(testService()), int(ServiceError::ServiceMarkedForDelete));
    QVector<ServiceEntry> services;
    QCOMPARE(m_manager.enumerateServices(&services), 0);
    const auto listed = std::find_if(services.cbegin(), services.cend(),
                                     [&](const ServiceEntry &e) { return e.config.name == m_name; });
    QVERIFY(listed != services.cend());
    // Enumeration still lists a marked service, although openService() refuses it.
    QVERIFY(listed->markedForDelete);

    // A marked service may still be stopped; it goes once it has.
    QCOMPARE(m_manager.stopService(m_name), 0);
    QVERIFY(waitGone(m_name));
    QCOMPARE(recorded(), (QStringList{QStringLiteral("started"), QStringLiteral("stopped")}));
    // The name is free again once the service has gone; cleanup() removes this second one.
    QCOMPARE(m_manager.createService(testService()), 0);
}

void ServiceControlTest::deletedStoppedServiceGoesAtOnce()
{
    QCOMPARE(m_manager.createService(testService()), 0);
    QCOMPARE(m_manager.deleteService(m_name), 0);
    // A tenth of the usual time limit, as no running process holds up the removal.
    QVERIFY(waitGone(m_name, 2000));
    QCOMPARE(m_manager.deleteService(m_name), int(ServiceError::ServiceDoesNotExist));
}

void ServiceControlTest::systemScStopsAndDeletes()
{
    // Starts at -1 so that the comparison fails if the call leaves it untouched.
    int code = -1;
    const QString system = systemProgramsDirectory(&code);
    QCOMPARE(code, 0);
    const QString sc = system + QStringLiteral("/sc.exe");
    QVERIFY2(QFileInfo(sc).isFile(), qPrintable(sc));
    QCOMPARE(m_manager.createService(testService()), 0);
    QCOMPARE(m_manager.startService(m_name), 0);
    QVERIFY(waitForState(m_name, ServiceState::Running));

    // execute() blocks until sc.exe ends and returns its exit code, but sc.exe only requests the
    // stop, so the state is still polled afterwards.
    QCOMPARE(QProcess::execute(sc, {QStringLiteral("stop"), m_name}), 0);
    QVERIFY(waitForState(m_name, ServiceState::Stopped));
    QCOMPARE(QProcess::execute(sc, {QStringLiteral("delete"), m_name}), 0);
    QVERIFY(waitGone(m_name));
    QVERIFY(QProcess::execute(sc, {QStringLiteral("delete"), m_name}) != 0);
}

void ServiceControlTest::unknownAndInvalidNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("expected");
    QTest::newRow("unknown") << QStringLiteral("LoomNoSuchService") << int(ServiceError::ServiceDoesNotExist);
    QTest::newRow("empty") << QString() << int(ServiceError::InvalidName);
    // The C++ literal is the three characters a, backslash, b. Such a name must be reported as
    // invalid, not merely as unknown.
    QTest::newRow("backslash") << QStringLiteral("a\\b") << int(ServiceError::InvalidName);
}

// All four calls must report the same error for a name. Nothing is created here, so cleanup()
// meets an unknown service.
void ServiceControlTest::unknownAndInvalidNames()
{
    QFETCH(QString, name);
    QFETCH(int, expected);
    QCOMPARE(m_manager.openService(name), expected);
    QCOMPARE(m_manager.startService(name), expected);
    QCOMPARE(m_manager.stopService(name), expected);
    QCOMPARE(m_manager.deleteService(name), expected);
}

LOOM_TEST_MAIN(ServiceControlTest)

#include "tst_servicecontrol.moc"
