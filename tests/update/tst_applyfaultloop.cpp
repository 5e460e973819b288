#include "platform/fileoperationfaults.h"
#include "sync/applyphase.h"
#include "sync/installedstate.h"
#include "sync/interruptedapply.h"
#include "update/hostapplyhost.h"

#include "tests/support/hosthelpers.h"
#include "tests/support/registrystatetext.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

#include <algorithm>
#include <cstdio>

namespace {

const QString kApp = QStringLiteral("FaultLoop");

// The installation as compared: the staging area and the lock file left out.
QStringList installationListing(const QString &root)
{
    return treeListing(root, {QStringLiteral(".update/staging"), QStringLiteral(".update/sync.lock")});
}

// As installationListing, without what lies in rollback folders: a folder whose
// removal failed is stale, and the next successful sync deletes it.
QStringList treeOutsideRollbackFolders(const QString &root)
{
    QStringList lines = installationListing(root);
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const QString &line) {
                                   return line.startsWith(QLatin1String(".incremental_update_rollback_"));
                               }),
                lines.end());
    return lines;
}

RegistryStateSnapshot registryState()
{
    RegistryStateSnapshot snapshot;
    QString error;
    if (!readRegistryState(kApp, &snapshot, &error))
        qWarning("cannot read the registry state: %s", qPrintable(error));
    return snapshot;
}

ManifestFileEntry entryFor(const QString &path, const QByteArray &content)
{
    return ManifestFileEntry{path, content.size(), sha256(content)};
}

} // namespace

// Fails the Nth file operation of a representative apply phase, for every N
// until a run gets through, in both ways of failing: once, and from the Nth
// on. Whatever fails, the installation, its manifest and the registry state
// end as before (or "RecoveryRequired" with the rollback folder kept, exactly
// when the restore itself could not be done), and no failed run says success.
class ApplyFaultLoopTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void everyFailingOperationLeavesTheOldRelease_data();
    void everyFailingOperationLeavesTheOldRelease();

private:
    QString installed(const QString &relative) const { return m_box.install() + QLatin1Char('/') + relative; }
    QString stagingFolder() const { return installed(QStringLiteral(".update/staging/2")); }
    void setUpRelease1();
    ApplyPhaseInput release2Input();

    HostSandbox m_box;
    TestFunctionHome m_home;
    UpdateManifest m_release2;
    SyncPlan m_plan;
};

void ApplyFaultLoopTest::initTestCase()
{
    // Every run flushes the file system it works on; on a memory file system
    // that costs nothing, and the loop stays quick on a busy disk.
    if (QFileInfo(QStringLiteral("/dev/shm")).isDir() && QFileInfo(QStringLiteral("/dev/shm")).isWritable())
        qputenv("TMPDIR", "/dev/shm");
}

void ApplyFaultLoopTest::init()
{
#ifndef LOOM_FILE_FAULT_INJECTION
    QSKIP("built without the file fault injector (LOOM_TEST_HOOKS)");
#endif
    QVERIFY(m_home.start());
    QVERIFY(m_box.start());
}

void ApplyFaultLoopTest::cleanup()
{
#ifdef LOOM_FILE_FAULT_INJECTION
    disarmFileFault();
#endif
    m_home.stop();
}

// Release 1 as a completed sync left it.
void ApplyFaultLoopTest::setUpRelease1()
{
    QDir(m_box.install()).removeRecursively();
    UpdateManifest release1;
    release1.version = QStringLiteral("1.0.0");
    release1.declaredVersion = release1.version;
    release1.downloadBaseUrl = QStringLiteral("https://example.invalid/pool/");
    release1.manifestVersion = 1;
    release1.releaseId = 1;
    release1.preserve = QStringList{QStringLiteral(".update/**")};
    const QList<QPair<QString, QByteArray>> files{
        {QStringLiteral("Tandrel Loom.exe"), "release 1 program"},
        {QStringLiteral("lib/core.dll"), "release 1 core"},
        {QStringLiteral("lib/obsolete.dll"), "only in release 1"},
        {QStringLiteral("docs/readme.txt"), "readme"},
    };
    for (const auto &file : files) {
        QVERIFY(writeFile(installed(file.first), file.second));
        release1.files.append(entryFor(file.first, file.second));
    }
    QString error;
    QVERIFY2(prepareUpdateDirectory(installed(QStringLiteral(".update")), &error), qPrintable(error));
    QByteArray stored;
    QVERIFY2(commitInstalledManifest(installed(QStringLiteral(".update/installed-manifest.json")),
                                     buildInstalledManifest(kApp, release1), &error, &stored),
             qPrintable(error));
    QVERIFY2(commitRegistryState(kApp, m_box.install(), release1, stored, &error), qPrintable(error));
}

// Release 2: one file replaced, one removed, a new file in a new folder and
// an empty folder; staged as the download phase leaves it.
ApplyPhaseInput ApplyFaultLoopTest::release2Input()
{
    m_release2 = UpdateManifest();
    m_release2.version = QStringLiteral("2.0.0");
    m_release2.declaredVersion = m_release2.version;
    m_release2.downloadBaseUrl = QStringLiteral("https://example.invalid/pool/");
    m_release2.manifestVersion = 1;
    m_release2.releaseId = 2;
    m_release2.preserve = QStringList{QStringLiteral(".update/**")};
    m_release2.emptyDirs = QStringList{QStringLiteral("data/cache")};
    m_plan = SyncPlan();
    const QList<QPair<QString, QByteArray>> changed{
        {QStringLiteral("Tandrel Loom.exe"), "release 2 program"},
        {QStringLiteral("lib/core.dll"), "release 2 core"},
        {QStringLiteral("plugins/new/extra.dll"), "new in release 2"},
    };
    for (const auto &file : changed) {
        writeFile(stagingFolder() + QLatin1Char('/') + file.first, file.second);
        m_release2.files.append(entryFor(file.first, file.second));
        m_plan.downloads.append(entryFor(file.first, file.second));
    }
    m_release2.files.append(entryFor(QStringLiteral("docs/readme.txt"), "readme"));
    std::sort(m_plan.downloads.begin(), m_plan.downloads.end(),
              [](const ManifestFileEntry &a, const ManifestFileEntry &b) { return a.path.toLower() < b.path.toLower(); });
    m_plan.removes = QStringList{QStringLiteral("lib/obsolete.dll")};
    m_plan.createDirectories = m_release2.emptyDirs;

    ApplyPhaseInput input;
    input.installDirectory = m_box.install();
    input.appName = kApp;
    input.manifest = m_release2;
    input.plan = m_plan;
    input.changes = true;
    input.stagingFolder = stagingFolder();
    input.hostFactory = createHostApplyHost;
    input.timings.unlockTimeoutMs = 200;
    input.timings.unlockPollMs = 20;
    return input;
}

void ApplyFaultLoopTest::everyFailingOperationLeavesTheOldRelease_data()
{
#ifdef LOOM_FILE_FAULT_INJECTION
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("error");
    QTest::newRow("the Nth fails, disk full") << int(FileFaultMode::Once) << int(InjectedFileError::NoSpace);
    QTest::newRow("from the Nth on, access denied")
        << int(FileFaultMode::FromNthOn) << int(InjectedFileError::AccessDenied);
#endif
}

void ApplyFaultLoopTest::everyFailingOperationLeavesTheOldRelease()
{
#ifdef LOOM_FILE_FAULT_INJECTION
    QFETCH(int, mode);
    QFETCH(int, error);
    const FileFaultMode faultMode = FileFaultMode(mode);

    int failedRuns = 0;
    int restoreFailures = 0;
    QSet<QString> pointsHit;
    for (qint64 n = 1;; ++n) {
        QVERIFY2(n < 2000, "the apply phase never got through");
        setUpRelease1();
        const QStringList before = installationListing(m_box.install());
        const RegistryStateSnapshot snapshot = registryState();
        ApplyPhaseInput input = release2Input();
        input.snapshot = snapshot;
        QString message;
        QVERIFY2(markUpdating(kApp, &message), qPrintable(message));

        armFileFault(n, faultMode, InjectedFileError(error));
        bool updated = false;
        const bool ok = runApplyPhase(input, &updated, &message);
        disarmFileFault();
        const QStringList faults = injectedFileFaults();
        const QString context = QStringLiteral("N=%1 faults=%2 message=%3").arg(n).arg(faults.join(QStringLiteral(", ")), message);
        for (const QString &fault : faults)
            pointsHit.insert(fault.section(QLatin1Char(' '), 0, 0) + QLatin1Char(' ')
                             + QDir(m_box.install()).relativeFilePath(fault.section(QLatin1Char(' '), 1)));
        const RegistryStateSnapshot after = registryState();
        const QStringList rollbackFolders = QDir(m_box.install()).entryList(
            {QStringLiteral(".incremental_update_rollback_*")}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);

        if (ok) {
            // A fault the phase could get past (a leftover it only warns about).
            QCOMPARE(after.updateState, QStringLiteral("Complete"));
            QCOMPARE(after.installedVersion, QStringLiteral("2.0.0"));
            QVERIFY2(readFile(installed(QStringLiteral("lib/core.dll"))) == "release 2 core", qPrintable(context));
            QVERIFY2(!QFileInfo::exists(installed(QStringLiteral("lib/obsolete.dll"))), qPrintable(context));
            QVERIFY2(QFileInfo(installed(QStringLiteral("data/cache"))).isDir(), qPrintable(context));
            if (faults.isEmpty())
                break; // N is past the last operation
            continue;
        }
        ++failedRuns;
        QVERIFY2(!faults.isEmpty(), qPrintable(context));
        if (installationListing(m_box.install()) == before && describe(after) == describe(snapshot) && rollbackFolders.isEmpty())
            continue; // failed, and everything is as before
        // The restore itself failed: possible only when later operations fail too.
        ++restoreFailures;
        QVERIFY2(faultMode == FileFaultMode::FromNthOn, qPrintable(context));
        QVERIFY2(message.contains(QStringLiteral("；回滚或注册表恢复失败：")), qPrintable(context));
        // "RecoveryRequired", unless the store could not be written at all.
        QVERIFY2(after.updateState == QLatin1String("RecoveryRequired") || after.updateState == QLatin1String("Updating")
                     || after.updateState == QLatin1String("Complete"),
                 qPrintable(context + QStringLiteral(" state: ") + describe(after)));
        if (after.updateState == QLatin1String("RecoveryRequired")) {
            // The files are back, or the rollback folder keeps what is not.
            QVERIFY2(treeOutsideRollbackFolders(m_box.install()) == before || !rollbackFolders.isEmpty(),
                     qPrintable(context));
            continue;
        }
        // Nothing could be recorded: what the next start does with the journal left behind.
        QString recoveryError;
        const InterruptedApplyResult recovery = rollBackInterruptedApply(m_box.install(), kApp, &recoveryError);
        QVERIFY2(recovery != InterruptedApplyResult::Failed, qPrintable(context + QStringLiteral(" ") + recoveryError));
        QVERIFY2(treeOutsideRollbackFolders(m_box.install()) == before, qPrintable(context));
        if (recovery == InterruptedApplyResult::RolledBack)
            QCOMPARE(describe(registryState()), describe(snapshot));
    }
    // Printed past the test's message limit, which the loop's warnings reach.
    std::printf("fault loop (%s): %d injection points, %d failed runs, %d with the restore failing too\n",
                QTest::currentDataTag(), int(pointsHit.size()), failedRuns, restoreFailures);
    QVERIFY(failedRuns > 20);
#endif
}

LOOM_TEST_MAIN(ApplyFaultLoopTest)
#include "tst_applyfaultloop.moc"
