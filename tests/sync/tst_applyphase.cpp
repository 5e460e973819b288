/*
 * Tests runApplyPhase, which installs a staged release over an existing installation, with real
 * files and registry values. A test describes the old installation, the staged files and the plan
 * on an ApplyFixture, records the previous release, sets a fault or a hook where it needs one, and
 * then calls run(). While the phase works, the fixture collects progress, status texts and host
 * calls. The rollback checks rest on a listing of the installation taken before the run and on the
 * registry snapshot taken before the state was marked "Updating".
 */
#include "app/productprofile.h"
#include "platform/fileidentity.h"
#include "platform/fileinuse.h"
#include "platform/registrystore.h"
#include "sync/applyphase.h"
#include "sync/installedstate.h"
#include "tests/support/logcapture.h"
#include "tests/support/registrystatetext.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"
#include "tests/support/testfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <functional>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Start of the names of the folders in the installation root where the phase keeps replaced and
// removed files until the update is settled. The leading dot hides them on Linux, so a search must
// ask for hidden entries.
const QString kRollbackPrefix = QStringLiteral(".incremental_update_rollback_");

// The installation as compared, the staging area left out.
QStringList installationListing(const QString &root)
{
    // The phase deletes the staged files even when it fails, so a listing that held them would
    // differ before and after a run although the installation itself had not changed.
    return treeListing(root, {QStringLiteral(".update/staging")});
}

// As installationListing, with the permission bits of every file and folder.
QStringList treeListingWithModes(const QString &root)
{
    QStringList lines = installationListing(root);
    for (QString &line : lines) {
        // A listing line starts with the relative path and an '='; the part before the first '='
        // is cut out to find the entry on disk again.
        const QString relative = line.section(QLatin1Char('='), 0, 0);
        struct stat info;
        const QByteArray path = QFile::encodeName(root + QLatin1Char('/') + relative);
        // lstat reads the bits of a link itself rather than those of its target. An entry that
        // cannot be read gets 07777, which stands out in a comparison.
        const uint mode = ::lstat(path.constData(), &info) == 0 ? uint(info.st_mode & 07777) : 07777u;
        // Four octal digits padded with zeros: mode 0755 is added as " 0755", an unreadable entry
        // as " 7777".
        line += QStringLiteral(" %1").arg(mode, 4, 8, QLatin1Char('0'));
    }
    return lines;
}

QStringList rollbackFolders(const QString &installDirectory)
{
    // Without QDir::Hidden the dot-named folders would be left out, and the checks for an empty
    // result would pass whatever was there.
    return QDir(installDirectory).entryList({kRollbackPrefix + QLatin1Char('*')},
                                      QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
}

// Records the hooks the apply phase calls; each hook can be replaced to fail
// or to change the world at that moment.
struct HostScript
{
    // Names of the host calls in the order they came. Tests compare the whole list or its end, so
    // a step that runs too early, twice or not at all shows up.
    QStringList calls;
    // An unset hook means that the call succeeds. A hook that fails writes its message to the
    // string and returns false; the tests then look for that message in the phase's error.
    std::function<bool(QString *)> prepare;
    std::function<bool(QString *)> finish;
    std::function<bool(QString *)> undo;
    std::function<bool(QString *)> restore;
    std::function<bool(QString *)> registration;
};

// Answers the phase's calls from a HostScript that belongs to the fixture. The phase gets the host
// through hostFactory and owns it, so the record has to live outside it to be readable after the
// run.
class RecordingHost : public ApplyHost
{
public:
    explicit RecordingHost(HostScript *script)
        : m_script(script)
    {
    }

    bool prepareForCommit(const std::atomic<int> *, QString *errorText) override
    {
        return call(QStringLiteral("prepare"), m_script->prepare, errorText);
    }
    bool finishAfterCommit(QString *errorText) override
    {
        return call(QStringLiteral("finish"), m_script->finish, errorText);
    }
    bool undoSensorBridgeInstall(QString *errorText) override
    {
        return call(QStringLiteral("undo"), m_script->undo, errorText);
    }
    bool restoreServices(QString *errorText) override
    {
        return call(QStringLiteral("restore"), m_script->restore, errorText);
    }
    // Has no hook because it cannot report a failure. "keep" in the record means that the phase
    // let go of the old state: after a success, or after a rollback that could not put the files
    // back.
    void keepChanges() override { m_script->calls.append(QStringLiteral("keep")); }
    bool registerProduct(const QString &, const QString &targetVersion, const QString &declaredVersion,
                         QString *errorText) override
    {
        // Both versions go into the record, since they can differ: a release 7 without a declared
        // version gives "register 7 " with a blank at the end.
        m_script->calls.append(QStringLiteral("register %1 %2").arg(targetVersion, declaredVersion));
        return m_script->registration ? m_script->registration(errorText) : true;
    }

private:
    bool call(const QString &name, const std::function<bool(QString *)> &hook, QString *errorText)
    {
        // The name is recorded before the hook runs, so a call that fails is in the list too, and
        // a hook that changes the world does so after its own entry.
        m_script->calls.append(name);
        return hook ? hook(errorText) : true;
    }

    HostScript *m_script;
};

// An installation of a previous release with a staged next release, as the
// sync driver hands it to the apply phase.
class ApplyFixture
{
public:
    // The initializers build on each other: installDirectory needs m_dir, and stagingFolder needs
    // installDirectory. Members are set up in the order of their declaration, not of this list, so
    // m_dir must stay declared before the public paths.
    ApplyFixture()
        : installDirectory(m_dir.path() + QStringLiteral("/install"))
        , stagingFolder(installDirectory + QStringLiteral("/.update/staging/7"))
        , appName(QStringLiteral("ApplyTest%1").arg(++s_counter))
    {
        manifest.version = QStringLiteral("2.0.0");
        manifest.declaredVersion = QStringLiteral("2.0.0");
        manifest.downloadBaseUrl = QStringLiteral("https://example.invalid/pool/");
        manifest.manifestVersion = 1;
        // The same number as the last part of stagingFolder, so the staged files lie in the folder
        // of the release that the manifest describes.
        manifest.releaseId = 7;
        manifest.preserve = QStringList{QStringLiteral(".update/**")};
        QDir().mkpath(installDirectory);
    }

    ~ApplyFixture()
    {
        // The body of a destructor runs before the members are destroyed, so the immutable marks
        // are gone when m_dir deletes its folder. With a mark left on, that deletion would fail
        // and leave files behind.
        for (const QString &path : qAsConst(m_immutable))
            setImmutable(path, false);
        // Clears the mark whether or not a test set it; denyRegistryWrites(false) also accepts a
        // key that does not exist, so fixtures that never wrote to the registry give no warning.
        if (!denyRegistryWrites(false))
            qWarning("the deny-write mark of the updater key could not be cleared");
    }

    QString installed(const QString &relative) const { return installDirectory + QLatin1Char('/') + relative; }
    QString staged(const QString &relative) const { return stagingFolder + QLatin1Char('/') + relative; }

    // A QVERIFY in a helper returns from the helper alone: the test is marked as failed but goes
    // on with its next statement. The same holds for the other void helpers of this class.
    void installOld(const QString &relative, const QByteArray &content) { QVERIFY(writeFile(installed(relative), content)); }

    // A file of the new release: staged, listed in the manifest and planned for download.
    // recordHead: the first bytes are recorded too, as a whole-file transfer does
    // (a rebuilt patch leaves them out).
    void stageNew(const QString &relative, const QByteArray &content, bool recordHead = true)
    {
        // The file, its recorded digest, the manifest entry and the plan entry are all made from
        // the same content here. A test that wants a damaged file changes it after this call, so
        // that the disk no longer agrees with the records.
        QVERIFY(writeFile(staged(relative), content));
        // As the download phase records it: the digest of the bytes written and the file they went to.
        WrittenFileDigest written;
        written.sha256 = sha256(content);
        // Read after the file was written, because the identity covers its inode and modification
        // time; a later write or replacement then no longer matches it.
        written.identity = fileIdentity(staged(relative));
        if (recordHead) {
            // Content shorter than kHeadBytes is recorded whole. Without headKnown the phase has
            // to read the first bytes from the file to see whether it is a program.
            written.head = content.left(WrittenFileDigest::kHeadBytes);
            written.headKnown = true;
        }
        stagedDigests.insert(relative, written);
        const ManifestFileEntry entry{relative, content.size(), sha256(content)};
        manifest.files.append(entry);
        plan.downloads.append(entry);
        // Keeps the downloads in order of their lower-case paths, whatever order the tests stage
        // them in: "a.bin", "B.bin", "c/d.bin", where a plain comparison would put "B.bin" first.
        // Tests that depend on which file comes first rely on this order.
        std::sort(plan.downloads.begin(), plan.downloads.end(),
                  [](const ManifestFileEntry &a, const ManifestFileEntry &b) {
                      return a.path.toLower() < b.path.toLower();
                  });
        changes = true;
    }
    void planRemove(const QString &relative)
    {
        // Plans the removal without creating the file, so a test that wants something to remove
        // calls installOld() for the same path as well.
        plan.removes.append(relative);
        changes = true;
    }
    void planDirectory(const QString &relative)
    {
        // The folder goes into the plan as work to do and into the manifest as part of the
        // release, so that the installed manifest lists it afterwards.
        plan.createDirectories.append(relative);
        manifest.emptyDirs.append(relative);
        changes = true;
    }

    // The state a completed earlier sync left: installed manifest and registry
    // values, then the snapshot and "Updating" of the sync now running.
    void recordPreviousRelease()
    {
        UpdateManifest previous;
        previous.version = QStringLiteral("1.0.0");
        previous.downloadBaseUrl = manifest.downloadBaseUrl;
        previous.manifestVersion = 1;
        previous.releaseId = 6;
        previous.preserve = QStringList{QStringLiteral(".update/**")};
        const QString manifestPath = installed(QStringLiteral(".update/installed-manifest.json"));
        QString error;
        QByteArray stored;
        // Hands back the exact bytes written in stored. The registry values are made from them,
        // because they hold the size and digest of this manifest file and must match it.
        QVERIFY2(commitInstalledManifest(manifestPath, buildInstalledManifest(appName, previous), &error, &stored),
                 qPrintable(error));
        QVERIFY2(commitRegistryState(appName, installDirectory, previous, stored, &error), qPrintable(error));
        // The snapshot has to be taken between the commit and markUpdating(). It then says
        // "Complete", and a rollback that merely left the key alone would still show "Updating"
        // and fail the comparison.
        snapshot = readRegistryState(appName);
        QCOMPARE(snapshot.updateState, QStringLiteral("Complete"));
        QVERIFY2(markUpdating(appName, &error), qPrintable(error));
    }

    // The standard next release: one file replaced, one added in a new
    // folder, one removed, one empty folder created, one left alone.
    void standardRelease()
    {
        // Two downloads, one removal, one folder and the one further step that the phase counts
        // make five steps, so progress moves by 25 / 5 = 5 percent at a time: 70, 75, 80 and so on
        // up to 95.
        installOld(QStringLiteral("app.exe"), "old app build");
        installOld(QStringLiteral("old.dll"), "obsolete library");
        installOld(QStringLiteral("docs/readme.txt"), "read me");
        stageNew(QStringLiteral("app.exe"), "new app build, longer");
        stageNew(QStringLiteral("plugins/new.dll"), "fresh plugin");
        planRemove(QStringLiteral("old.dll"));
        planDirectory(QStringLiteral("cache/empty"));
        recordPreviousRelease();
    }

    bool makeImmutable(const QString &path)
    {
        // A path is remembered only once its mark is set, so the destructor clears exactly the
        // marks that this fixture made.
        if (!setImmutable(path, true))
            return false;
        m_immutable.append(path);
        return true;
    }

    // The mark is the fault; a mark that cannot be set would make a test pass for the wrong reason.
    bool denyRegistryWrites(bool denied)
    {
        const int result =
            RegistryStore().setWriteDenied(RegistryRoot::LocalMachine, updaterRegistrySubKey(appName), denied);
        // Clearing the mark of a key that does not exist counts as done. Setting it on a missing
        // key counts as a failure, since nothing would then be denied.
        return result == RegistryError::Success || (!denied && result == RegistryError::FileNotFound);
    }

    ApplyPhaseInput input()
    {
        // Manifest, plan, digests, snapshot and timings are copied at this moment, so tests must
        // finish changing them before run(). The callbacks, the cancel flag and the host script
        // are reached through the fixture, so hooks can still act on them during the run.
        ApplyPhaseInput in;
        in.installDirectory = installDirectory;
        in.appName = appName;
        in.manifest = manifest;
        in.plan = plan;
        in.snapshot = snapshot;
        in.changes = changes;
        in.stagingFolder = stagingFolder;
        in.stagedDigests = stagedDigests;
        in.cancelFlag = &cancel;
        in.statusCallback = [this](const QString &text) {
            // The text is recorded before the test's own callback gets it, so a callback that
            // cancels or ends a process leaves its trigger in the list.
            statuses.append(text);
            if (onStatus)
                onStatus(text);
        };
        in.progressCallback = [this](int percent) {
            progress.append(percent);
            if (onProgress)
                onProgress(percent);
        };
        // The phase may create the host whenever it likes; each one writes to the same script in
        // this fixture, which has to outlive the run.
        in.hostFactory = [this](const QString &) { return std::make_unique<RecordingHost>(&host); };
        in.timings = timings;
        return in;
    }

    bool run()
    {
        updated = true; // the phase must say so itself
        return runApplyPhase(input(), &updated, &error, &kind);
    }

    bool isValid() const { return m_dir.isValid(); }

private:
    // Declared ahead of the public paths because they are built from its path. The folder and
    // everything in it go away with the fixture.
    QTemporaryDir m_dir;
    QStringList m_immutable;
    // Numbers the fixtures of one test program, which gives each its own appName and so its own
    // registry key; values from one test are not read by the next.
    static int s_counter;

public:
    const QString installDirectory;
    const QString stagingFolder;
    const QString appName;
    UpdateManifest manifest;
    SyncPlan plan;
    StagedFileDigests stagedDigests;
    // The registry state that a rollback must return to; default-constructed until
    // recordPreviousRelease() fills it.
    RegistryStateSnapshot snapshot;
    // Tells the phase whether the plan holds any work. The stage and plan helpers set it; a test
    // that adds to the plan directly has to rely on one of them having run.
    bool changes = false;
    std::atomic<int> cancel{0};
    ApplyPhaseTimings timings;
    HostScript host;
    QStringList statuses;
    QVector<int> progress;
    std::function<void(int)> onProgress;
    std::function<void(const QString &)> onStatus;
    bool updated = true;
    QString error;
    ErrorKind kind = ErrorKind::None;
};

int ApplyFixture::s_counter = 0;

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot with a partner ending in
// _data runs once for each row that the partner adds, with init() and cleanup() around each of
// these runs.
class ApplyPhaseTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void nothingToChangeStillCommitsState();
    void successInstallsReleaseAndReportsProgress_data();
    void successInstallsReleaseAndReportsProgress();
    void installedProgramsCanBeStarted_data();
    void installedProgramsCanBeStarted();
    void failureRollsBackEverything_data();
    void failureRollsBackEverything();
    void firstDamagedFileInPlanOrderDecides();
    void recordedDigestStandsInOnlyForTheSameFile_data();
    void recordedDigestStandsInOnlyForTheSameFile();
    void flushesOnlyWhatTheSyncWrote_data();
    void flushesOnlyWhatTheSyncWrote();
    void earlyFailureChangesNothing_data();
    void earlyFailureChangesNothing();
    void uncreatableRollbackFolderChangesNothing();
    void lockedTargetDelaysOrStopsThePhase_data();
    void lockedTargetDelaysOrStopsThePhase();
    void incompleteRollbackRequiresRecovery_data();
    void incompleteRollbackRequiresRecovery();
    void failedRegistryRestoreIsReported_data();
    void failedRegistryRestoreIsReported();
    void rollbackRestoresTheFolderExactly_data();
    void rollbackRestoresTheFolderExactly();
    void sharedFolderIsRecorded_data();
    void sharedFolderIsRecorded();
    void linksInStagingNeverLeadTheCleanUpOutside_data();
    void linksInStagingNeverLeadTheCleanUpOutside();

private:
    TestFunctionHome m_home;
};

void ApplyPhaseTest::init()
{
    // A failure here makes Qt Test skip the test function itself, so no test runs without its own
    // home.
    QVERIFY(m_home.start());
}

void ApplyPhaseTest::cleanup()
{
    m_home.stop();
}

void ApplyPhaseTest::nothingToChangeStillCommitsState()
{
    ApplyFixture f;
    QVERIFY(f.isValid());
    // A release without a declared version: the release id stands in as its
    // version, while the registration still gets the (empty) declared one.
    f.manifest.version = QStringLiteral("7");
    f.manifest.declaredVersion.clear();
    f.installOld(QStringLiteral("app.exe"), "same build");
    // The entry matches the file on disk, 10 bytes of "same build", but nothing is added to the
    // plan and changes stays false. The phase therefore has no file work and is left with the
    // state and the registration.
    f.manifest.files.append({QStringLiteral("app.exe"), 10, sha256("same build")});
    f.recordPreviousRelease();
    // A rollback folder from an earlier run and an empty staging folder are planted so that the
    // checks at the end prove that the phase clears them away, even when it has nothing to
    // install.
    const QString stale = f.installed(kRollbackPrefix + QStringLiteral("0123abcd"));
    QVERIFY(writeFile(stale + QStringLiteral("/entry_0000"), "left by a crashed run"));
    QVERIFY(QDir().mkpath(f.stagingFolder));

    QVERIFY2(f.run(), qPrintable(f.error));

    // run() set this to true beforehand, so false must come from the phase.
    QCOMPARE(f.updated, false);
    // No "prepare" and no "finish": with no file to change, the host has no programs to stop and
    // nothing to complete. The version in the first entry is followed by a blank and the empty
    // declared version.
    QCOMPARE(f.host.calls, (QStringList{QStringLiteral("register 7 "), QStringLiteral("keep")}));
    const QByteArray stored = readFile(f.installed(QStringLiteral(".update/installed-manifest.json")));
    QCOMPARE(stored, buildInstalledManifest(f.appName, f.manifest));
    const RegistryStateSnapshot state = readRegistryState(f.appName);
    QCOMPARE(state.updateState, QStringLiteral("Complete"));
    QCOMPARE(state.installedVersion, QStringLiteral("7"));
    QCOMPARE(state.releaseId, quint64(7));
    // Size and digest in the registry have to describe the manifest file on disk, since the two
    // together are the record of what is installed.
    QCOMPARE(state.manifestFileSize, qint64(stored.size()));
    QCOMPARE(state.manifestSha256, QString::fromLatin1(sha256(stored).toHex()));
    // An empty plan still counts one step, which takes progress from 70 to 95 at once; 100 follows
    // at the end.
    QCOMPARE(f.progress, (QVector<int>{70, 95, 100}));
    QCOMPARE(readFile(f.installed(QStringLiteral("app.exe"))), QByteArray("same build"));
    QVERIFY(!QFileInfo::exists(f.stagingFolder));
    QVERIFY(rollbackFolders(f.installDirectory).isEmpty());
}

void ApplyPhaseTest::successInstallsReleaseAndReportsProgress_data()
{
    QTest::addColumn<QStringList>("downloads");
    QTest::addColumn<QStringList>("removes");
    QTest::addColumn<QStringList>("directories");
    QTest::addColumn<QVector<int>>("expectedProgress");

    // Four steps: 25/4 per step gives 6.25, 12.5, 18.75 — the half goes up to 83.
    QTest::newRow("four steps, a half rounded up")
        << QStringList{QStringLiteral("a.bin"), QStringLiteral("sub/b.bin")} << QStringList{QStringLiteral("old.bin")}
        << QStringList() << QVector<int>{70, 76, 83, 89, 95, 100};
    // The preserved log is listed (four steps in all) but never counted, so 95 is never reached.
    QTest::newRow("preserved removal counts no step")
        << QStringList{QStringLiteral("a.bin")}
        << QStringList{QStringLiteral("old.bin"), QStringLiteral("logs/today.log")} << QStringList()
        << QVector<int>{70, 76, 83, 89, 100};
    // Three downloads, one removal, two folders and one further step make seven. One step is 25 /
    // 7 = 3.57 percent, which gives 73.57, 77.14 and 80.71, rounded to 74, 77 and 81. "B.bin" also
    // checks that upper case has no effect, and "x/y/z" needs its parent folders made.
    QTest::newRow("seven steps")
        << QStringList{QStringLiteral("a.bin"), QStringLiteral("B.bin"), QStringLiteral("c/d.bin")}
        << QStringList{QStringLiteral("old.bin")} << QStringList{QStringLiteral("empty"), QStringLiteral("x/y/z")}
        << QVector<int>{70, 74, 77, 81, 84, 88, 91, 95, 100};
}

void ApplyPhaseTest::successInstallsReleaseAndReportsProgress()
{
    QFETCH(QStringList, downloads);
    QFETCH(QStringList, removes);
    QFETCH(QStringList, directories);
    QFETCH(QVector<int>, expectedProgress);

    ApplyFixture f;
    QVERIFY(f.isValid());
    f.manifest.preserve.append(QStringLiteral("logs/**"));
    for (const QString &path : downloads) {
        // An older file at the same path makes each download a replacement, so the content checked
        // at the end can only be that of the staged file.
        f.installOld(path, "previous " + path.toUtf8());
        f.stageNew(path, "release two of " + path.toUtf8());
    }
    for (const QString &path : removes) {
        f.installOld(path, "obsolete " + path.toUtf8());
        f.planRemove(path);
    }
    for (const QString &path : directories)
        f.planDirectory(path);
    f.recordPreviousRelease();

    QVERIFY2(f.run(), qPrintable(f.error));

    QCOMPARE(f.progress, expectedProgress);
    // The full list is compared, so this also shows that the phase neither waited for locked files
    // nor started a rollback.
    QCOMPARE(f.statuses, (QStringList{QStringLiteral("当前状态: 正在安装更新文件"),
                                      QStringLiteral("当前状态: 正在保存更新状态"),
                                      QStringLiteral("当前状态: 正在注册 %1 软件信息")
                                          .arg(ProductProfile::productDisplayName())}));
    QCOMPARE(f.updated, true);
    // The registration comes after "finish", and "keep" comes last, once no step is left that
    // could fail and need the old state.
    QCOMPARE(f.host.calls, (QStringList{QStringLiteral("prepare"), QStringLiteral("finish"),
                                        QStringLiteral("register 2.0.0 2.0.0"), QStringLiteral("keep")}));
    for (const QString &path : downloads)
        QCOMPARE(readFile(f.installed(path)), "release two of " + path.toUtf8());
    // A removal below logs/ meets the preserve pattern added above, so "logs/today.log" must still
    // be there while "old.bin" must be gone.
    for (const QString &path : removes)
        QCOMPARE(QFileInfo::exists(f.installed(path)), path.startsWith(QLatin1String("logs/")));
    for (const QString &path : directories)
        QVERIFY2(QFileInfo(f.installed(path)).isDir(), qPrintable(path));
    const QByteArray stored = readFile(f.installed(QStringLiteral(".update/installed-manifest.json")));
    QCOMPARE(stored, buildInstalledManifest(f.appName, f.manifest));
    const RegistryStateSnapshot state = readRegistryState(f.appName);
    QCOMPARE(state.updateState, QStringLiteral("Complete"));
    QCOMPARE(state.manifestSha256, QString::fromLatin1(sha256(stored).toHex()));
    QVERIFY(!QFileInfo::exists(f.stagingFolder));
    QVERIFY(rollbackFolders(f.installDirectory).isEmpty());
}

namespace {
// Moves the file's modification time a second on, as a later write would.
bool laterModificationTime(const QString &path)
{
    QFile file(path);
    const QDateTime modified = QFileInfo(path).fileTime(QFileDevice::FileModificationTime);
    // The file is opened for writing because the time is set through the open handle. Adding a
    // second to the old time makes sure it differs, even if the file was written a moment ago.
    return file.open(QIODevice::ReadWrite) && file.setFileTime(modified.addSecs(1), QFileDevice::FileModificationTime);
}
} // namespace

// Where the phase can learn a file's first bytes from: the record made when it was staged, the
// file itself, or a record that must be ignored because the file changed afterwards.
enum class RecordedHead { Recorded, NotRecorded, Outdated };
Q_DECLARE_METATYPE(RecordedHead)

void ApplyPhaseTest::installedProgramsCanBeStarted_data()
{
    QTest::addColumn<RecordedHead>("head");
    QTest::newRow("first bytes recorded by the transfer") << RecordedHead::Recorded;
    QTest::newRow("first bytes read from the file") << RecordedHead::NotRecorded;
    // Recorded bytes that claim "no program" no longer count once the file changed.
    QTest::newRow("recorded first bytes outdated") << RecordedHead::Outdated;
}

void ApplyPhaseTest::installedProgramsCanBeStarted()
{
    QFETCH(RecordedHead, head);
    ApplyFixture f;
    QVERIFY(f.isValid());
    // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
    // and the E of ELF is one. The length 7 covers the four bytes of the mark and the three after
    // it.
    const QByteArray elf = QByteArray("\x7f" "ELF\x02\x01\x01", 7) + QByteArray(100, '\0');
    const QByteArray script("#!/bin/sh\necho started > \"$1\"\n");
    const bool recordHead = head != RecordedHead::NotRecorded;
    f.stageNew(QStringLiteral("bin/loom"), elf, recordHead);
    // The script's name ends in .exe and the ELF file's name has no ending at all, so the execute
    // bits can only follow from the content.
    f.stageNew(QStringLiteral("Tandrel Loom.exe"), script, recordHead);
    f.stageNew(QStringLiteral("data/table.bin"), "plain data", recordHead);
    // One byte, shorter than the "#!" that starts a script: a check of the first two bytes has to
    // cope with this length and must not take the file for a program.
    f.stageNew(QStringLiteral("data/short"), "#", recordHead);
    if (head == RecordedHead::Outdated) {
        // keys() returns a list of its own, so changing the map's values inside the loop does not
        // disturb the iteration.
        for (const QString &relative : f.stagedDigests.keys()) {
            f.stagedDigests[relative].head = "data";
            QVERIFY(laterModificationTime(f.staged(relative)));
        }
    }
    f.recordPreviousRelease();
    // umask can be read only by setting it, so a value is set and the old one is put back straight
    // away.
    const mode_t mask = ::umask(022);
    ::umask(mask);

    QVERIFY2(f.run(), qPrintable(f.error));

    const auto executeBits = [&](const QString &relative) {
        struct stat info;
        // A file that is not there gives 07777, which equals neither of the expected values, so a
        // missing file fails the comparison instead of passing as not executable.
        if (::stat(QFile::encodeName(f.installed(relative)).constData(), &info) != 0)
            return 07777u;
        return uint(info.st_mode & 0111);
    };
    // Installed programs get the execute bits that the umask leaves: 0111 with a mask of 022, but
    // 0110 with 027 and 0100 with 077.
    const uint allowed = 0111u & ~uint(mask);
    QCOMPARE(executeBits(QStringLiteral("bin/loom")), allowed);
    QCOMPARE(executeBits(QStringLiteral("Tandrel Loom.exe")), allowed);
    QCOMPARE(executeBits(QStringLiteral("data/table.bin")), 0u);
    QCOMPARE(executeBits(QStringLiteral("data/short")), 0u);
    QCOMPARE(readFile(f.installed(QStringLiteral("bin/loom"))), elf);

    // The script really starts.
    const QString marker = f.installed(QStringLiteral("ran.txt"));
    // Starting the file is the full proof: the kernel must accept both its mode and its content.
    // The script writes its line to the path it gets as its argument, which the next check reads.
    QCOMPARE(QProcess::execute(f.installed(QStringLiteral("Tandrel Loom.exe")), {marker}), 0);
    QCOMPARE(readFile(marker), QByteArray("started\n"));
}

namespace {
// Puts another file with content in path's place, with path's size and exact modification time.
bool replaceKeepingSizeAndTime(const QString &path, const QByteArray &content)
{
    const QString other = path + QStringLiteral(".other");
    struct stat original = {};
    // Refuses content of another size, since the replacement would then be found by its size and
    // the test would no longer show what it is meant to.
    if (::lstat(QFile::encodeName(path).constData(), &original) != 0 || original.st_size != content.size()
        || !writeFile(other, content))
        return false;
    // Copies the times with their nanoseconds; a time cut to whole seconds would already tell the
    // two files apart.
    const struct timespec times[2] = {original.st_atim, original.st_mtim};
    // The time is set before the rename, which leaves it as it is. Both files exist until then, so
    // they have different inodes, and path ends up with the new one.
    return ::utimensat(AT_FDCWD, QFile::encodeName(other).constData(), times, 0) == 0
        && std::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0;
}

// What goes wrong in failureRollsBackEverything. The first five harm the staged plugin after its
// digest was taken, the next two put an impossible entry into the plan, and the last four strike
// during the run, through a host hook or the progress callback.
enum class Fault {
    CorruptedAfterVerification,
    ReplacedAfterVerification,
    TruncatedAfterVerification,
    StagedFileMissing,
    StagedFileStuck,
    RemovalOfDirectory,
    DirectoryOverFile,
    BridgeInstallFails,
    CancelAfterFirstStep,
    CancelAfterManifestCommit,
    RegistrationFails,
};
}
// Needed to pass the enum through the columns of a test table. The macro has to stand at global
// scope, which is why the unnamed namespace is closed before it.
Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(InstalledDurability)

void ApplyPhaseTest::failureRollsBackEverything_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("expected"); // {install} stands for the installation folder
    QTest::addColumn<bool>("committed");   // the failure comes after the state commit
    QTest::addColumn<ErrorKind>("kind");

    QTest::newRow("installed copy differs")
        << Fault::CorruptedAfterVerification << QStringLiteral("文件 SHA-256 校验失败：plugins/new.dll") << false << ErrorKind::Verification;
    QTest::newRow("installed copy replaced, same size and time")
        << Fault::ReplacedAfterVerification << QStringLiteral("文件 SHA-256 校验失败：plugins/new.dll") << false << ErrorKind::Verification;
    QTest::newRow("installed copy truncated")
        << Fault::TruncatedAfterVerification
        << QStringLiteral("文件大小校验失败：plugins/new.dll，期望 12 字节，实际 5 字节") << false << ErrorKind::Verification;
    QTest::newRow("staged file missing")
        << Fault::StagedFileMissing << QStringLiteral("无法把暂存文件安装到正式目录：{install}/plugins/new.dll")
        << false << ErrorKind::Storage;
    QTest::newRow("staged file cannot be moved or deleted")
        << Fault::StagedFileStuck << QStringLiteral("无法把暂存文件安装到正式目录：{install}/plugins/new.dll")
        << false << ErrorKind::Storage;
    QTest::newRow("removal names a directory")
        << Fault::RemovalOfDirectory << QStringLiteral("更新清单要求移除目录，已拒绝：{install}/docs") << false << ErrorKind::Storage;
    QTest::newRow("empty folder where a file is")
        << Fault::DirectoryOverFile << QStringLiteral("目录操作目标路径不是目录，已拒绝：{install}/docs/readme.txt")
        << false << ErrorKind::Storage;
    QTest::newRow("sensor bridge install fails")
        << Fault::BridgeInstallFails << QStringLiteral("Service helper failed: SensorBridge.exe") << true << ErrorKind::System;
    QTest::newRow("cancel after the first removal")
        << Fault::CancelAfterFirstStep << QStringLiteral("更新已取消。") << false << ErrorKind::Cancelled;
    QTest::newRow("cancel after the manifest commit")
        << Fault::CancelAfterManifestCommit << QStringLiteral("更新已取消。") << true << ErrorKind::Cancelled;
    QTest::newRow("registration fails")
        << Fault::RegistrationFails << QStringLiteral("Loom executable missing: x") << true << ErrorKind::System;
}

void ApplyPhaseTest::failureRollsBackEverything()
{
    QFETCH(Fault, fault);
    QFETCH(QString, expected);
    QFETCH(bool, committed);
    QFETCH(ErrorKind, kind);

    ApplyFixture f;
    QVERIFY(f.isValid());
    f.standardRelease();
    const QString plugin = f.staged(QStringLiteral("plugins/new.dll"));
    QStringList stateAtFailure; // the registry as the failing step saw it
    // Called from inside a host hook, so it catches the registry at a moment when the phase has
    // not yet begun to roll back.
    auto recordState = [&]() { stateAtFailure << describe(readRegistryState(f.appName)); };

    switch (fault) {
    case Fault::CorruptedAfterVerification:
        // Rewritten in place with the same size; a later write has a later time,
        // which the same clock tick might not show, so it is set.
        QVERIFY(writeFile(plugin, "fresh plugiN"));
        QVERIFY(laterModificationTime(plugin));
        break;
    case Fault::ReplacedAfterVerification:
        // Only the inode tells this one apart from the file the digest was taken of.
        QVERIFY(replaceKeepingSizeAndTime(plugin, "fresh plugiN"));
        // Guards the test itself: with an equal inode the replacement could not be told from the
        // original, and the row would check nothing.
        QCOMPARE(fileIdentity(plugin).inode == f.stagedDigests.value(QStringLiteral("plugins/new.dll")).identity.inode,
                 false);
        break;
    case Fault::TruncatedAfterVerification:
        // 5 bytes in place of the 12 that the manifest lists, the two numbers in the expected
        // message.
        QVERIFY(writeFile(plugin, "fresh"));
        break;
    case Fault::StagedFileMissing:
        QVERIFY(QFile::remove(plugin));
        break;
    case Fault::StagedFileStuck:
        if (!immutableFilesSupported())
            QSKIP("chattr +i is not supported here, so a staged file cannot be pinned");
        // An immutable file can be neither renamed nor deleted, so moving it into place fails, and
        // so does clearing it away afterwards.
        QVERIFY(f.makeImmutable(plugin));
        break;
    case Fault::RemovalOfDirectory:
        // "docs" is an installed folder with readme.txt in it. Were it removed like a file, or
        // with all its content, the listing after the run would show it.
        f.plan.removes.append(QStringLiteral("docs"));
        break;
    case Fault::DirectoryOverFile:
        f.plan.createDirectories.append(QStringLiteral("docs/readme.txt"));
        break;
    case Fault::BridgeInstallFails:
        f.host.finish = [&](QString *e) {
            recordState();
            *e = QStringLiteral("Service helper failed: SensorBridge.exe");
            return false;
        };
        break;
    case Fault::CancelAfterFirstStep:
        // 70 is reported before any step, so the first higher value means that one step, the
        // removal of old.dll, is done. The flag set here has to be noticed before the next one.
        f.onProgress = [&](int percent) {
            if (percent > 70)
                f.cancel = 1;
        };
        break;
    case Fault::CancelAfterManifestCommit:
        // The hook itself succeeds and only sets the flag, so the phase must look at the flag
        // again after the commit rather than finish because so much is already done.
        f.host.finish = [&](QString *) {
            recordState();
            f.cancel = 1;
            return true;
        };
        break;
    case Fault::RegistrationFails:
        f.host.registration = [&](QString *e) {
            recordState();
            *e = QStringLiteral("Loom executable missing: x");
            return false;
        };
        break;
    }
    // The faults set up so far touch the staged files, the plan or the hooks, none of which this
    // listing covers, so it shows the installation as it was before the update.
    const QStringList before = installationListing(f.installDirectory);

    QVERIFY(!f.run());

    // The cause comes first and a note that the update was rolled back follows. That note stands
    // for a complete rollback; one that fails has a different text, tested in
    // incompleteRollbackRequiresRecovery.
    QCOMPARE(f.error, expected.replace(QStringLiteral("{install}"), f.installDirectory)
                          + QStringLiteral("；已回滚本次更新。"));
    QCOMPARE(f.kind, kind);
    QCOMPARE(f.updated, false);
    QCOMPARE(installationListing(f.installDirectory), before);
    // Compared with the snapshot and not with the state just before the run, which was "Updating":
    // the rollback has to bring back "Complete" with the values of release 6.
    QCOMPARE(describe(readRegistryState(f.appName)), describe(f.snapshot));
    if (committed) {
        // The failure came after the new state was recorded, and still nothing of it stays.
        QCOMPARE(stateAtFailure.size(), 1);
        QVERIFY2(stateAtFailure.first().contains(QLatin1String("version=2.0.0")), qPrintable(stateAtFailure.first()));
    }
    if (fault == Fault::CancelAfterFirstStep) // stopped at the next step, not at the end
        QCOMPARE(f.progress, (QVector<int>{70, 75}));
    QCOMPARE(f.statuses.last(), QStringLiteral("当前状态: 更新失败，正在回滚"));
    // Both calls are expected in every row, also where the run failed before "finish" was reached,
    // so undoing a sensor bridge that was not installed must be accepted by a host. Services come
    // back after the undo.
    QCOMPARE(f.host.calls.mid(f.host.calls.size() - 2), (QStringList{QStringLiteral("undo"), QStringLiteral("restore")}));
    QVERIFY(!f.host.calls.contains(QStringLiteral("keep")));
    QVERIFY(rollbackFolders(f.installDirectory).isEmpty());
    // The pinned file cannot be deleted, so in that one case its folder stays until the fixture
    // lifts the mark.
    if (fault != Fault::StagedFileStuck)
        QVERIFY(!QFileInfo::exists(f.stagingFolder));
}

void ApplyPhaseTest::firstDamagedFileInPlanOrderDecides()
{
    // Installed files are checked several at once. A large damaged file early
    // in the plan takes longest to check, yet it, not a small damaged one
    // after it, decides the failure, and no step after it counts.
    ApplyFixture f;
    QVERIFY(f.isValid());
    const QByteArray large(48 * 1024 * 1024, 'L');
    f.stageNew(QStringLiteral("a.bin"), "first");
    f.stageNew(QStringLiteral("b-large.bin"), large);
    // The six small files come after the large one in the plan. c3.bin replaces an installed file,
    // which must come back, and c4.bin is the second damaged one.
    for (int i = 0; i < 6; ++i)
        f.stageNew(QStringLiteral("c%1.bin").arg(i), "small " + QByteArray::number(i));
    f.installOld(QStringLiteral("c3.bin"), "installed before");
    f.recordPreviousRelease();
    QByteArray damaged = large;
    // Changing the last byte keeps the size, so only reading all 48 MiB shows the damage. That
    // makes this check finish well after the one of c4.bin.
    damaged[damaged.size() - 1] = 'X';
    QVERIFY(writeFile(f.staged(QStringLiteral("b-large.bin")), damaged));
    QVERIFY(writeFile(f.staged(QStringLiteral("c4.bin")), "small 9"));
    const QStringList before = installationListing(f.installDirectory);

    QVERIFY(!f.run());

    QCOMPARE(f.error, QStringLiteral("文件 SHA-256 校验失败：b-large.bin；已回滚本次更新。"));
    // Eight downloads and one further step make nine, so a.bin brings 70 + 25 / 9 = 72.78, rounded
    // to 73. The damaged second file adds nothing, nor do the small files that may have passed
    // their check earlier.
    QCOMPARE(f.progress, (QVector<int>{70, 73}));
    QCOMPARE(installationListing(f.installDirectory), before);
    QCOMPARE(readFile(f.installed(QStringLiteral("c3.bin"))), QByteArray("installed before"));
    QCOMPARE(describe(readRegistryState(f.appName)), describe(f.snapshot));
}

void ApplyPhaseTest::recordedDigestStandsInOnlyForTheSameFile_data()
{
    QTest::addColumn<bool>("touched"); // the installed file's time moves on after the digest was taken
    QTest::addColumn<QString>("expected"); // empty: the phase succeeds

    // The recorded digest is wrong on purpose: only a check that used it can fail.
    QTest::newRow("same file: the recorded digest decides")
        << false << QStringLiteral("文件 SHA-256 校验失败：plugins/new.dll；已回滚本次更新。");
    QTest::newRow("changed since: the file is read again") << true << QString();
}

void ApplyPhaseTest::recordedDigestStandsInOnlyForTheSameFile()
{
    QFETCH(bool, touched);
    QFETCH(QString, expected);

    ApplyFixture f;
    QVERIFY(f.isValid());
    f.standardRelease();
    const QString plugin = QStringLiteral("plugins/new.dll");
    // The staged file stays intact and the manifest has its true digest; only the record made at
    // staging is wrong. The outcome thus tells which of the two the phase compared with the
    // manifest.
    f.stagedDigests[plugin].sha256 = sha256("not what was written");
    if (touched)
        QVERIFY(laterModificationTime(f.staged(plugin)));

    // Untouched, the file still matches its recorded identity, the wrong digest is taken and the
    // phase fails. With a later time the identity no longer matches, the file is read, and its
    // true digest passes.
    QCOMPARE(f.run(), expected.isEmpty());

    QCOMPARE(f.error, expected.isEmpty() ? QString() : expected);
    // Both branches amount to "Complete", as the snapshot was checked to say so: once for the new
    // release, once for the old one put back.
    QCOMPARE(readRegistryState(f.appName).updateState,
             expected.isEmpty() ? QStringLiteral("Complete") : f.snapshot.updateState);
}

void ApplyPhaseTest::flushesOnlyWhatTheSyncWrote_data()
{
    QTest::addColumn<bool>("release");            // the standard release, else nothing to change
    QTest::addColumn<InstalledDurability>("durability");
    QTest::addColumn<int>("maxFilesOneByOne");
    QTest::addColumn<QString>("flushed");          // the end of the log line about the flush

    // Two files installed; the folders that gained or lost entries: the
    // installation (app.exe, old.dll, new folders), plugins and cache.
    QTest::newRow("release, each file") << true << InstalledDurability::EachFile << 0
                                        << QStringLiteral("files=2 folders=3 method=each-file");
    // A fixed choice takes no notice of the limit: two files are far below 500 and are still
    // flushed through the file system, just as the row before flushes each file with a limit of 0.
    QTest::newRow("release, whole file system") << true << InstalledDurability::WholeFileSystem << 500
                                                << QStringLiteral("files=2 folders=3 method=file-system");
    // The limit itself still counts as few: two files with a limit of 2 are flushed one by one,
    // and with a limit of 1, in the next row, through the file system.
    QTest::newRow("release, few files: each") << true << InstalledDurability::ByFileCount << 2
                                              << QStringLiteral("files=2 folders=3 method=each-file");
    QTest::newRow("release, many files: whole") << true << InstalledDurability::ByFileCount << 1
                                                << QStringLiteral("files=2 folders=3 method=file-system");
    // No files against a limit of 0 stays with the single-file method, so a run without changes
    // does not flush a whole file system for nothing.
    QTest::newRow("nothing to change") << false << InstalledDurability::ByFileCount << 0
                                       << QStringLiteral("files=0 folders=0 method=each-file");
}

void ApplyPhaseTest::flushesOnlyWhatTheSyncWrote()
{
    QFETCH(bool, release);
    QFETCH(InstalledDurability, durability);
    QFETCH(int, maxFilesOneByOne);
    QFETCH(QString, flushed);

    ApplyFixture f;
    QVERIFY(f.isValid());
    if (release)
        f.standardRelease();
    else
        f.recordPreviousRelease();
    f.timings.durability = durability;
    f.timings.maxFilesFlushedOneByOne = maxFilesOneByOne;
    // Has to exist before run(), as the line to be checked is logged during it.
    LogCapture log;

    QVERIFY2(f.run(), qPrintable(f.error));

    const QString line = log.first(QStringLiteral("[文件更新] 安装的文件已写入磁盘"));
    // Only the end of the line is compared, which leaves room for other values between the message
    // and the counts.
    QVERIFY2(line.endsWith(flushed), qPrintable(line));
    QCOMPARE(readRegistryState(f.appName).updateState, QStringLiteral("Complete"));
    if (release)
        QCOMPARE(readFile(f.installed(QStringLiteral("plugins/new.dll"))), QByteArray("fresh plugin"));
}

void ApplyPhaseTest::earlyFailureChangesNothing_data()
{
    QTest::addColumn<QString>("prepareError"); // empty: preparation succeeds
    QTest::addColumn<QString>("restoreError"); // empty: the services come back
    QTest::addColumn<bool>("cancelInPreparation");
    QTest::addColumn<QString>("extraRemove");
    QTest::addColumn<QString>("expected");

    QTest::newRow("host preparation fails")
        << QStringLiteral("Cannot stop update process: /x/Tandrel Loom.exe") << QString() << false << QString()
        << QStringLiteral("Cannot stop update process: /x/Tandrel Loom.exe");
    // The second message is added after "; ", so the user learns of both failures and the first
    // cause stays in front.
    QTest::newRow("preparation and service restore fail")
        << QStringLiteral("Update cancelled.") << QStringLiteral("Service recovery failed: AuraHost") << false
        << QString() << QStringLiteral("Update cancelled.; Service recovery failed: AuraHost");
    QTest::newRow("cancel before the wait for locked files")
        << QString() << QString() << true << QString() << QStringLiteral("更新已取消。");
    // This row needs no failing hook: the path check itself stops the phase. It comes after the
    // preparation, as the host calls compared below are the same as in the other rows.
    QTest::newRow("planned path leaves the installation")
        << QString() << QString() << false << QStringLiteral("../outside.txt")
        << QStringLiteral("文件清单包含非法相对路径：../outside.txt");
}

void ApplyPhaseTest::earlyFailureChangesNothing()
{
    QFETCH(QString, prepareError);
    QFETCH(QString, restoreError);
    QFETCH(bool, cancelInPreparation);
    QFETCH(QString, extraRemove);
    QFETCH(QString, expected);

    ApplyFixture f;
    QVERIFY(f.isValid());
    f.standardRelease();
    if (!extraRemove.isEmpty())
        f.plan.removes.append(extraRemove);
    f.host.prepare = [&](QString *e) {
        // The flag is set while the preparation reports success, so the phase has to check it on
        // its own before it goes on.
        if (cancelInPreparation)
            f.cancel = 1;
        if (prepareError.isEmpty())
            return true;
        *e = prepareError;
        return false;
    };
    f.host.restore = [&](QString *e) {
        if (restoreError.isEmpty())
            return true;
        *e = restoreError;
        return false;
    };
    const QStringList before = installationListing(f.installDirectory);

    QVERIFY(!f.run());

    QCOMPARE(f.error, expected);
    QCOMPARE(f.updated, false);
    QCOMPARE(installationListing(f.installDirectory), before);
    QCOMPARE(describe(readRegistryState(f.appName)), describe(f.snapshot));
    // Services stopped by the preparation must be started again even if the preparation itself
    // failed. "undo" is missing because nothing was installed yet.
    QCOMPARE(f.host.calls, (QStringList{QStringLiteral("prepare"), QStringLiteral("restore")}));
    QVERIFY(!QFileInfo::exists(f.stagingFolder));
    // Without this text the phase has stopped before the point where changes begin, rather than
    // made changes and taken them back.
    QVERIFY(!f.statuses.contains(QStringLiteral("当前状态: 更新失败，正在回滚")));
}

void ApplyPhaseTest::uncreatableRollbackFolderChangesNothing()
{
    if (!immutableFilesSupported())
        QSKIP("chattr +i is not supported here, so the installation folder cannot be pinned");
    ApplyFixture f;
    QVERIFY(f.isValid());
    f.standardRelease();
    const QStringList before = installationListing(f.installDirectory);
    // The mark holds for the entries of this one folder. Folders further down can still change, so
    // the staging folder below .update can be deleted although the rollback folder cannot be
    // created.
    QVERIFY(f.makeImmutable(f.installDirectory)); // nothing can be created directly inside it

    QVERIFY(!f.run());

    // The folder's name goes on after the prefix with a part that the test cannot know, so only
    // the start of the message is compared.
    QVERIFY2(f.error.startsWith(QStringLiteral("无法创建回滚目录：%1/%2").arg(f.installDirectory, kRollbackPrefix)),
             qPrintable(f.error));
    QCOMPARE(installationListing(f.installDirectory), before);
    QCOMPARE(describe(readRegistryState(f.appName)), describe(f.snapshot));
    QVERIFY(!QFileInfo::exists(f.stagingFolder));
    // The services come back when the host object goes, not through the rollback.
    QCOMPARE(f.host.calls, QStringList{QStringLiteral("prepare")});
}

void ApplyPhaseTest::lockedTargetDelaysOrStopsThePhase_data()
{
    QTest::addColumn<int>("limitMs");
    QTest::addColumn<bool>("succeeds");

    // Released while the phase waits: the holder ends when the phase says it is waiting, so a slow
    // machine cannot let it end before the phase has looked.
    QTest::newRow("released before the limit") << 20000 << true;
    QTest::newRow("held past the limit") << 1200 << false;
}

void ApplyPhaseTest::lockedTargetDelaysOrStopsThePhase()
{
    QFETCH(int, limitMs);
    QFETCH(bool, succeeds);

    ApplyFixture f;
    QVERIFY(f.isValid());
    f.standardRelease();
    f.timings.unlockTimeoutMs = limitMs;
    f.timings.unlockPollMs = 50;
    const QStringList before = installationListing(f.installDirectory);

    // Another program holding the file to be removed open, as its standard input.
    QProcess holder;
    holder.setStandardInputFile(f.installed(QStringLiteral("old.dll")));
    // 60 seconds outlast both limits, so the file becomes free through a kill and not because the
    // program happened to end.
    holder.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    QVERIFY(holder.waitForStarted());
    // Makes sure that the file really counts as in use before the run; otherwise the phase would
    // have nothing to wait for and both rows would lose their point.
    QCOMPARE(exclusiveOpenResult(f.installed(QStringLiteral("old.dll"))), int(FileInUseError::SharingViolation));
    if (succeeds) {
        f.onStatus = [&holder](const QString &text) {
            // The callback runs inside the phase, between its look at the file and the next one.
            // The state is checked because the same text may be reported again after the holder
            // has ended.
            if (text == QStringLiteral("当前状态: 正在等待相关程序退出") && holder.state() != QProcess::NotRunning) {
                holder.kill();
                holder.waitForFinished();
            }
        };
    }

    QElapsedTimer timer;
    timer.start();
    // Nothing is checked until the holder has been stopped below, since a failing check would
    // leave the function at once.
    const bool ok = f.run();
    const qint64 elapsed = timer.elapsed();
    holder.kill();
    holder.waitForFinished();

    QVERIFY(f.statuses.contains(QStringLiteral("当前状态: 正在等待相关程序退出")));
    if (succeeds) {
        QVERIFY2(ok, qPrintable(f.error));
        QVERIFY(!QFileInfo::exists(f.installed(QStringLiteral("old.dll"))));
        QCOMPARE(readRegistryState(f.appName).updateState, QStringLiteral("Complete"));
        return;
    }
    QVERIFY(!ok);
    QCOMPARE(f.error, QStringLiteral("本次更新所需文件仍被占用，无法继续更新。"));
    QCOMPARE(f.kind, ErrorKind::FileInUse);
    // The lower bound proves that the phase used up its limit, 1200 ms; the upper one, 11200 ms,
    // leaves a slow machine ten seconds to spare but catches a wait that ignores the limit.
    QVERIFY2(elapsed >= limitMs && elapsed < limitMs + 10000, qPrintable(QString::number(elapsed)));
    QCOMPARE(installationListing(f.installDirectory), before);
    QCOMPARE(describe(readRegistryState(f.appName)), describe(f.snapshot));
    // The wait comes after the preparation and before the first change, so giving up needs the
    // services back but no undo.
    QCOMPARE(f.host.calls, (QStringList{QStringLiteral("prepare"), QStringLiteral("restore")}));
    QVERIFY(!QFileInfo::exists(f.stagingFolder));
}

namespace {
// What fails during the rollback itself. The rollback is always set off in the same way, by a
// registration that fails after the files and the state are in place.
enum class RollbackFault {
    RegistryRestoreDenied,
    ServiceRestoreFails,
    FileRestoreFails,
    BridgeUndoFails,
};
}
Q_DECLARE_METATYPE(RollbackFault)

void ApplyPhaseTest::incompleteRollbackRequiresRecovery_data()
{
    QTest::addColumn<RollbackFault>("fault");
    QTest::addColumn<QString>("expectedStart");
    QTest::addColumn<bool>("filesRestored");

    // The message that set off the rollback stays in front, and the reason why the rollback was
    // incomplete follows it. Each row adds its own reason, as far as the text is the same on every
    // machine.
    const QString failed = QStringLiteral("Loom executable missing: x；回滚或注册表恢复失败：");
    QTest::newRow("registry restore denied")
        << RollbackFault::RegistryRestoreDenied << failed + QStringLiteral(" 无法写入下载器更新状态注册表。") << true;
    QTest::newRow("service restore fails")
        << RollbackFault::ServiceRestoreFails << failed + QStringLiteral(" Service recovery failed: AuraHost") << true;
    QTest::newRow("installed file cannot be removed")
        << RollbackFault::FileRestoreFails << failed + QStringLiteral("无法移除文件：{install}/app.exe（") << false;
    QTest::newRow("sensor bridge uninstall fails")
        << RollbackFault::BridgeUndoFails << failed + QStringLiteral("Service helper failed: SensorBridge.exe ")
        << false;
}

void ApplyPhaseTest::incompleteRollbackRequiresRecovery()
{
    QFETCH(RollbackFault, fault);
    QFETCH(QString, expectedStart);
    QFETCH(bool, filesRestored);

    if (fault == RollbackFault::FileRestoreFails && !immutableFilesSupported())
        QSKIP("chattr +i is not supported here, so an installed file cannot be pinned");

    ApplyFixture f;
    QVERIFY(f.isValid());
    f.standardRelease();
    const QStringList before = installationListing(f.installDirectory);
    const QString app = f.installed(QStringLiteral("app.exe"));
    // The hooks return bool, so QVERIFY cannot be used inside them. They note here whether the
    // fault could be set up, and the test checks it after the run.
    bool pinned = true;
    bool marked = true;
    // The fault is put in place at the last step: the new app.exe is installed and the state is
    // committed, so the mark blocks the rollback and not the installation.
    f.host.registration = [&](QString *e) {
        if (fault == RollbackFault::RegistryRestoreDenied)
            marked = f.denyRegistryWrites(true);
        if (fault == RollbackFault::FileRestoreFails)
            pinned = f.makeImmutable(app);
        *e = QStringLiteral("Loom executable missing: x");
        return false;
    };
    f.host.restore = [&](QString *e) {
        // The phase calls this hook after it has tried to restore the registry, so the denial has
        // hit that attempt and can go. The result is joined with the earlier one, so that a
        // failure to set the mark is not forgotten.
        if (fault == RollbackFault::RegistryRestoreDenied) {
            // Lifted after the failed restore, so that the recovery mark can land.
            marked = f.denyRegistryWrites(false) && marked;
        } else if (fault == RollbackFault::ServiceRestoreFails) {
            *e = QStringLiteral("Service recovery failed: AuraHost");
            return false;
        }
        return true;
    };
    if (fault == RollbackFault::BridgeUndoFails) {
        f.host.undo = [](QString *e) {
            *e = QStringLiteral("Service helper failed: SensorBridge.exe");
            return false;
        };
    }

    QVERIFY(!f.run());
    QVERIFY(pinned);
    QVERIFY(marked);

    expectedStart.replace(QStringLiteral("{install}"), f.installDirectory);
    QVERIFY2(f.error.startsWith(expectedStart), qPrintable(f.error));
    QVERIFY(f.error.contains(QStringLiteral("回滚或注册表恢复失败")));
    QCOMPARE(f.kind, ErrorKind::RollbackFailed);
    // Written after everything else and in every row, also where all files are back: the next
    // start must see that the last rollback was not complete.
    QCOMPARE(readRegistryState(f.appName).updateState, QStringLiteral("RecoveryRequired"));
    QVERIFY(!QFileInfo::exists(f.stagingFolder));
    const QStringList kept = rollbackFolders(f.installDirectory);
    if (filesRestored) {
        QCOMPARE(installationListing(f.installDirectory), before);
        // With the old files in place the old services fit them again, so the host is asked to
        // restore them, and this call comes last even when it fails.
        QVERIFY(!f.host.calls.contains(QStringLiteral("keep")));
        QCOMPARE(f.host.calls.last(), QStringLiteral("restore"));
        return;
    }
    // The old services would not fit the files left behind, so they stay down;
    // the rollback folder keeps the old app, the only copy of it left.
    QCOMPARE(f.host.calls.last(), QStringLiteral("keep"));
    QVERIFY(!f.host.calls.contains(QStringLiteral("restore")));
    QCOMPARE(kept.size(), 1);
    // The new build is still there in both of these rows: one could not remove the pinned file,
    // and the other did not put the old app.exe back after the sensor bridge failed to uninstall.
    QCOMPARE(readFile(app), QByteArray("new app build, longer"));
    const QStringList backups = treeListing(f.installed(kept.first()));
    // A listing line is the name, '=' and the digest in hex, so this finds the old app.exe by its
    // content. The entry name is fixed here, and a change in how the phase numbers its backups
    // needs a change of this line.
    QVERIFY2(backups.contains(QStringLiteral("entry_0002=")
                              + QString::fromLatin1(sha256("old app build").toHex())),
             qPrintable(backups.join(QLatin1Char('\n'))));
    if (fault == RollbackFault::FileRestoreFails) {
        // Everything else was put back.
        QCOMPARE(readFile(f.installed(QStringLiteral("old.dll"))), QByteArray("obsolete library"));
        QVERIFY(!QFileInfo::exists(f.installed(QStringLiteral("plugins"))));
    }
}

namespace {
// The point at which registry writes start to be denied. It decides what the key holds by then:
// still "Updating" before the commit, the new release's "Complete" after it.
enum class RestoreDeniedAt {
    HostPreparation,
    RollbackFolder,
    Rollback,
};
}
Q_DECLARE_METATYPE(RestoreDeniedAt)

void ApplyPhaseTest::failedRegistryRestoreIsReported_data()
{
    QTest::addColumn<RestoreDeniedAt>("stage");
    QTest::addColumn<QString>("expectedStart");
    QTest::addColumn<QString>("stateLeft"); // what the denial leaves in "UpdateState"

    QTest::newRow("early failure") << RestoreDeniedAt::HostPreparation
                                   << QStringLiteral("Cannot stop update process: x；") << QStringLiteral("Updating");
    QTest::newRow("rollback folder cannot be made") << RestoreDeniedAt::RollbackFolder
                                                    << QStringLiteral("无法创建回滚目录：") << QStringLiteral("Updating");
    // Denied after the commit: the key keeps the new release's values, which no
    // longer match the restored installed manifest, so they are not believed.
    QTest::newRow("rollback") << RestoreDeniedAt::Rollback << QStringLiteral("Loom executable missing: x；")
                              << QStringLiteral("Complete");
}

void ApplyPhaseTest::failedRegistryRestoreIsReported()
{
    // The registry cannot be written back to its snapshot (nor marked), so the
    // key still says "Updating". The failure must say so instead of reading
    // like a clean stop.
    QFETCH(RestoreDeniedAt, stage);
    QFETCH(QString, expectedStart);
    QFETCH(QString, stateLeft);

    ApplyFixture f;
    QVERIFY(f.isValid());
    f.standardRelease();
    const QStringList before = installationListing(f.installDirectory);
    switch (stage) {
    case RestoreDeniedAt::HostPreparation:
        f.host.prepare = [&](QString *e) {
            // The result is not looked at here. If the mark could not be set, the registry would
            // be restored as usual, and the check of the end of the error message would fail.
            f.denyRegistryWrites(true);
            *e = QStringLiteral("Cannot stop update process: x");
            return false;
        };
        break;
    case RestoreDeniedAt::RollbackFolder:
        if (!immutableFilesSupported())
            QSKIP("chattr +i is not supported here, so the installation folder cannot be pinned");
        // The preparation succeeds and only sets the mark. The failure itself comes from the
        // pinned installation folder, in which no rollback folder can be made.
        f.host.prepare = [&](QString *) {
            f.denyRegistryWrites(true);
            return true;
        };
        QVERIFY(f.makeImmutable(f.installDirectory));
        break;
    case RestoreDeniedAt::Rollback:
        f.host.registration = [&](QString *e) {
            f.denyRegistryWrites(true);
            *e = QStringLiteral("Loom executable missing: x");
            return false;
        };
        break;
    }

    QVERIFY(!f.run());

    QVERIFY2(f.error.startsWith(expectedStart), qPrintable(f.error));
    // Two failures are named: the snapshot could not be written back, and neither could the mark
    // that would ask for a recovery.
    QVERIFY2(f.error.endsWith(QStringLiteral("回滚或注册表恢复失败： 无法写入下载器更新状态注册表。"
                                             "；无法把 UpdateState 标记为 RecoveryRequired。")),
             qPrintable(f.error));
    QCOMPARE(readRegistryState(f.appName).updateState, stateLeft);
    // The files do not depend on the registry: they must be as before even though the key could
    // not be put right.
    QCOMPARE(installationListing(f.installDirectory), before);
    QVERIFY(!QFileInfo::exists(f.stagingFolder));
}

void ApplyPhaseTest::rollbackRestoresTheFolderExactly_data()
{
    // What the folder holds before the update, written as "path" for a file,
    // "path/" for a folder, each with the mode it gets; and what the update does.
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("downloads");
    QTest::addColumn<QStringList>("removes");
    QTest::addColumn<QStringList>("directories");

    QTest::newRow("empty folder receives a new file")
        << QStringList{QStringLiteral("inbox/ 0755")} << QStringList{QStringLiteral("inbox/new.bin")}
        << QStringList() << QStringList();
    // The inner folder has mode 0700 and the update adds both a file and a further folder to it.
    // The rollback must take these out and leave a/b empty, but neither delete it nor change its
    // mode.
    QTest::newRow("empty chain a/b receives a file")
        << QStringList{QStringLiteral("a/ 0755"), QStringLiteral("a/b/ 0700")}
        << QStringList{QStringLiteral("a/b/new.bin"), QStringLiteral("a/b/c/deeper.bin")} << QStringList()
        << QStringList();
    QTest::newRow("0444 file replaced")
        << QStringList{QStringLiteral("ro.bin 0444")} << QStringList{QStringLiteral("ro.bin")} << QStringList()
        << QStringList();
    QTest::newRow("0400 file replaced")
        << QStringList{QStringLiteral("lib/secret.bin 0400")} << QStringList{QStringLiteral("lib/secret.bin")}
        << QStringList() << QStringList();
    QTest::newRow("0444 file removed")
        << QStringList{QStringLiteral("old.bin 0444")} << QStringList() << QStringList{QStringLiteral("old.bin")}
        << QStringList();
    QTest::newRow("program replaced by data")
        << QStringList{QStringLiteral("tool 0750")} << QStringList{QStringLiteral("tool")} << QStringList()
        << QStringList();
    // New folders below "keep" must vanish while "keep" itself stays, so the rollback has to know
    // which parts of a path the update created.
    QTest::newRow("new folders made by the update")
        << QStringList{QStringLiteral("keep/ 0755")}
        << QStringList{QStringLiteral("newdir/sub/file.bin"), QStringLiteral("keep/inner/file.bin")} << QStringList()
        << QStringList{QStringLiteral("fresh/empty/dir"), QStringLiteral("keep/made")};
    // A folder that the plan wants but that already exists is not the update's to remove. Only
    // cache/sub may go; mode 0711 would show if "cache" were deleted and made again with default
    // bits.
    QTest::newRow("existing empty folder listed as empty")
        << QStringList{QStringLiteral("cache/ 0711")} << QStringList() << QStringList()
        << QStringList{QStringLiteral("cache"), QStringLiteral("cache/sub")};
}

void ApplyPhaseTest::rollbackRestoresTheFolderExactly()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, downloads);
    QFETCH(QStringList, removes);
    QFETCH(QStringList, directories);

    ApplyFixture f;
    QVERIFY(f.isValid());
    for (const QString &item : before) {
        // An item is split at the blank between path and mode, so the paths in the table must not
        // contain one.
        const QString path = item.section(QLatin1Char(' '), 0, 0);
        // Base 8 is given so that "0755" is read as octal; read as decimal it would set quite
        // different bits.
        const mode_t mode = mode_t(item.section(QLatin1Char(' '), 1).toUInt(nullptr, 8));
        const QString absolute = f.installed(path);
        if (path.endsWith(QLatin1Char('/')))
            QVERIFY(QDir().mkpath(absolute));
        else
            QVERIFY(writeFile(absolute, "before: " + path.toUtf8()));
        // The mode is set after creation because the umask would take bits from it there. Parents
        // stand before their children in the table and keep the bits needed to create things in
        // them.
        QCOMPARE(::chmod(QFile::encodeName(absolute).constData(), mode), 0);
    }
    for (const QString &path : downloads)
        f.stageNew(path, "new: " + path.toUtf8());
    for (const QString &path : removes)
        f.planRemove(path);
    for (const QString &path : directories)
        f.planDirectory(path);
    f.recordPreviousRelease();
    // Taken after recordPreviousRelease(), so that the installed manifest of release 6 is part of
    // what has to come back.
    const QStringList listing = treeListingWithModes(f.installDirectory);
    // Everything is in place and recorded when the last step fails.
    f.host.registration = [](QString *e) {
        *e = QStringLiteral("Loom executable missing: x");
        return false;
    };

    QVERIFY(!f.run());

    QCOMPARE(f.error, QStringLiteral("Loom executable missing: x；已回滚本次更新。"));
    // Compares paths, contents and permission bits, so a file copied back with the right content
    // but default bits fails too.
    QCOMPARE(treeListingWithModes(f.installDirectory), listing);
}

void ApplyPhaseTest::sharedFolderIsRecorded_data()
{
    QTest::addColumn<bool>("keepsForeignFiles");
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("foreign files kept") << true << true;
    QTest::newRow("nothing foreign") << false << true;
    QTest::newRow("foreign files kept, rolled back") << true << false;
}

void ApplyPhaseTest::sharedFolderIsRecorded()
{
    QFETCH(bool, keepsForeignFiles);
    QFETCH(bool, succeeds);

    ApplyFixture f;
    QVERIFY(f.isValid());
    f.standardRelease();
    // Set after standardRelease() and before run(), which copies the plan. It says that the folder
    // also holds files that do not belong to the product.
    f.plan.keepsForeignFiles = keepsForeignFiles;
    if (!succeeds) {
        f.host.registration = [](QString *e) {
            *e = QStringLiteral("Loom executable missing: x");
            return false;
        };
    }

    QCOMPARE(f.run(), succeeds);

    const QString marker = sharedFolderMarkerPath(f.installDirectory);
    // The marker is there in one row of three, foreign files with a successful run. After a
    // rollback it must be gone, or a failed update would change who owns the folder from then on.
    QCOMPARE(QFileInfo::exists(marker), keepsForeignFiles && succeeds);
    // The same result as later code sees it: ownership is judged from the folder and the registry
    // state together, and without the marker the folder counts as the product's own.
    QCOMPARE(installationOwnership(f.installDirectory, readRegistryState(f.appName)),
             keepsForeignFiles && succeeds ? FolderOwnership::Shared : FolderOwnership::Owned);
}

void ApplyPhaseTest::linksInStagingNeverLeadTheCleanUpOutside_data()
{
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("success") << true;
    QTest::newRow("early failure") << false;
}

void ApplyPhaseTest::linksInStagingNeverLeadTheCleanUpOutside()
{
    // Links planted in the staging folder, to a folder and to a file outside
    // the installation: deleting the staging folder removes the links only.
    QFETCH(bool, succeeds);

    ApplyFixture f;
    QVERIFY(f.isValid());
    f.standardRelease();
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    QVERIFY(writeFile(outside.filePath(QStringLiteral("precious/data.bin")), "precious"));
    QVERIFY(writeFile(outside.filePath(QStringLiteral("single.txt")), "single"));
    // QFile::link takes the target first and the new link second, so "escape" lies in the staging
    // folder and leads to the folder outside.
    QVERIFY(QFile::link(outside.filePath(QStringLiteral("precious")), f.staged(QStringLiteral("escape"))));
    QVERIFY(QDir().mkpath(f.staged(QStringLiteral("sub"))));
    QVERIFY(QFile::link(outside.filePath(QStringLiteral("single.txt")), f.staged(QStringLiteral("sub/file-link"))));
    // A link beside the folder of release 7, standing where another release would be staged,
    // covers a clean-up that goes through the whole staging area.
    QVERIFY(QFile::link(outside.path(), f.installed(QStringLiteral(".update/staging/other-release"))));
    if (!succeeds) {
        f.host.prepare = [](QString *e) {
            *e = QStringLiteral("Cannot stop update process: x");
            return false;
        };
    }

    QCOMPARE(f.run(), succeeds);

    // exists() follows links and is false for one whose target is missing, so isSymLink() is asked
    // as well to show that nothing is left at this path.
    QVERIFY(!QFileInfo::exists(f.stagingFolder) && !QFileInfo(f.stagingFolder).isSymLink());
    // A clean-up that walked through a link would have deleted this file, so its content is the
    // proof for the folder link; the next check does the same for the link to a single file.
    QCOMPARE(readFile(outside.filePath(QStringLiteral("precious/data.bin"))), QByteArray("precious"));
    QCOMPARE(readFile(outside.filePath(QStringLiteral("single.txt"))), QByteArray("single"));
}

LOOM_TEST_MAIN(ApplyPhaseTest)
#include "tst_applyphase.moc"
