// Host maintenance against the system's own service manager, sc.exe and
// processes: a real service (loom-test-service) installed as the lighting
// service, and a windowed program (loom-test-window) as the product.

#include "update/aurahostremoval.h"
#include "update/hostmaintenance.h"

#include "platform/servicemanager.h"

#include "tests/support/logcapture.h"
#include "tests/support/testmain.h"
#include "tests/support/testtools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The short close wait lets the window that ignores closing reach termination after 300 ms. The
// other values are much longer, since real processes, services and sc.exe need time to respond.
HostMaintenanceTimings shortTimings()
{
    HostMaintenanceTimings t;
    t.closeWaitMs = 300;
    t.terminateWaitMs = 2000;
    t.helperTimeoutMs = 20000;
    t.deletionWaitMs = 10000;
    t.serviceStopWaitMs = 20000;
    return t;
}

// The quotes keep a path with spaces together as one argument: C:/a b/x.exe becomes "C:\a b\x.exe"
// with its quotes. The snapshot's command line is later compared with this exact spelling.
QString quoted(const QString &path)
{
    return QLatin1Char('"') + QDir::toNativeSeparators(path) + QLatin1Char('"');
}

} // namespace

// Service names are shared by the whole machine, so any existing service called AuraHost is
// stopped and deleted by these tests. Creating services also needs administrator rights.
class HostSystemTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void lightingServiceIsDeletedWithScAndRestored();
    void onlyTheInstallationsProcessesAreStopped();

private:
    // Gives null if the copy, the start or the wait for readiness fails.
    std::unique_ptr<QProcess> startWindow(const QString &path, const QStringList &options = QStringList());
    bool waitForState(const QString &name, quint32 state) const;
    QStringList recorded() const;

    // Holds the installation, the record and the program copies of one test. Replacing it in init
    // removes the folder of the test before.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_install;
    QString m_record;
    // The process id in the name keeps test processes running at the same time from touching each
    // other's second service.
    QString m_other;
    ServiceManager m_manager;
};

void HostSystemTest::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_install = m_dir->path() + QStringLiteral("/install");
    m_record = m_dir->path() + QStringLiteral("/record.txt");
    m_other = QStringLiteral("LoomOther%1").arg(QCoreApplication::applicationPid());
    QVERIFY(QDir().mkpath(m_install + QStringLiteral("/AuraHost")));
    // QFile::copy does not create folders and does not overwrite, so the folder is made first and
    // has to be new.
    QVERIFY(QFile::copy(QCoreApplication::applicationDirPath() + QStringLiteral("/loom-test-service.exe"),
                        m_install + QStringLiteral("/AuraHost/AuraHost.exe")));
    // Left over by an earlier run that did not end.
    (void)m_manager.stopService(QStringLiteral("AuraHost"));
    (void)m_manager.deleteService(QStringLiteral("AuraHost"));
}

// Runs after a failed test too, so neither service outlives its test. The stop is awaited before
// the deletion because Windows only marks a running service for deletion, and its program file
// stays locked while it runs.
void HostSystemTest::cleanup()
{
    for (const QString &name : {QStringLiteral("AuraHost"), m_other}) {
        // Only an accepted stop has a state to wait for. For a missing or already stopped service
        // the wait would use up its full time.
        if (m_manager.stopService(name) == 0)
            waitForState(name, ServiceState::Stopped);
        (void)m_manager.deleteService(name);
    }
}

bool HostSystemTest::waitForState(const QString &name, quint32 state) const
{
    return waitFor(
        [&] {
            // A failed query counts as not there yet, so polling goes on until the time runs out.
            ServiceStatus status;
            return m_manager.queryStatus(name, &status) == 0 && status.currentState == state;
        },
        20000);
}

QStringList HostSystemTest::recorded() const
{
    // A file that is not there yet reads as no entries, which lets callers poll. Empty parts are
    // dropped so that "started\nstopped\n" gives two entries, not three.
    QFile file(m_record);
    if (!file.open(QIODevice::ReadOnly))
        return QStringList();
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void HostSystemTest::lightingServiceIsDeletedWithScAndRestored()
{
    ServiceConfig lighting;
    lighting.name = QStringLiteral("AuraHost");
    lighting.displayName = QStringLiteral("Aura Host Service");
    lighting.binaryPathName = quoted(m_install + QStringLiteral("/AuraHost/AuraHost.exe")) + QStringLiteral(" --record ")
        + quoted(m_record);
    lighting.description = QStringLiteral("Lighting effects");
    QCOMPARE(m_manager.createService(lighting), 0);
    QCOMPARE(m_manager.startService(lighting.name), 0);
    // The snapshot must find the service running, because wasRunning decides what the rollback is
    // expected to do.
    QVERIFY(waitForState(lighting.name, ServiceState::Running));
    // The same program outside the installation is not this installation's.
    ServiceConfig other = lighting;
    // The copied configuration needs its own display name as well, since the service manager
    // refuses duplicates. This service is never started and has no record argument, so it adds
    // nothing to the record.
    other.name = m_other;
    other.displayName = m_other;
    other.binaryPathName = quoted(QCoreApplication::applicationDirPath() + QStringLiteral("/loom-test-service.exe"));
    QCOMPARE(m_manager.createService(other), 0);

    QVector<ServiceSnapshot> snapshots;
    QString error;
    QVERIFY2(snapshotServices(m_install, &snapshots, &error), qPrintable(error));
    // Only the service whose program lies below m_install is taken, although both run the same
    // test program.
    QCOMPARE(snapshots.size(), 1);
    QCOMPARE(snapshots.first().name, lighting.name);
    QCOMPARE(snapshots.first().commandLine, lighting.binaryPathName);
    QCOMPARE(snapshots.first().description, lighting.description);
    QVERIFY(snapshots.first().wasRunning);

    // Without the lighting product's runtime the service goes through sc.exe.
    LogCapture log;
    QVERIFY2(uninstallAuraHost(m_install, snapshots, nullptr, &error, shortTimings()), qPrintable(error));
    // The expected result is the error for a missing service, which shows that the deletion has
    // completed and is not merely pending.
    QCOMPARE(m_manager.openService(lighting.name), int(ServiceError::ServiceDoesNotExist));
    // The log shows the route taken: the regular removal failed, sc.exe was used instead, and its
    // deletion completed.
    QVERIFY(!log.containing(QStringLiteral("[AuraHost][卸载失败，尝试sc兜底]")).isEmpty());
    QVERIFY(!log.containing(QStringLiteral("[AuraHost][sc删除完成]")).isEmpty());
    QVERIFY(!log.containing(QStringLiteral("sc.exe (stop, AuraHost)")).isEmpty());
    QCOMPARE(recorded(), (QStringList{QStringLiteral("started"), QStringLiteral("stopped")}));
    QCOMPARE(m_manager.openService(m_other), 0);

    // A rollback brings it back as it was, running again.
    QVERIFY2(restoreServices(snapshots, &error, shortTimings()), qPrintable(error));
    ServiceConfig restored;
    QCOMPARE(m_manager.queryConfig(lighting.name, &restored), 0);
    QCOMPARE(restored.binaryPathName, lighting.binaryPathName);
    QCOMPARE(restored.displayName, lighting.displayName);
    QCOMPARE(restored.description, lighting.description);
    QVERIFY(waitForState(lighting.name, ServiceState::Running));
    // The restored command line names the same record file, so the entries become started,
    // stopped, started. The entry is awaited separately because the running state does not prove
    // that it has been written.
    QVERIFY(waitFor([&] { return recorded().size() == 3; }, 10000));
    QCOMPARE(recorded().last(), QStringLiteral("started"));
}

// Copies the window program to the path, so a path can be used once per test. The ready file is
// named after the path, which keeps several programs apart.
std::unique_ptr<QProcess> HostSystemTest::startWindow(const QString &path, const QStringList &options)
{
    if (!QDir().mkpath(QFileInfo(path).path())
        || !QFile::copy(QCoreApplication::applicationDirPath() + QStringLiteral("/loom-test-window.exe"), path))
        return nullptr;
    const QString ready = path + QStringLiteral(".ready");
    auto process = std::make_unique<QProcess>();
    process->start(path, options + QStringList{QStringLiteral("--ready"), QDir::toNativeSeparators(ready)});
    // A started process may not have its window yet, and a close request would then find nothing
    // to close. The ready file is therefore awaited too. On failure the QProcess destructor kills
    // what was started.
    if (!process->waitForStarted(10000) || !waitFor([&] { return QFileInfo::exists(ready); }, 20000))
        return nullptr;
    return process;
}

// Three copies run at once: the product, a program of the same file name in another folder, and
// one that ignores closing. Each stop may end only the program at the given path.
void HostSystemTest::onlyTheInstallationsProcessesAreStopped()
{
    const QString product = m_install + QStringLiteral("/Tandrel Loom.exe");
    auto installed = startWindow(product);
    auto elsewhere = startWindow(m_dir->path() + QStringLiteral("/elsewhere/Tandrel Loom.exe"));
    auto stubborn = startWindow(m_install + QStringLiteral("/StatusWatch_Text.exe"), {QStringLiteral("--ignore-close")});
    QVERIFY(installed && elsewhere && stubborn);

    QString error;
    // The folder as a caller may spell it: backslashes, another letter case.
    QVERIFY2(stopProcessesAt(QDir::toNativeSeparators(product).toUpper(), nullptr, &error, shortTimings()),
             qPrintable(error));
    QVERIFY(installed->waitForFinished(5000));
    QCOMPARE(installed->exitCode(), 0); // closed by its window, not terminated
    // It shares the file name but not the folder, so matching by name alone would have ended it.
    QCOMPARE(elsewhere->state(), QProcess::Running);

    QVERIFY2(stopProcessesAt(m_install + QStringLiteral("/StatusWatch_Text.exe"), nullptr, &error, shortTimings()),
             qPrintable(error));
    QVERIFY(stubborn->waitForFinished(5000));
    QCOMPARE(stubborn->exitCode(), 1); // terminated after the close wait
    QCOMPARE(elsewhere->state(), QProcess::Running);
    // Ended by hand, because a running program keeps its file locked and the temporary folder
    // could not be removed.
    elsewhere->kill();
    elsewhere->waitForFinished(5000);
}

LOOM_TEST_MAIN(HostSystemTest)

#include "tst_hostsystem.moc"
