/*
 * Exercises the record a finished sync leaves behind: the .update folder, the
 * installed-manifest.json inside it, and the updater key in the registry. A manifest is serialized
 * to bytes, the bytes are committed to disk, and their size and digest go into the registry
 * together with version, release and state; a later check trusts the file only if these agree.
 * Other cases break one link of that chain and compare the exact error or reason, or take a
 * registry snapshot, disturb the key and put it back. Registry results are also read through an
 * external query tool, so types and value order are compared as well as the values the reader
 * returns.
 */
#include "platform/fileattributes.h"
#include "platform/registrystore.h"
#include "sync/installedstate.h"
#include "sync/updatemanifest.h"
#include "tests/support/filesizelimit.h"
#include "tests/support/logcapture.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/temporaryregistry.h"
#include "tests/support/testmain.h"
#include "tests/support/testfiles.h"
#include "tests/support/testlinks.h"
#include "tests/support/testtools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>

namespace {

// The two constants belong together: kAppId is what sanitizing kAppName yields, with the space
// dropped. Commits are given the name and checks are given the id, so changing one without the
// other makes the trusted cases fail on appId.
const QString kAppName = QStringLiteral("Tandrel Loom");
const QString kAppId = QStringLiteral("TandrelLoom");

// Size and digest come from the same bytes, so an entry is consistent by construction: "binary"
// gives size 6, and empty content gives size 0 with the digest of no input. The digest is raw
// bytes; the JSON text needs toHex().
ManifestFileEntry fileEntry(const QString &path, const QByteArray &content)
{
    return ManifestFileEntry{path, content.size(), sha256(content)};
}

// Shared baseline for the commit, snapshot and trust cases. The literals 3.1.0 and
// 9007199254740991 are repeated in the trust rows and in the expected JSON and registry text, so a
// change here has to be made there too.
UpdateManifest sampleManifest()
{
    UpdateManifest manifest;
    manifest.version = QStringLiteral("3.1.0");
    manifest.declaredVersion = manifest.version;
    manifest.downloadBaseUrl = QStringLiteral("https://cdn.example/pool/");
    manifest.manifestVersion = 2;
    // This is 2^53 - 1, the top of the range in which a double holds every integer exactly. The
    // JSON text and the REG_QWORD checks would both show a digit lost on the way.
    manifest.releaseId = 9007199254740991ULL;
    manifest.files = {fileEntry(QStringLiteral("Bin/Loom.exe"), "binary"), fileEntry(QStringLiteral("a.txt"), "")};
    manifest.emptyDirs = QStringList{QStringLiteral("logs")};
    manifest.managedRoots = QStringList{QStringLiteral("Bin")};
    manifest.preserve = QStringList{QStringLiteral("user/**"), QStringLiteral(".update/**")};
    return manifest;
}

// The registry values of the updater key, read back through the stand-in
// registry command line: name -> "TYPE DATA".
QMap<QString, QString> queryThroughTool(const QString &appName, QStringList *order = nullptr)
{
    // A failed query returns an empty map, exactly like a key without values. A caller that must
    // tell the two apart has to ask RegistryStore, as emptySnapshotRestoresEmptyKey does.
    const ToolRun run = runTool(QStringLiteral("loom-reg"),
                                {QStringLiteral("query"), QStringLiteral("HKLM\\") + updaterRegistrySubKey(appName)}, 30000);
    if (run.exitCode != 0)
        return {};
    QMap<QString, QString> values;
    const QStringList lines = run.out.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        // Columns are separated by four spaces, so a trimmed "UpdateState    REG_SZ    Complete"
        // splits into three parts and is stored as UpdateState -> "REG_SZ Complete". Lines with
        // another number of parts, such as a key heading, are skipped; so is a value whose data is
        // empty or itself contains four spaces.
        const QStringList parts = line.trimmed().split(QStringLiteral("    "));
        if (parts.size() == 3) {
            values.insert(parts.at(0), parts.at(1) + QLatin1Char(' ') + parts.at(2));
            // QMap sorts by name, so the sequence in which the tool listed the values survives
            // only in this list. Entries are appended, so the caller should pass an empty list.
            if (order)
                order->append(parts.at(0));
        }
    }
    return values;
}

} // namespace

// Qt Test runs the private slots as test functions, calling init() and cleanup() around each one
// and around each data row. A slot ending in _data supplies the rows of the slot with the same
// name, which fetches them by column name, so the column strings and types in both must agree.
class InstalledStateTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void sanitizeAppId_data();
    void sanitizeAppId();
    void updateDirectoryRefused_data();
    void updateDirectoryRefused();
    void freshUpdateDirectoryIsMarked();
    void existingUpdateDirectoryWithLinkBelowIsAccepted();
    void marksAreBestEffort();
    void installedManifestText();
    void commitRecordsTheStoredBytes();
    void commitInstalledManifestFailures();
    void shortManifestWriteKeepsCause_data();
    void shortManifestWriteKeepsCause();
    void trustCheck_data();
    void trustCheck();
    void drivePathMatchesRecordedPath();
    void trustPolicyLogsAndOverrides_data();
    void trustPolicyLogsAndOverrides();
    void emptySnapshotRestoresEmptyKey();
    void snapshotRestoresValues();
    void unreadableStoreIsNotAFirstInstall_data();
    void unreadableStoreIsNotAFirstInstall();
    void deniedRegistryWritesFail();

private:
    // Restarted for every test function and row. Rows such as "no hive yet" depend on this,
    // because earlier functions write updater keys of their own.
    TestFunctionHome m_home;
};

void InstalledStateTest::init()
{
    QVERIFY(m_home.start());
}

void InstalledStateTest::cleanup()
{
    m_home.stop();
}

// Letters and digits of any script, dashes and underscores stay; the other characters in these
// rows are dropped rather than replaced. "Loom_App/../x" therefore closes up to "Loom_Appx", with
// no path separator left. A name with nothing left falls back to "Application", so the id is not
// empty.
void InstalledStateTest::sanitizeAppId_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("punctuation only") << QStringLiteral("!?. ,;") << QStringLiteral("Application");
    QTest::newRow("empty") << QString() << QStringLiteral("Application");
    QTest::newRow("space removed, dash kept") << QStringLiteral("My Tool-2") << QStringLiteral("MyTool-2");
    QTest::newRow("underscore kept") << QStringLiteral("Loom_App/../x") << QStringLiteral("Loom_Appx");
    QTest::newRow("other scripts are letters") << QStringLiteral("Tändrel 工具 ٣") << QStringLiteral("Tändrel工具٣");
    QTest::newRow("registry separators removed") << QStringLiteral("a\\b:c") << QStringLiteral("abc");
}

void InstalledStateTest::sanitizeAppId()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    // The leading :: is required: inside the class the plain name finds this test slot, which
    // hides the free function under test.
    QCOMPARE(::sanitizeAppId(name), expected);
}

void InstalledStateTest::updateDirectoryRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("file") << QStringLiteral("file");
    QTest::newRow("link to a folder") << QStringLiteral("link");
    QTest::newRow("dangling link") << QStringLiteral("dangling");
}

void InstalledStateTest::updateDirectoryRefused()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/.update");
    if (kind == QLatin1String("file")) {
        QVERIFY(writeFile(path, "x"));
    } else {
        // Both link rows use the same target name, but only "link" creates the folder. In the
        // "dangling" row the link exists while its target does not, so a plain existence check
        // that follows links would take the path for free.
        const QString target = dir.path() + QStringLiteral("/elsewhere");
        if (kind == QLatin1String("link"))
            QVERIFY(QDir().mkpath(target));
        QVERIFY(QFile::link(target, path));
    }

    QString error;
    QVERIFY(!prepareUpdateDirectory(path, &error));
    // The message repeats the path as it was passed in, not the target of the link.
    QCOMPARE(error, QStringLiteral("无效的 .update 目录：%1").arg(path));
    // Nothing was created through the link.
    QCOMPARE(QFileInfo(dir.path() + QStringLiteral("/elsewhere")).exists(), kind == QLatin1String("link"));
}

void InstalledStateTest::freshUpdateDirectoryIsMarked()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The "install" parent does not exist yet either, so the call has to create the whole chain
    // and not just the last folder.
    const QString path = dir.path() + QStringLiteral("/install/.update");
    QString error;
    if (!prepareUpdateDirectory(path, &error)) {
        // Only this one error code leads to a skip; any other message is a real failure. The whole
        // text is compared, so rewording the message turns the skip into a failure on file systems
        // without extended attributes.
        if (error == QStringLiteral("无法设置 .update 目录属性：%1").arg(int(FileAttributeError::NotSupported)))
            QSKIP("the temporary file system keeps no extended attributes");
        QFAIL(qPrintable(error));
    }
    const quint32 attributes = getFileAttributes(path);
    QVERIFY(attributes & FileAttribute::Directory);
    QVERIFY(attributes & FileAttribute::Hidden);
    QVERIFY(attributes & FileAttribute::System);

    // Prepared again, the folder stays as it is.
    QVERIFY2(prepareUpdateDirectory(path, &error), qPrintable(error));
    // Compares the complete attribute word, so a second preparation may neither drop a mark nor
    // add one.
    QCOMPARE(getFileAttributes(path), attributes);
}

void InstalledStateTest::existingUpdateDirectoryWithLinkBelowIsAccepted()
{
    // No locked-down access list can exist here, so nothing below the folder
    // is examined: a link left inside does not stop the sync (the staging
    // clean-up never follows one).
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/.update");
    QVERIFY(QDir().mkpath(path + QStringLiteral("/staging/7")));
    QString why;
    // The link points back to the temporary folder that contains .update, so a walk that followed
    // it would leave .update and come round to the same link again.
    QVERIFY2(makeLink(dir.path(), path + QStringLiteral("/staging/7/escape"), &why), qPrintable(why));

    QCOMPARE(restoreInheritedAccess(path), 0);
    // The expectation covers only the next check, and Continue lets the function go on after it.
    // The marks after preparation are therefore still verified under Wine.
    if (runningUnderWine())
        QEXPECT_FAIL("", "Wine shows every entry whose name starts with a dot as hidden", Continue);
    QVERIFY(!(getFileAttributes(path) & FileAttribute::Hidden));
    QString error;
    QVERIFY2(prepareUpdateDirectory(path, &error), qPrintable(error));
    QVERIFY(getFileAttributes(path) & FileAttribute::Hidden);
    QVERIFY(getFileAttributes(path) & FileAttribute::System);
    // Looks at the entry itself: preparing the folder must leave the link in place, neither
    // removed nor replaced by a real folder.
    QCOMPARE(entryKind(path + QStringLiteral("/staging/7/escape")), EntryKind::Link);
}

void InstalledStateTest::marksAreBestEffort()
{
    // A file system without user extended attributes (ramfs, like vfat or
    // some network shares) cannot keep the marks: one warning, and the folder
    // is used as it is. Mounting one needs root.
    RamfsVolume volume;
    QVERIFY(volume.isValid());
    if (!volume.mount())
        QSKIP("cannot mount a ramfs here (needs root)");
    const QString path = volume.path() + QStringLiteral("/install/.update");

    // Has to be registered before the call that logs. Qt Test also fails the function if no
    // matching message arrives, so this checks that the warning is given and does not merely
    // silence it.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
        "^\\[文件更新\\] 此文件系统不能保存 \\.update 目录的隐藏和系统标记，照常继续：.*does not support")));
    QString error;
    QVERIFY2(prepareUpdateDirectory(path, &error), qPrintable(error));
    QVERIFY(QFileInfo(path).isDir());
    // Success alone would not show that the marks were really lost. This confirms the warning path
    // was taken on a folder that carries neither of them.
    QCOMPARE(getFileAttributes(path) & (FileAttribute::Hidden | FileAttribute::System), 0u);

    // Any other refusal still stops the sync: an immutable folder refuses the marks.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString pinned = dir.path() + QStringLiteral("/pinned/.update");
    QVERIFY(QDir().mkpath(pinned));
    // Declared after dir, so it is destroyed before it. The order matters because a folder that is
    // still immutable cannot be deleted with the temporary tree.
    ImmutableGuard guard;
    if (!guard.lock(pinned))
        QSKIP("chattr +i is not supported here");
    QVERIFY(!prepareUpdateDirectory(pinned, &error));
    // The code in the message is what separates this case from the ramfs one: NotSupported is
    // tolerated with a warning, AccessDenied ends the preparation.
    QCOMPARE(error, QStringLiteral("无法设置 .update 目录属性：%1").arg(int(FileAttributeError::AccessDenied)));
}

void InstalledStateTest::installedManifestText()
{
    // Compared byte for byte because the registry records the size and digest of exactly this
    // text; a change in spacing or member order would change both. Object members come out in
    // alphabetical order, as QJsonObject keeps them, while arrays keep the manifest's order. The
    // "!" in the name shows that appId is sanitized on the way in.
    const QByteArray bytes = buildInstalledManifest(QStringLiteral("Tandrel Loom!"), sampleManifest());
    const QByteArray expected =
        "{\"appId\":\"TandrelLoom\",\"emptyDirs\":[\"logs\"],\"files\":["
        "{\"path\":\"Bin/Loom.exe\",\"sha256\":\""
        + sha256("binary").toHex()
        + "\",\"size\":6},"
          "{\"path\":\"a.txt\",\"sha256\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\","
          "\"size\":0}],"
          "\"installedVersion\":\"3.1.0\",\"managedRoots\":[\"Bin\"],\"manifestVersion\":2,"
          "\"preserve\":[\"user/**\",\".update/**\"],\"releaseId\":9007199254740991}";
    QCOMPARE(bytes, expected);
}

void InstalledStateTest::commitRecordsTheStoredBytes()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString installDirectory = dir.path() + QStringLiteral("/Tool");
    const QString path = installDirectory + QStringLiteral("/.update/installed-manifest.json");
    // An older file is already in place, so the commit has to replace it. The comparison with the
    // bytes on disk below would catch any remainder of the old text.
    QVERIFY(writeFile(path, "old content that is longer than nothing"));
    const UpdateManifest manifest = sampleManifest();
    const QByteArray bytes = buildInstalledManifest(kAppName, manifest);

    QString error;
    QByteArray stored;
    // The stored bytes handed back here are what the registry commit describes next. The file goes
    // first, so the recorded size and digest belong to content that has already been written.
    QVERIFY2(commitInstalledManifest(path, bytes, &error, &stored), qPrintable(error));
    QCOMPARE(stored, bytes);
    // The "sub" folder does not exist, so the path can only be tidied as text. The registry must
    // hold the plain installation folder, without "sub/.." and without the trailing slash.
    QVERIFY2(commitRegistryState(kAppName, installDirectory + QStringLiteral("/sub/../"), manifest, stored, &error),
             qPrintable(error));

    const QByteArray onDisk = readFile(path);
    QCOMPARE(onDisk, bytes);
    QStringList order;
    const QMap<QString, QString> values = queryThroughTool(kAppName, &order);
    QCOMPARE(values.value(QStringLiteral("ManifestSha256")), QStringLiteral("REG_SZ ") + sha256Hex(onDisk));
    QCOMPARE(values.value(QStringLiteral("UpdateState")), QStringLiteral("REG_SZ Complete"));
    QCOMPARE(values.value(QStringLiteral("InstallPath")), QStringLiteral("REG_SZ ") + installDirectory);
    QCOMPARE(values.value(QStringLiteral("InstalledVersion")), QStringLiteral("REG_SZ 3.1.0"));
    QCOMPARE(values.value(QStringLiteral("ReleaseId")), QStringLiteral("REG_QWORD 0x1fffffffffffff"));
    // The tool prints numbers in lower-case hexadecimal without leading zeros, which is what
    // arg(n, 0, 16) yields: a size of 300 would read 0x12c.
    QCOMPARE(values.value(QStringLiteral("ManifestFileSize")),
             QStringLiteral("REG_DWORD 0x%1").arg(onDisk.size(), 0, 16));
    if (runningUnderWine())
        QEXPECT_FAIL("", "Wine lists a key's values sorted by name, Windows in the order they were written", Continue);
    // UpdateState comes last, so "Complete" appears only after the values it vouches for have been
    // written. The list needs its extra parentheses because the macro would otherwise split it at
    // the commas.
    QCOMPARE(order, (QStringList{QStringLiteral("InstallPath"), QStringLiteral("InstalledVersion"),
                                 QStringLiteral("ReleaseId"), QStringLiteral("ManifestFileSize"),
                                 QStringLiteral("ManifestSha256"), QStringLiteral("UpdateState")}));

    // What was just committed vouches for itself.
    const RegistryStateSnapshot snapshot = readRegistryState(kAppName);
    QVERIFY(snapshot.exists);
    QCOMPARE(snapshot.manifestFileSize, qint64(onDisk.size()));
    QCOMPARE(snapshot.releaseId, manifest.releaseId);
    // Runs the real round trip: the snapshot comes from the registry and the manifest from disk,
    // with nothing filled in by hand as trustCheck does.
    const LocalManifestState state = checkLocalManifest(kAppId, installDirectory, snapshot);
    QVERIFY2(state.trusted, qPrintable(state.reason));
    QCOMPARE(state.installedVersion, QStringLiteral("3.1.0"));
    QCOMPARE(state.releaseId, manifest.releaseId);
    QCOMPARE(state.files.size(), 2);
    // The map is keyed by the lower-cased path while the entry keeps its original spelling.
    // Lookups must use the lower-case form; the entry's path is the one to show or write.
    QCOMPARE(state.files.value(QStringLiteral("bin/loom.exe")).path, QStringLiteral("Bin/Loom.exe"));
    QCOMPARE(state.files.value(QStringLiteral("bin/loom.exe")).sha256, manifest.files.at(0).sha256);
    QCOMPARE(state.preserve, manifest.preserve);
}

void InstalledStateTest::commitInstalledManifestFailures()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString error;

    // The parent folder cannot be created where a file is.
    QVERIFY(writeFile(dir.path() + QStringLiteral("/blocker"), "x"));
    QVERIFY(!commitInstalledManifest(dir.path() + QStringLiteral("/blocker/.update/installed-manifest.json"),
                                     "{}", &error));
    QCOMPARE(error, QStringLiteral("无法创建父目录：%1")
                        .arg(QDir::toNativeSeparators(dir.path() + QStringLiteral("/blocker/.update"))));

    // A folder in the file's place cannot be replaced atomically.
    const QString occupied = dir.path() + QStringLiteral("/.update/installed-manifest.json");
    // mkpath makes a folder called installed-manifest.json, so the parent exists and the failure
    // comes from the replacement step instead of from creating the parent.
    QVERIFY(QDir().mkpath(occupied));
    QVERIFY(!commitInstalledManifest(occupied, "{}", &error));
    // Only the start is compared, since the rest is the system's own reason and differs between
    // platforms.
    QVERIFY2(error.startsWith(QStringLiteral("无法原子提交 installed-manifest.json：")), qPrintable(error));
    QVERIFY(QFileInfo(occupied).isDir());

    // Bytes that are not JSON are stored but refused by the check.
    const QString target = dir.path() + QStringLiteral("/other/installed-manifest.json");
    QVERIFY(!commitInstalledManifest(target, "{\"files\":", &error));
    QCOMPARE(error, QStringLiteral("已提交的 installed-manifest.json 校验失败。"));
}

void InstalledStateTest::shortManifestWriteKeepsCause_data()
{
    QTest::addColumn<int>("padding");
    // Both sizes exceed the 4096-byte limit, since the text adds 10 bytes around the padding:
    // 65546 and 6154 bytes. They differ in when the error appears, either during the write call or
    // at the later flush.
    QTest::newRow("larger than the write buffer") << 64 * 1024;
    // Fits the buffer: the failure shows only when the bytes reach the disk.
    QTest::newRow("within the write buffer") << 6 * 1024;
}

void InstalledStateTest::shortManifestWriteKeepsCause()
{
    LOOM_RUN_WITH_FILE_SIZE_LIMIT(8);
    QFETCH(int, padding);
    // Under a 4 KiB file-size limit a larger manifest cannot be written; the
    // message names the write's own failure, not the abandoned save.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.path() + QStringLiteral("/.update/installed-manifest.json");
    const QByteArray bytes = "{\"pad\":\"" + QByteArray(padding, 'x') + "\"}";
    QString error;
    QVERIFY(!commitInstalledManifest(target, bytes, &error));
    // The system's own reason (the limit stands in for a full disk).
    QCOMPARE(error, QStringLiteral("无法原子提交 installed-manifest.json：%1").arg(QString::fromLocal8Bit(strerror(EFBIG))));
    // The save is atomic, so a failed write must leave no shortened manifest under the final name.
    QVERIFY(!QFileInfo::exists(target));
}

void InstalledStateTest::trustCheck_data()
{
    QTest::addColumn<QByteArray>("fileText"); // empty: the sample manifest
    QTest::addColumn<bool>("fileMissing");
    QTest::addColumn<QString>("updateState");
    QTest::addColumn<QString>("recordedPath"); // empty: the installation folder
    QTest::addColumn<int>("sizeDelta");
    QTest::addColumn<QString>("recordedDigest"); // empty: the file's, "upper": the file's in upper case
    QTest::addColumn<QString>("recordedVersion");
    QTest::addColumn<qulonglong>("recordedRelease");
    QTest::addColumn<QString>("reason"); // empty: trusted

    const QString complete = QStringLiteral("Complete");
    const QString version = QStringLiteral("3.1.0");
    const qulonglong release = 9007199254740991ULL;
    // The defaults describe a consistent registry record for the sample manifest, so a row states
    // only what it changes. An empty reason means the state must be trusted.
    const auto add = [&](const char *name, const QByteArray &text, const QString &reason, bool missing = false,
                         const QString &state = QStringLiteral("Complete"), const QString &path = QString(),
                         int sizeDelta = 0, const QString &digest = QString(),
                         const QString &recordedVersion = QStringLiteral("3.1.0"),
                         qulonglong recordedRelease = 9007199254740991ULL) {
        QTest::newRow(name) << text << missing << state << path << sizeDelta << digest << recordedVersion
                            << recordedRelease << reason;
    };
    // The sample document with one member replaced.
    const auto document = [](const char *key, const QJsonValue &value) {
        QJsonObject object = QJsonDocument::fromJson(buildInstalledManifest(kAppName, sampleManifest())).object();
        object.insert(QLatin1String(key), value);
        return QJsonDocument(object).toJson(QJsonDocument::Compact);
    };
    // 64 hexadecimal digits, the length of a SHA-256. As an entry's digest it is well formed; as
    // the recorded digest of the manifest it does not match.
    const QString digest = QStringLiteral("ab").repeated(32);
    // Replaces the file list with one entry, or with two if a second is given; a null second value
    // means none. The other members keep the sample's values, so only the entries can be at fault.
    const auto files = [&](const QJsonValue &path, const QJsonValue &size, const QString &sha,
                           const QJsonValue &second = QJsonValue()) {
        QJsonArray array{QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("size"), size},
                                     {QStringLiteral("sha256"), sha}}};
        if (!second.isNull())
            array.append(second);
        return document("files", array);
    };
    const QString protocol = QStringLiteral("本地清单协议版本或 appId 无效。");
    const QString badEntry = QStringLiteral("本地清单包含非法文件条目：%1");
    const QString mismatch = QStringLiteral("本地清单版本或 releaseId 与注册表不一致。");

    add("committed state", QByteArray(), QString());
    add("digest recorded in upper case", QByteArray(), QString(), false, complete, QString(), 0,
        QStringLiteral("upper"));
    // "<upper>" is a placeholder, because the temporary folder is not known while the rows are
    // built. trustCheck puts the upper-cased installation path in its place and keeps the slash.
    add("recorded path with other case and slash", QByteArray(), QString(), false, complete,
        QStringLiteral("<upper>/"));
    add("missing file", QByteArray(), QStringLiteral("本地 installed-manifest.json 不存在或无法读取。"), true);
    // The file check comes first: a missing file wins over a bad state.
    add("missing file and state updating", QByteArray(),
        QStringLiteral("本地 installed-manifest.json 不存在或无法读取。"), true, QStringLiteral("Updating"));
    add("state in lower case", QByteArray(), QStringLiteral("注册表 UpdateState 不是 Complete。"), false,
        QStringLiteral("complete"));
    // State and path are both wrong here and the state is reported, which fixes the order of those
    // two checks.
    add("state recovery required", QByteArray(), QStringLiteral("注册表 UpdateState 不是 Complete。"), false,
        QStringLiteral("RecoveryRequired"), QStringLiteral("/elsewhere"));
    add("other install path", QByteArray(), QStringLiteral("注册表安装路径与当前安装目录不一致。"), false, complete,
        QStringLiteral("/elsewhere/Tool"));
    // The size is off by one and the digest is wrong too. The expected reason names the size, so
    // the size has to be compared before the digest.
    add("size", QByteArray(), QStringLiteral("本地清单大小与注册表记录不一致。"), false, complete, QString(), 1, digest);
    add("digest", QByteArray(), QStringLiteral("本地清单 SHA-256 与注册表记录不一致。"), false, complete, QString(), 0,
        digest);
    add("not JSON", QByteArray("{\"appId\":"), QStringLiteral("本地清单 JSON 无法解析。"));
    add("array root", QByteArray("[1,2]"), QStringLiteral("本地清单 JSON 无法解析。"));
    add("manifestVersion 0", document("manifestVersion", 0), protocol);
    add("manifestVersion fraction", document("manifestVersion", 1.5), protocol);
    add("manifestVersion as text", document("manifestVersion", QStringLiteral("2")), protocol);
    add("other appId", document("appId", QStringLiteral("TandrelLoomBeta")), protocol);
    // The id in the file is sanitized before it is compared: "Tandrel.Loom" becomes "TandrelLoom"
    // and matches, whereas "TandrelLoomBeta" in the row above stays different.
    add("appId with punctuation", document("appId", QStringLiteral("Tandrel.Loom")), QString());
    add("file not an object", document("files", QJsonArray{QStringLiteral("a.txt")}),
        QStringLiteral("本地清单 files 中存在非对象条目。"));
    // The message shows the path with forward slashes, so it is normalized before being judged and
    // reported.
    add("unsafe file path", files(QStringLiteral("..\\x.dll"), 1, digest), badEntry.arg(QStringLiteral("../x.dll")));
    // Written with a capital U, the path is still refused, so the protection ignores case; the
    // message keeps the spelling found in the file.
    add("protected file path", files(QStringLiteral(".Update/cache.bin"), 1, digest),
        badEntry.arg(QStringLiteral(".Update/cache.bin")));
    add("negative size", files(QStringLiteral("a.txt"), -1, digest), badEntry.arg(QStringLiteral("a.txt")));
    add("size as text", files(QStringLiteral("a.txt"), QStringLiteral("1"), digest),
        badEntry.arg(QStringLiteral("a.txt")));
    add("short digest", files(QStringLiteral("a.txt"), 1, digest.left(63)), badEntry.arg(QStringLiteral("a.txt")));
    // File entries are read more leniently than manifestVersion: a size of 2.7 and a digest with a
    // space on either side are accepted, while a manifestVersion of 1.5 is refused above.
    add("fractional size, padded digest", files(QStringLiteral("a.txt"), 2.7, QStringLiteral(" %1 ").arg(digest)),
        QString());
    // "./A.TXT" is reduced to "A.TXT" and then matches "a.txt" without regard to case. The reason
    // names the second entry, in its own spelling and without the "./".
    add("repeated path",
        files(QStringLiteral("a.txt"), 1, digest,
              QJsonObject{{QStringLiteral("path"), QStringLiteral("./A.TXT")}, {QStringLiteral("size"), 1},
                          {QStringLiteral("sha256"), digest}}),
        QStringLiteral("本地清单包含重复文件路径：A.TXT"));
    // Entries are checked before the versions are compared.
    add("bad entry and other release", files(QStringLiteral("a.txt"), -1, digest),
        badEntry.arg(QStringLiteral("a.txt")), false, complete, QString(), 0, QString(), version, 7);
    // The trailing space makes the versions differ, so the recorded version is compared exactly
    // and not trimmed.
    add("version differs", QByteArray(), mismatch, false, complete, QString(), 0, QString(),
        QStringLiteral("3.1.0 "));
    add("release differs", QByteArray(), mismatch, false, complete, QString(), 0, QString(), version, 7);
    Q_UNUSED(release)
}

void InstalledStateTest::trustCheck()
{
    QFETCH(QByteArray, fileText);
    QFETCH(bool, fileMissing);
    QFETCH(QString, updateState);
    QFETCH(QString, recordedPath);
    QFETCH(int, sizeDelta);
    QFETCH(QString, recordedDigest);
    QFETCH(QString, recordedVersion);
    QFETCH(qulonglong, recordedRelease);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString installDirectory = dir.path() + QStringLiteral("/Tool");
    const QByteArray bytes = fileText.isEmpty() ? buildInstalledManifest(kAppName, sampleManifest()) : fileText;
    if (!fileMissing)
        QVERIFY(writeFile(installDirectory + QStringLiteral("/.update/installed-manifest.json"), bytes));
    else
        QVERIFY(QDir().mkpath(installDirectory + QStringLiteral("/.update")));

    // Filled in by hand instead of through a commit, so that a row can pair the file with values
    // commitRegistryState would not have written.
    RegistryStateSnapshot snapshot;
    snapshot.exists = true;
    snapshot.updateState = updateState;
    snapshot.installDirectory = recordedPath.isEmpty() ? installDirectory : recordedPath;
    // The placeholder is seven characters long, so mid(7) leaves just "/". The result is the
    // upper-cased installation path with a trailing slash.
    if (recordedPath.startsWith(QLatin1String("<upper>")))
        snapshot.installDirectory = installDirectory.toUpper() + recordedPath.mid(7);
    // Size and digest describe the bytes chosen above even if the file was left out. In the
    // missing-file rows the registry record is therefore consistent, and the absent file is the
    // reason reported.
    snapshot.manifestFileSize = bytes.size() + sizeDelta;
    snapshot.manifestSha256 = recordedDigest.isEmpty() ? sha256Hex(bytes) : recordedDigest;
    if (recordedDigest == QLatin1String("upper"))
        snapshot.manifestSha256 = sha256Hex(bytes).toUpper();
    snapshot.installedVersion = recordedVersion;
    snapshot.releaseId = recordedRelease;

    // The question mark in the name must be dropped before the comparison, so the check sanitizes
    // the name it is given as well as the one in the file.
    const LocalManifestState state = checkLocalManifest(QStringLiteral("Tandrel Loom?"), installDirectory, snapshot);
    QCOMPARE(state.reason, reason);
    QCOMPARE(state.trusted, reason.isEmpty());
}

void InstalledStateTest::drivePathMatchesRecordedPath()
{
    // A folder given Windows-style matches its recorded form; the drive path
    // is taken as absolute, so here it lies below the working folder.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    const QByteArray bytes = buildInstalledManifest(kAppName, sampleManifest());
    // The result is kept and verified only after the working folder is restored. QVERIFY returns
    // from the function on failure, which would leave the process inside a temporary folder that
    // is about to be removed.
    const bool written = writeFile(QStringLiteral("C:/Apps/Tool/.update/installed-manifest.json"), bytes);

    RegistryStateSnapshot snapshot;
    snapshot.exists = true;
    snapshot.updateState = QStringLiteral("Complete");
    snapshot.installDirectory = QStringLiteral("c:/apps/tool");
    snapshot.manifestFileSize = bytes.size();
    snapshot.manifestSha256 = sha256Hex(bytes);
    snapshot.installedVersion = QStringLiteral("3.1.0");
    snapshot.releaseId = 9007199254740991ULL;
    // Backslashes, capitals and a trailing separator all differ from the recorded "c:/apps/tool",
    // and the two must still count as the same folder.
    const LocalManifestState matching = checkLocalManifest(kAppId, QStringLiteral("C:\\Apps\\Tool\\"), snapshot);
    // The recorded path now begins with the whole real path, so a comparison by prefix would
    // wrongly accept it.
    snapshot.installDirectory = QStringLiteral("c:/apps/tool2");
    const LocalManifestState other = checkLocalManifest(kAppId, QStringLiteral("C:\\Apps\\Tool\\"), snapshot);
    QDir::setCurrent(previous);

    QVERIFY(written);
    QVERIFY2(matching.trusted, qPrintable(matching.reason));
    QCOMPARE(other.reason, QStringLiteral("注册表安装路径与当前安装目录不一致。"));
}

void InstalledStateTest::trustPolicyLogsAndOverrides_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<QString>("expectedReason");
    QTest::newRow("trusted check") << true << QStringLiteral("ManifestFile 宏未启用，按配置强制现场校验全部受管理文件。");
    QTest::newRow("untrusted check")
        << false << QStringLiteral("ManifestFile 宏未启用，且本地清单原本也不可信：注册表 UpdateState 不是 Complete。");
}

void InstalledStateTest::trustPolicyLogsAndOverrides()
{
    QFETCH(bool, trusted);
    QFETCH(QString, expectedReason);
    LocalManifestState state;
    state.trusted = trusted;
    // In the untrusted row the earlier reason must survive: the policy adds its own text in front
    // and keeps the original after the colon. In the trusted row there is nothing to append.
    state.reason = trusted ? QString() : QStringLiteral("注册表 UpdateState 不是 Complete。");
    state.installedVersion = QStringLiteral("3.1.0");
    state.releaseId = 42;
    state.files.insert(QStringLiteral("a.txt"), ManifestFileEntry{QStringLiteral("a.txt"), 1, QByteArray(32, 'x')});

    QStringList logged;
    {
        // The inner block limits the capture to the policy call; the lines are copied out before
        // the capture is destroyed.
        LogCapture capture;
        applyManifestTrustPolicy(&state);
        logged = capture.typedLines();
    }

    QVERIFY(!state.trusted);
    QCOMPARE(state.reason, expectedReason);
    // The summary line already says trusted= false in both rows, so it is logged after the
    // override. Version, release and file count still show the input values: the policy withdraws
    // trust but keeps the data.
    QCOMPARE(logged,
             (QStringList{QStringLiteral("D|[文件更新][清单策略] ManifestFile 未启用，强制现场校验实际文件。"),
                          QStringLiteral("D|[文件更新] 本地清单检查结果 trusted= false installedVersion= 3.1.0 "
                                         "releaseId= 42 fileCount= 1"),
                          QStringLiteral("W|[文件更新] 本地清单不可信，将现场校验文件。原因：") + expectedReason}));
}

void InstalledStateTest::emptySnapshotRestoresEmptyKey()
{
    const QString app = QStringLiteral("Empty Key App");
    const RegistryStateSnapshot snapshot = readRegistryState(app);
    QVERIFY(!snapshot.exists);
    // An absent key is reported with size -1, which keeps "no record" apart from a recorded size
    // of 0.
    QCOMPARE(snapshot.manifestFileSize, qint64(-1));

    QString error;
    QVERIFY2(markUpdating(app, &error), qPrintable(error));
    QCOMPARE(queryThroughTool(app).value(QStringLiteral("UpdateState")), QStringLiteral("REG_SZ Updating"));
    QVERIFY(readRegistryState(app).exists);

    // Restoring a snapshot of an absent key clears the values but keeps the key that markUpdating
    // created. The successful enumeration proves the key is there, and exists is false again, so
    // exists tells whether state is recorded and not whether the key is present.
    QVERIFY2(restoreRegistryState(app, snapshot, &error), qPrintable(error));
    RegistryStore store;
    QList<RegistryValue> values;
    QCOMPARE(store.enumerateValues(RegistryRoot::LocalMachine, updaterRegistrySubKey(app), &values),
             int(RegistryError::Success));
    QVERIFY(values.isEmpty());
    QVERIFY(!readRegistryState(app).exists);

    // With no key at all there is nothing to restore either.
    QVERIFY(restoreRegistryState(QStringLiteral("Never Written"), snapshot, &error));
    // FileNotFound shows that the restore did not create a key just to leave it empty.
    QCOMPARE(store.openKey(RegistryRoot::LocalMachine, updaterRegistrySubKey(QStringLiteral("Never Written"))),
             int(RegistryError::FileNotFound));
}

void InstalledStateTest::snapshotRestoresValues()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    UpdateManifest manifest = sampleManifest();
    const QByteArray bytes = buildInstalledManifest(kAppName, manifest);
    QString error;
    QVERIFY2(commitRegistryState(kAppName, dir.path(), manifest, bytes, &error), qPrintable(error));
    const RegistryStateSnapshot before = readRegistryState(kAppName);
    QStringList committedOrder;
    const QMap<QString, QString> committed = queryThroughTool(kAppName, &committedOrder);
    if (runningUnderWine())
        QEXPECT_FAIL("", "Wine lists a key's values sorted by name, Windows in the order they were written", Continue);
    QCOMPARE(committedOrder, (QStringList{QStringLiteral("InstallPath"), QStringLiteral("InstalledVersion"),
                                          QStringLiteral("ReleaseId"), QStringLiteral("ManifestFileSize"),
                                          QStringLiteral("ManifestSha256"), QStringLiteral("UpdateState")}));
    // The snapshot holds the size as a 64-bit number, but the registry type is REG_DWORD. With the
    // type pinned here, the comparison after the restore also proves that the value went back as a
    // DWORD.
    QVERIFY(committed.value(QStringLiteral("ManifestFileSize")).startsWith(QStringLiteral("REG_DWORD ")));

    // A later sync marks the key and fails after recording another release.
    QVERIFY(markUpdating(kAppName, &error));
    const RegistryStateSnapshot updating = readRegistryState(kAppName);
    QCOMPARE(updating.updateState, QStringLiteral("Updating"));
    // Marking changes the state and leaves the recorded digest alone, so the key still describes
    // the manifest from before the sync.
    QCOMPARE(updating.manifestSha256, before.manifestSha256);
    manifest.version = QStringLiteral("4.0");
    manifest.releaseId = 12;
    // Overwrites path, version, release, size and digest: the two bytes "{}" give size 2. The
    // restore therefore has to bring back every value and not only UpdateState.
    QVERIFY(commitRegistryState(kAppName, dir.path() + QStringLiteral("/x"), manifest, "{}", &error));
    RegistryStore store;
    // A value the snapshot knows nothing about. The restored key must match the committed one
    // exactly, so the restore has to remove this value as well.
    QVERIFY(store.setString(RegistryRoot::LocalMachine, updaterRegistrySubKey(kAppName), QStringLiteral("Stray"),
                            QStringLiteral("x")) == RegistryError::Success);

    QVERIFY2(restoreRegistryState(kAppName, before, &error), qPrintable(error));
    const RegistryStateSnapshot after = readRegistryState(kAppName);
    QCOMPARE(after.exists, true);
    QCOMPARE(after.installDirectory, before.installDirectory);
    QCOMPARE(after.installedVersion, QStringLiteral("3.1.0"));
    QCOMPARE(after.releaseId, before.releaseId);
    QCOMPARE(after.manifestFileSize, qint64(bytes.size()));
    QCOMPARE(after.manifestSha256, sha256Hex(bytes));
    QCOMPARE(after.updateState, QStringLiteral("Complete"));
    // The restored key is the key the commit left: same values, order and types.
    QStringList order;
    QCOMPARE(queryThroughTool(kAppName, &order), committed);
    QCOMPARE(order, committedOrder);

    // Only the state is expected to change; the version stays readable for whatever handles the
    // recovery.
    QVERIFY(markRecoveryRequired(kAppName));
    const RegistryStateSnapshot recovery = readRegistryState(kAppName);
    QCOMPARE(recovery.updateState, QStringLiteral("RecoveryRequired"));
    QCOMPARE(recovery.installedVersion, QStringLiteral("3.1.0"));
}

// The first two rows are genuine first installs and must read without error. The last two are
// damaged stores, which must be reported instead of passing for a first install.
void InstalledStateTest::unreadableStoreIsNotAFirstInstall_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("readable");
    QTest::newRow("no hive yet") << QString() << true;
    QTest::newRow("hive without the key") << QStringLiteral("other key") << true;
    QTest::newRow("corrupt hive") << QStringLiteral("corrupt") << false;
    QTest::newRow("hive that cannot be read") << QStringLiteral("directory") << false;
}

void InstalledStateTest::unreadableStoreIsNotAFirstInstall()
{
    LOOM_SKIP_WITHOUT_HIVE_FILES();
    QFETCH(QString, damage);
    QFETCH(bool, readable);
    RegistryStore store;
    const QString hive = store.hiveFilePath(RegistryRoot::LocalMachine);
    if (damage == QLatin1String("other key"))
        QCOMPARE(store.createKey(RegistryRoot::LocalMachine, QStringLiteral("Software\\Other")), 0);
    else if (damage == QLatin1String("corrupt"))
        QVERIFY(writeFile(hive, "{\"format\":\"loom-registry-hive\",\"version\":1,\"keys\":["));
    else if (damage == QLatin1String("directory"))
        QVERIFY(QDir().mkpath(hive));
    // The second argument stands for a file that cannot be read. It keeps a missing hive distinct
    // from an empty one in the comparison at the end.
    const QByteArray before = readFile(hive, "<none>");

    // A damaged store is reported twice, once by the registry layer and once by the sync code.
    // Both messages are required in the damaged rows, and none is announced for the readable ones.
    if (!readable)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^\\[Registry\\] Hive file")));
    if (!readable)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^\\[文件更新\\] 无法读取下载器更新状态注册表")));
    RegistryStateSnapshot snapshot;
    // The preset value shows whether the snapshot is cleared. That has to happen on failure too,
    // or a caller could go on with data from an earlier read.
    snapshot.installDirectory = QStringLiteral("stale");
    QString error;
    // The return value and the error are what separate the cases: exists is false in all four
    // rows, so a caller looking only at the snapshot would mistake a damaged store for a first
    // install.
    QCOMPARE(readRegistryState(kAppName, &snapshot, &error), readable);
    QCOMPARE(error, readable ? QString() : QStringLiteral("无法读取下载器更新状态注册表。"));
    QVERIFY(!snapshot.exists);
    QVERIFY(snapshot.installDirectory.isEmpty());
    // Reading must leave the store as it was: a missing hive is not created and a corrupt one is
    // neither repaired nor overwritten.
    QCOMPARE(readFile(hive, "<none>"), before);
}

void InstalledStateTest::deniedRegistryWritesFail()
{
    const QString app = QStringLiteral("Locked App");
    RegistryStore store;
    const int denied = store.setWriteDenied(RegistryRoot::LocalMachine, updaterRegistrySubKey(app), true);
    if (denied == int(RegistryError::NotSupported))
        QSKIP("this build's Windows registry store writes no access lists, so no write can be denied");
    QCOMPARE(denied, int(RegistryError::Success));
    const QString failure = QStringLiteral("无法写入下载器更新状态注册表。");
    QString error;
    QVERIFY(!markUpdating(app, &error));
    QCOMPARE(error, failure);
    // Cleared between the calls so that each comparison sees the message of its own call and not
    // one left over from the call before.
    error.clear();
    QVERIFY(!commitRegistryState(app, QStringLiteral("/opt/x"), sampleManifest(), "{}", &error));
    QCOMPARE(error, failure);
    error.clear();
    // Even a snapshot without values needs write access here, and a refusal has to be reported
    // rather than taken as nothing to do.
    QVERIFY(!restoreRegistryState(app, RegistryStateSnapshot(), &error));
    QCOMPARE(error, failure);
    // This call takes no error argument, so its return value is the only sign of the failure.
    QVERIFY(!markRecoveryRequired(app));
    // None of the four refused calls may have left a value behind; a partial write would show up
    // here as recorded state.
    QVERIFY(!readRegistryState(app).exists);
}

LOOM_TEST_MAIN(InstalledStateTest)
#include "tst_installedstate.moc"
