/*
 * Runs the loom-publish program on small releases in temporary folders and checks what it writes:
 * the update manifest, the file pool, patches from older releases and the version-check document.
 * Manifests are mostly read back with parseUpdateManifest(), addresses are formed with fileUrl()
 * and patches applied with applyDeltaPatch(), so that publisher and updater code are held to one
 * format. The refusal tests expect exit code 1 for content that is turned down and 2 for wrong
 * arguments, and those that expect 1 also check that no manifest was written or that the old one
 * is unchanged.
 */
#include "sync/deltapatch.h"
#include "sync/stagingtransfer.h"
#include "sync/updatemanifest.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"
#include "tests/support/testfiles.h"
#include "tests/support/testtools.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

// Hands back the finished run without judging it, since the tests expect exit codes 0, 1 and 2
// alike.
ToolRun runPublish(const QStringList &arguments)
{
    return runTool(QStringLiteral("loom-publish"), arguments, 60000);
}

// Two stages can fail: the JSON syntax, reported here, and the manifest's content, left to
// parseUpdateManifest(). The tests pass an empty appName for a manifest with its files at the top
// level, and a name to pick one entry below "apps".
bool parseManifestFile(const QString &path, const QString &appName, UpdateManifest *manifest, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(readFile(path), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = parseError.errorString();
        return false;
    }
    return parseUpdateManifest(document, appName, manifest, error);
}

// Ends in a slash, so relative paths can be appended as they are; the expected values below rely
// on that.
const QString kPoolUrl = QStringLiteral("http://127.0.0.1:8080/pool/");

// Stops at the first file that cannot be written and leaves the earlier ones in place, so a caller
// has to end its test on false.
bool writeRelease(const QString &folder, const QMap<QString, QByteArray> &tree)
{
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (!writeFile(folder + QLatin1Char('/') + it.key(), it.value()))
            return false;
    }
    return true;
}

} // namespace

// A slot ending in _data supplies rows to the slot of the same name. Qt Test runs that slot once
// for each row, with init() and cleanup() around each run, so no row sees the home of another.
class LoomPublishTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void manifestDescribesTheTreeAndPoolServesIt();
    void appEntriesAccumulate();
    void refusals_data();
    void refusals();
    void appEntryNeverReplacesUnreadableManifest_data();
    void appEntryNeverReplacesUnreadableManifest();
    void usageErrors_data();
    void usageErrors();
    void downloaderFileAndVersionCheck();
    void downloaderFileWithoutVersionNoteIsRefused();
    void patchesFromOlderReleases();

private:
    TestFunctionHome m_home;
};

void LoomPublishTest::init()
{
    QVERIFY(m_home.start());
}

void LoomPublishTest::cleanup()
{
    m_home.stop();
}

void LoomPublishTest::manifestDescribesTheTreeAndPoolServesIt()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString release = work.filePath(QStringLiteral("release"));
    // Names and contents picked for their edge cases: an empty file, a hidden folder, spaces,
    // non-ASCII letters, and the characters #, % and +, which have a meaning of their own in
    // addresses. The upper-case L and Z matter for the order check further down.
    QMap<QString, QByteArray> tree{
        {QStringLiteral("Loom.exe"), QByteArray(300000, 'L')},
        {QStringLiteral("b.txt"), QByteArray("b")},
        {QStringLiteral("a/Zeta.dat"), QByteArray("zeta")},
        {QStringLiteral("a/alpha.dat"), QByteArray()},
        {QStringLiteral("资源 包/图 片 #1.png"), QByteArray("\x89PNG\r\n", 6)},
        {QStringLiteral("plugins/50% off+more.dll"), QByteArray("percent")},
        {QStringLiteral(".hidden/config.ini"), QByteArray("[x]")},
    };
    for (auto it = tree.cbegin(); it != tree.cend(); ++it)
        QVERIFY(writeFile(release + QLatin1Char('/') + it.key(), it.value()));
    // Folders without files cannot show up through a file path, so the manifest has to name them
    // separately.
    QVERIFY(QDir().mkpath(release + QStringLiteral("/logs/empty")));
    QVERIFY(QDir().mkpath(release + QStringLiteral("/空 目录")));

    const QString out = work.filePath(QStringLiteral("out"));
    // The release id is 2^53 - 1; usageErrors_data() has the next number refused as too large. One
    // managed root is given twice, once with a trailing slash and once in upper case, to see the
    // two merged.
    const ToolRun result = runPublish(
        {QStringLiteral("--release"), release, QStringLiteral("--out"), out, QStringLiteral("--pool-url"), kPoolUrl,
         QStringLiteral("--release-id"), QStringLiteral("9007199254740991"), QStringLiteral("--version"),
         QStringLiteral("3.1.4"), QStringLiteral("--managed-root"), QStringLiteral("plugins/"),
         QStringLiteral("--managed-root"), QStringLiteral("PLUGINS"), QStringLiteral("--preserve"),
         QStringLiteral("logs/**"), QStringLiteral("--preserve"), QStringLiteral("user.cfg"),
         QStringLiteral("--downloader-version"), QStringLiteral("2026.08.01.01"), QStringLiteral("--downloader-url"),
         QStringLiteral("http://127.0.0.1:8080/TandrelLoomDownloader.exe")});
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));

    UpdateManifest manifest;
    QString error;
    const QString manifestPath = out + QStringLiteral("/update-manifest.json");
    QVERIFY2(parseManifestFile(manifestPath, QString(), &manifest, &error), qPrintable(error));
    QCOMPARE(manifest.version, QStringLiteral("3.1.4"));
    QCOMPARE(manifest.releaseId, quint64(9007199254740991ULL));
    QCOMPARE(manifest.manifestVersion, 1);
    QCOMPARE(manifest.downloadBaseUrl, kPoolUrl);
    // "plugins/" and "PLUGINS" become one root, in the spelling given first and without its slash.
    QCOMPARE(manifest.managedRoots, QStringList{QStringLiteral("plugins")});
    QCOMPARE(manifest.preserve, (QStringList{QStringLiteral("logs/**"), QStringLiteral("user.cfg"),
                                             QStringLiteral(".update/**")}));
    QStringList emptyDirs = manifest.emptyDirs;
    emptyDirs.sort();
    QCOMPARE(emptyDirs, (QStringList{QStringLiteral("logs/empty"), QStringLiteral("空 目录")}));
    // The two downloader values are checked in the raw JSON, under the exact key names the
    // publisher writes.
    const QJsonObject root = QJsonDocument::fromJson(readFile(manifestPath)).object();
    QCOMPARE(root.value(QStringLiteral("DownloaderVersion")).toString(), QStringLiteral("2026.08.01.01"));
    QCOMPARE(root.value(QStringLiteral("DownloaderURL")).toString(),
             QStringLiteral("http://127.0.0.1:8080/TandrelLoomDownloader.exe"));

    // Every file once, in the order the engine plans in, with its real size and digest.
    QStringList paths;
    for (const ManifestFileEntry &entry : qAsConst(manifest.files)) {
        paths << entry.path;
        QVERIFY2(tree.contains(entry.path), qPrintable(entry.path));
        QCOMPARE(entry.size, qint64(tree.value(entry.path).size()));
        QCOMPARE(entry.sha256, sha256(tree.value(entry.path)));

        // The file address as the engine forms it, decoded the way a web server maps it to the pool.
        const QUrl url = fileUrl(manifest.downloadBaseUrl, entry.path);
        const QString served = url.path(QUrl::FullyDecoded);
        QVERIFY2(served.startsWith(QLatin1String("/pool/")), qPrintable(served));
        // "/pool/" has 6 characters, so "/pool/plugins/50% off+more.dll" becomes "plugins/50%
        // off+more.dll", the path below the files folder of the output.
        QCOMPARE(readFile(out + QStringLiteral("/files/") + served.mid(6)), tree.value(entry.path));
    }
    QCOMPARE(paths.size(), tree.size());
    QStringList sorted = paths;
    // Lower-casing puts a/alpha.dat before a/Zeta.dat and both before Loom.exe. A plain comparison
    // would put Loom.exe ahead of the two and Zeta ahead of alpha.
    std::sort(sorted.begin(), sorted.end(),
              [](const QString &a, const QString &b) { return a.toLower() < b.toLower(); });
    QCOMPARE(paths, sorted);

    // Publishing the same folder again gives the same document.
    const QByteArray first = readFile(manifestPath);
    // The arguments have to stay the same as in the first run. The output folder is already filled
    // this time, so the run also shows that an existing manifest and pool are no obstacle.
    // Comparing bytes rules out a time stamp or a changing order in the document.
    QCOMPARE(runPublish({QStringLiteral("--release"), release, QStringLiteral("--out"), out,
                         QStringLiteral("--pool-url"), kPoolUrl, QStringLiteral("--release-id"),
                         QStringLiteral("9007199254740991"), QStringLiteral("--version"), QStringLiteral("3.1.4"),
                         QStringLiteral("--managed-root"), QStringLiteral("plugins/"), QStringLiteral("--managed-root"),
                         QStringLiteral("PLUGINS"), QStringLiteral("--preserve"), QStringLiteral("logs/**"),
                         QStringLiteral("--preserve"), QStringLiteral("user.cfg"),
                         QStringLiteral("--downloader-version"), QStringLiteral("2026.08.01.01"),
                         QStringLiteral("--downloader-url"),
                         QStringLiteral("http://127.0.0.1:8080/TandrelLoomDownloader.exe")})
                 .exitCode,
             0);
    QCOMPARE(readFile(manifestPath), first);
}

// Two applications are published one after the other into the same output folder. The second run
// has to keep the entry of the first, and both must then be readable on their own.
void LoomPublishTest::appEntriesAccumulate()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    QVERIFY(writeFile(work.filePath(QStringLiteral("one/one.txt")), "1"));
    QVERIFY(writeFile(work.filePath(QStringLiteral("two/two.txt")), "22"));
    const QString out = work.filePath(QStringLiteral("out"));
    for (const QString &app : {QStringLiteral("one"), QStringLiteral("two")}) {
        // Each application gets a pool folder of its own with a matching address: files/one goes
        // with the pool address plus "one/". The manifest is the only thing the two runs share.
        const ToolRun result = runPublish(
            {QStringLiteral("--release"), work.filePath(app), QStringLiteral("--out"), out, QStringLiteral("--pool-url"),
             kPoolUrl + app + QLatin1Char('/'), QStringLiteral("--pool-dir"), out + QStringLiteral("/files/") + app,
             QStringLiteral("--app"), QStringLiteral("Tandrel ") + app, QStringLiteral("--release-id"),
             QStringLiteral("5")});
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    }
    const QJsonObject root = QJsonDocument::fromJson(readFile(out + QStringLiteral("/update-manifest.json"))).object();
    // With --app nothing may be listed at the top level, or a reader without an application name
    // would find files there. keys() returns the names sorted, so the order of publishing plays no
    // part.
    QVERIFY(!root.contains(QStringLiteral("files")));
    QCOMPARE(root.value(QStringLiteral("apps")).toObject().keys(),
             (QStringList{QStringLiteral("Tandrel one"), QStringLiteral("Tandrel two")}));

    for (const QString &app : {QStringLiteral("one"), QStringLiteral("two")}) {
        UpdateManifest manifest;
        QString error;
        // The entry was published with a capital letter and a space and is asked for here in lower
        // case without the space, so the lookup has to bridge both differences.
        QVERIFY2(parseManifestFile(out + QStringLiteral("/update-manifest.json"), QStringLiteral("tandrel") + app,
                                   &manifest, &error),
                 qPrintable(error));
        QCOMPARE(manifest.files.size(), 1);
        QCOMPARE(manifest.files.first().path, app + QStringLiteral(".txt"));
        // No --version was given, and the release id 5 is expected in its place.
        QCOMPARE(manifest.version, QStringLiteral("5"));
        QCOMPARE(readFile(out + QStringLiteral("/files/%1/%1.txt").arg(app)), readFile(work.filePath(app + QStringLiteral("/") + app + QStringLiteral(".txt"))));
    }
}

// "setup" names what refusals() adds to an otherwise good release. Where it is empty the release
// stays good, and the extra arguments alone must bring about the refusal. "expected" is a part of
// the error text, which ties a row to its own reason and not just to any failure.
void LoomPublishTest::refusals_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QStringList>("extraArguments");
    QTest::addColumn<QString>("expected");
    QTest::newRow("file link") << "filelink" << QStringList() << "symbolic link";
    QTest::newRow("folder link") << "dirlink" << QStringList() << "symbolic link";
    QTest::newRow("backslash in a name") << "backslash" << QStringList() << "cannot install";
    QTest::newRow("colon in a name") << "colon" << QStringList() << "cannot install";
    QTest::newRow("trailing space") << "space" << QStringList() << "cannot install";
    // The folder made for this row is spelled .Update, so the reserved name must be recognized in
    // any letter case.
    QTest::newRow("reserved .update") << "update" << QStringList() << ".update";
    QTest::newRow("rollback folder name") << "rollback" << QStringList() << "reserved for the updater's rollback folders";
    // ok/plain.txt and ok/PLAIN.txt are two files here but would be one on a file system that
    // ignores case.
    QTest::newRow("names differing in case") << "case" << QStringList() << "letter case";
    QTest::newRow("fifo") << "fifo" << QStringList() << "not a file or folder";
    QTest::newRow("preserve above the root") << "" << QStringList{QStringLiteral("--preserve"), QStringLiteral("../x")}
                                             << "preserve 包含非法路径：../x";
    QTest::newRow("managed root with a drive")
        << "" << QStringList{QStringLiteral("--managed-root"), QStringLiteral("C:/x")} << "managedRoots 包含非法路径";
    // An output folder inside the release would put the published files among the files to
    // publish.
    QTest::newRow("output inside the release") << "outinside" << QStringList() << "must not contain each other";
    // The argument says OK where the folder is called ok, so the comparison with the release's
    // files has to ignore case.
    QTest::newRow("managed root that is a file")
        << "" << QStringList{QStringLiteral("--managed-root"), QStringLiteral("OK/plain.txt")}
        << "managed root OK/plain.txt is a file of the release";
    // plain.txt is a file, so nothing below it can be a folder. The check has to look at the
    // parents of a managed root as well as at the root itself.
    QTest::newRow("managed root below a file")
        << "" << QStringList{QStringLiteral("--managed-root"), QStringLiteral("ok/plain.txt/sub")}
        << "is a file of the release";
}

void LoomPublishTest::refusals()
{
    QFETCH(QString, setup);
    QFETCH(QStringList, extraArguments);
    QFETCH(QString, expected);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString release = work.filePath(QStringLiteral("release"));
    // The one good file every row starts from. The checks at the end use it to see that nothing
    // reached the pool and that the release was left alone.
    QVERIFY(writeFile(release + QStringLiteral("/ok/plain.txt"), "plain"));
    QString out = work.filePath(QStringLiteral("out"));
#ifdef Q_OS_WIN
    // A backslash separates folders, "a:b" is a stream of the file "a", names
    // differing in case are one file, and there are no FIFOs.
    if (setup == QLatin1String("backslash") || setup == QLatin1String("colon") || setup == QLatin1String("case")
        || setup == QLatin1String("fifo"))
        QSKIP("no such name or entry on Windows");
#endif
    // Rows with an empty setup fall through the whole chain and change nothing. Windows normally
    // drops a trailing space from a name, and that row is not skipped there, hence
    // writeFileVerbatim() in place of writeFile(). Opening a FIFO for reading would block until a
    // writer comes, so the publisher has to look at the type of an entry before reading it.
    if (setup == QLatin1String("filelink"))
        LOOM_MAKE_SYMBOLIC_LINK(release + QStringLiteral("/ok/plain.txt"), release + QStringLiteral("/ok/link.txt"));
    else if (setup == QLatin1String("dirlink"))
        LOOM_MAKE_SYMBOLIC_LINK(release + QStringLiteral("/ok"), release + QStringLiteral("/okdir"));
    else if (setup == QLatin1String("backslash"))
        QVERIFY(writeFile(release + QStringLiteral("/ok/a\\b.txt"), "x"));
    else if (setup == QLatin1String("colon"))
        QVERIFY(writeFile(release + QStringLiteral("/ok/a:b.txt"), "x"));
    else if (setup == QLatin1String("space"))
        QVERIFY(writeFileVerbatim(release + QStringLiteral("/ok/trailing "), "x"));
    else if (setup == QLatin1String("update"))
        QVERIFY(writeFile(release + QStringLiteral("/.Update/state.json"), "{}"));
    else if (setup == QLatin1String("rollback"))
        QVERIFY(writeFile(release + QStringLiteral("/.incremental_update_rollback_old/x.bin"), "x"));
    else if (setup == QLatin1String("case"))
        QVERIFY(writeFile(release + QStringLiteral("/ok/PLAIN.txt"), "x"));
    else if (setup == QLatin1String("fifo"))
        QCOMPARE(QProcess::execute(QStringLiteral("mkfifo"), {release + QStringLiteral("/ok/pipe")}), 0);
    else if (setup == QLatin1String("outinside"))
        out = release + QStringLiteral("/published");

    const ToolRun result = runPublish(QStringList{QStringLiteral("--release"), release, QStringLiteral("--out"), out,
                                                     QStringLiteral("--pool-url"), kPoolUrl}
                                         + extraArguments);
    // 1 stands for a release or setting that was understood and refused; wrong usage gives 2, see
    // usageErrors().
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains(expected), qPrintable(result.err));
    // Finding neither a manifest nor the good file in the pool means that the refusal came before
    // anything was laid out. For the row with the output inside the release these paths lie below
    // release/published.
    QVERIFY(!QFileInfo::exists(out + QStringLiteral("/update-manifest.json")));
    QVERIFY(!QFileInfo::exists(out + QStringLiteral("/files/ok/plain.txt")));
    QCOMPARE(readFile(release + QStringLiteral("/ok/plain.txt")), QByteArray("plain"));
}

void LoomPublishTest::appEntryNeverReplacesUnreadableManifest_data()
{
    QTest::addColumn<bool>("unreadable");
    QTest::addColumn<QString>("expected");
    // Two ways for an existing manifest to be of no use: its text is cut off, or its text is fine
    // but access is denied.
    QTest::newRow("not JSON") << false << "is not a JSON object; not replacing it";
    QTest::newRow("cannot be opened") << true << "cannot be read";
}

void LoomPublishTest::appEntryNeverReplacesUnreadableManifest()
{
    // Adding an application's entry rewrites the shared manifest; one that
    // cannot be read must stay, or the other applications' entries would be lost.
    QFETCH(bool, unreadable);
    QFETCH(QString, expected);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString release = work.filePath(QStringLiteral("release"));
    QVERIFY(writeFile(release + QStringLiteral("/a.txt"), "a"));
    const QString out = work.filePath(QStringLiteral("out"));
    const QString manifest = out + QStringLiteral("/update-manifest.json");
    // The unreadable variant holds valid JSON, so only the denied access can cause the refusal.
    // The other one breaks off after "Other": and fails to parse.
    const QByteArray old = unreadable ? QByteArray("{\"apps\": {\"Other\": {\"files\": []}}}")
                                      : QByteArray("{\"apps\": {\"Other\": ");
    QVERIFY(writeFile(manifest, old));

    // The program is the first element, so that another program can be put in front of it below.
    // That is also why this test does not go through runPublish().
    QStringList command{toolPath(QStringLiteral("loom-publish")), QStringLiteral("--release"), release,
                        QStringLiteral("--out"), out, QStringLiteral("--pool-url"), kPoolUrl, QStringLiteral("--app"),
                        QStringLiteral("Mine")};
#ifdef Q_OS_WIN
    // Held open by another program that shares nothing: the publisher cannot read it.
    HANDLE held = INVALID_HANDLE_VALUE;
    if (unreadable) {
        // A share mode of 0 makes every other attempt to open the file fail while this handle is
        // open.
        held = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(manifest).utf16()), GENERIC_READ,
                           0, nullptr, OPEN_EXISTING, 0, nullptr);
        QVERIFY(held != INVALID_HANDLE_VALUE);
    }
#else
    if (unreadable) {
        // Root reads any file, so the publisher runs as an unprivileged user who may
        // write the output folder but not read the manifest in it.
        // Writable but not readable: replacing it would succeed and lose what it holds.
        QVERIFY(QFile::setPermissions(manifest, QFileDevice::WriteOwner | QFileDevice::WriteGroup
                                                    | QFileDevice::WriteOther));
        // A QTemporaryDir is accessible to its owner alone. Without these rights another user
        // could not even reach the manifest, and the run would fail for the wrong reason.
        const QFileDevice::Permissions open = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
            | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
            | QFileDevice::WriteOther | QFileDevice::ExeOther;
        QVERIFY(QFile::setPermissions(work.path(), open) && QFile::setPermissions(out, open));
        // For a normal user the missing read permission is enough. Root passes over permissions,
        // so there the user has to be changed.
        if (geteuid() == 0) {
            if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
                QSKIP("running as root without setpriv: an unreadable file cannot be made");
            // The result is setpriv, its options, "--", then the publisher and its own arguments.
            // The "--" keeps setpriv from taking --release and the rest as options of its own.
            command = QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                  QStringLiteral("--clear-groups"), QStringLiteral("--")} + command;
            command.prepend(QStringLiteral("setpriv"));
        }
    }
#endif
    QProcess process;
    // start() takes the list by reference, so takeFirst() has already removed the program from it
    // when the arguments are read.
    process.start(command.takeFirst(), command);
    QVERIFY(process.waitForFinished(60000));
    const QString err = QString::fromUtf8(process.readAllStandardError());
#ifdef Q_OS_WIN
    // Has to be closed before the manifest is read below, or the test would be shut out as well.
    if (held != INVALID_HANDLE_VALUE)
        CloseHandle(held);
#endif
    QCOMPARE(process.exitCode(), 1);
    QVERIFY2(err.contains(expected), qPrintable(err));
    // Gives the owner read access again; without it the comparison on the next line could not see
    // the content.
    QVERIFY(QFile::setPermissions(manifest, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QCOMPARE(readFile(manifest), old);
    // Refused before anything was laid out.
    QVERIFY(!QFileInfo::exists(out + QStringLiteral("/files/a.txt")));
}

void LoomPublishTest::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no release") << QStringList{QStringLiteral("--out"), QStringLiteral("o"), QStringLiteral("--pool-url"), kPoolUrl};
    QTest::newRow("no pool address") << QStringList{QStringLiteral("--release"), QStringLiteral("r"), QStringLiteral("--out"), QStringLiteral("o")};
    // The two release id rows mark the ends of the range: 0 is below it, and 9007199254740992 is
    // one above the id that manifestDescribesTheTreeAndPoolServesIt() publishes with success.
    QTest::newRow("release id zero")
        << QStringList{QStringLiteral("--release"), QStringLiteral("r"), QStringLiteral("--out"), QStringLiteral("o"),
                       QStringLiteral("--pool-url"), kPoolUrl, QStringLiteral("--release-id"), QStringLiteral("0")};
    QTest::newRow("release id too large")
        << QStringList{QStringLiteral("--release"), QStringLiteral("r"), QStringLiteral("--out"), QStringLiteral("o"),
                       QStringLiteral("--pool-url"), kPoolUrl, QStringLiteral("--release-id"),
                       QStringLiteral("9007199254740992")};
    QTest::newRow("stray argument")
        << QStringList{QStringLiteral("--release"), QStringLiteral("r"), QStringLiteral("--out"), QStringLiteral("o"),
                       QStringLiteral("--pool-url"), kPoolUrl, QStringLiteral("extra")};
    QTest::newRow("unknown option")
        << QStringList{QStringLiteral("--release"), QStringLiteral("r"), QStringLiteral("--out"), QStringLiteral("o"),
                       QStringLiteral("--pool-url"), kPoolUrl, QStringLiteral("--fast")};
    // With --downloader-file the version and address are worked out from the file, as
    // downloaderFileAndVersionCheck() shows, so naming either of them as well is a contradiction.
    QTest::newRow("downloader file and version")
        << QStringList{QStringLiteral("--release"), QStringLiteral("r"), QStringLiteral("--out"), QStringLiteral("o"),
                       QStringLiteral("--pool-url"), kPoolUrl, QStringLiteral("--downloader-file"),
                       QStringLiteral("d"), QStringLiteral("--downloader-version"), QStringLiteral("1")};
    QTest::newRow("downloader file and address")
        << QStringList{QStringLiteral("--release"), QStringLiteral("r"), QStringLiteral("--out"), QStringLiteral("o"),
                       QStringLiteral("--pool-url"), kPoolUrl, QStringLiteral("--downloader-file"),
                       QStringLiteral("d"), QStringLiteral("--downloader-url"), QStringLiteral("http://h/")};
    // Patches need the older files as well as their list, so --previous-manifest is valid only
    // together with --previous-pool.
    QTest::newRow("previous manifest without its pool")
        << QStringList{QStringLiteral("--release"), QStringLiteral("r"), QStringLiteral("--out"), QStringLiteral("o"),
                       QStringLiteral("--pool-url"), kPoolUrl, QStringLiteral("--previous-manifest"),
                       QStringLiteral("m.json")};
    QTest::newRow("no patch jobs")
        << QStringList{QStringLiteral("--release"), QStringLiteral("r"), QStringLiteral("--out"), QStringLiteral("o"),
                       QStringLiteral("--pool-url"), kPoolUrl, QStringLiteral("--jobs"), QStringLiteral("0")};
    // --release stands last on purpose, with nothing behind it that could be taken for its value.
    QTest::newRow("option without its value") << QStringList{QStringLiteral("--out"), QStringLiteral("o"),
                                                             QStringLiteral("--pool-url"), kPoolUrl,
                                                             QStringLiteral("--release")};
}

void LoomPublishTest::usageErrors()
{
    QFETCH(QStringList, arguments);
    QCOMPARE(runPublish(arguments).exitCode, 2);
}

void LoomPublishTest::downloaderFileAndVersionCheck()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString release = work.filePath(QStringLiteral("release"));
    QVERIFY(writeFile(release + QStringLiteral("/Loom.exe"), "loom"));
    const QString downloader = toolPath(QStringLiteral("TandrelLoomDownloader"));
    // The output lies two folders deep below "site" because the version-check path starts with
    // "../" and is taken from here: it ends up in site/Loom/release, beside LoomInternalVersion.
    const QString out = work.filePath(QStringLiteral("site/Loom/LoomInternalVersion"));
    const ToolRun result = runPublish(
        {QStringLiteral("--release"), release, QStringLiteral("--out"), out, QStringLiteral("--pool-url"), kPoolUrl,
         QStringLiteral("--app"), QStringLiteral("TandrelLoom"), QStringLiteral("--version"), QStringLiteral("4.0"),
         QStringLiteral("--downloader-file"), downloader, QStringLiteral("--version-check"),
         QStringLiteral("../release/app-version-check-Windows.json")});
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));

    const QString manifestPath = out + QStringLiteral("/update-manifest.json");
    // A missing step in this chain yields an empty object rather than an error; the comparisons
    // below then fail on empty values.
    const QJsonObject entry = QJsonDocument::fromJson(readFile(manifestPath))
                                  .object()
                                  .value(QStringLiteral("apps"))
                                  .toObject()
                                  .value(QStringLiteral("TandrelLoom"))
                                  .toObject();
    // Set by the build. The publisher is not told the version, so it must have read it from the
    // downloader program itself.
    const QString version = QStringLiteral(LOOM_EXPECTED_PRODUCT_VERSION);
    const QByteArray content = readFile(downloader);
    // Without this check a downloader that could not be read would be compared as empty content.
    QVERIFY(!content.isEmpty());
    QCOMPARE(entry.value(QStringLiteral("DownloaderVersion")).toString(), version);
    // A Windows program is addressed by its name, the others by their folder.
    const QString name = QFileInfo(downloader).fileName();
    // Off Windows this stays empty and the expected address ends in the slash after the version.
    // The copy in the pool carries the file name in both cases.
    const QString byName = name.endsWith(QLatin1String(".exe")) ? name : QString();
    QCOMPARE(entry.value(QStringLiteral("DownloaderURL")).toString(),
             kPoolUrl + QStringLiteral("downloader/%1/").arg(version) + byName);
    QCOMPARE(entry.value(QStringLiteral("DownloaderSha256")).toString(), sha256Hex(content));
    // JSON numbers are read as double, so the size is converted to compare like with like.
    QCOMPARE(entry.value(QStringLiteral("DownloaderSize")).toDouble(), double(content.size()));
    // Served from the pool under the name the downloaders ask for.
    QCOMPARE(readFile(out + QStringLiteral("/files/downloader/%1/%2").arg(version, name)), content);

    // The version-check document names the manifest relative to itself.
    const QString checkPath = work.filePath(QStringLiteral("site/Loom/release/app-version-check-Windows.json"));
    const QJsonObject current =
        QJsonDocument::fromJson(readFile(checkPath)).object().value(QStringLiteral("CurrentVersion")).toObject();
    const QString named = current.value(QStringLiteral("updateManifestURL")).toString();
    QCOMPARE(named, QStringLiteral("../LoomInternalVersion/update-manifest.json"));
    QCOMPARE(current.value(QStringLiteral("version")).toString(), QStringLiteral("4.0"));
    // Resolves the relative name the way a client would: "../" leads from release up to Loom, then
    // down into LoomInternalVersion. The document therefore holds no host and works wherever the
    // two folders stay side by side.
    const QUrl served(QStringLiteral("https://cdn.example/Loom/release/app-version-check-Windows.json"));
    QCOMPARE(served.resolved(QUrl(named)).toString(),
             QStringLiteral("https://cdn.example/Loom/LoomInternalVersion/update-manifest.json"));
}

// The version of a --downloader-file is read from the file. A shell script has none to offer, so
// the run must stop with 1 and write no manifest, not publish an entry without a version.
void LoomPublishTest::downloaderFileWithoutVersionNoteIsRefused()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString release = work.filePath(QStringLiteral("release"));
    QVERIFY(writeFile(release + QStringLiteral("/Loom.exe"), "loom"));
    const QString script = work.filePath(QStringLiteral("downloader.sh"));
    QVERIFY(writeFile(script, "#!/bin/sh\n"));
    const QString out = work.filePath(QStringLiteral("out"));
    const ToolRun result = runPublish({QStringLiteral("--release"), release, QStringLiteral("--out"), out,
                                       QStringLiteral("--pool-url"), kPoolUrl, QStringLiteral("--downloader-file"),
                                       script});
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains(QLatin1String("no version note")), qPrintable(result.err));
    QVERIFY(!QFileInfo::exists(out + QStringLiteral("/update-manifest.json")));
}

// Two older releases: each changed file gets a patch from each distinct older
// copy that is worth it, checked against that release's manifest first.
void LoomPublishTest::patchesFromOlderReleases()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    // Version 1 has 200000 bytes, version 2 replaces 300 of them at offset 90000, and version 3
    // adds 20000 at the end, 220000 in all. Both older copies share nearly everything with the new
    // file, so small patches are possible.
    const QByteArray plugin = patternBytes(200000, 1);
    QByteArray pluginEdited = plugin;
    pluginEdited.replace(90000, 300, patternBytes(300, 2));
    const QByteArray pluginV3 = pluginEdited + patternBytes(20000, 3);
    const QMap<QString, QByteArray> v1{{QStringLiteral("plugins/big.dll"), plugin},
                                       {QStringLiteral("data.bin"), patternBytes(100000, 4)},
                                       {QStringLiteral("same.txt"), QByteArray("same")},
                                       {QStringLiteral("tiny.txt"), QByteArray("tiny v1")}};
    // Only big.dll changes from the first release to the second. data.bin and tiny.txt are the
    // same in both, so they have one distinct older copy each, while big.dll has two.
    QMap<QString, QByteArray> v2 = v1;
    v2.insert(QStringLiteral("plugins/big.dll"), pluginEdited);
    QMap<QString, QByteArray> v3 = v2;
    v3.insert(QStringLiteral("plugins/big.dll"), pluginV3);
    v3.insert(QStringLiteral("data.bin"), patternBytes(100000, 5)); // unrelated to every older copy
    v3.insert(QStringLiteral("tiny.txt"), QByteArray("tiny v3"));
    v3.insert(QStringLiteral("new.txt"), QByteArray("new"));
    for (const auto &release : {std::make_pair("r1", v1), std::make_pair("r2", v2), std::make_pair("r3", v3)})
        QVERIFY(writeRelease(work.filePath(QLatin1String(release.first)), release.second));

    // Each id gets its own output folder (out1, out2, out3), so the older manifests and pools are
    // still there when the third release is published.
    const auto publish = [&](const char *release, int id, const QStringList &extra) {
        return runPublish(QStringList{QStringLiteral("--release"), work.filePath(QLatin1String(release)),
                                      QStringLiteral("--out"), work.filePath(QStringLiteral("out%1").arg(id)),
                                      QStringLiteral("--pool-url"), kPoolUrl, QStringLiteral("--release-id"),
                                      QString::number(id)}
                          + extra);
    };
    QCOMPARE(publish("r1", 1, {}).exitCode, 0);
    QCOMPARE(publish("r2", 2, {}).exitCode, 0);
    // r2's folder stands in for its pool; r1's pool copy of tiny.txt no longer is what r1 lists.
    QVERIFY(writeFile(work.filePath(QStringLiteral("out1/files/tiny.txt")), "tampered"));
    // Manifests and pools are paired in the order given. The first manifest is passed as a path
    // and the second as a file address, so both forms are covered.
    const ToolRun run = publish("r3", 3,
                                {QStringLiteral("--previous-manifest"), work.filePath(QStringLiteral("out1/update-manifest.json")),
                                 QStringLiteral("--previous-pool"), work.filePath(QStringLiteral("out1/files")),
                                 QStringLiteral("--previous-manifest"),
                                 QUrl::fromLocalFile(work.filePath(QStringLiteral("out2/update-manifest.json"))).toString(),
                                 QStringLiteral("--previous-pool"), work.filePath(QStringLiteral("r2")),
                                 QStringLiteral("--jobs"), QStringLiteral("2")});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // The one skipped copy is the altered tiny.txt of the first release. It costs a patch and a
    // warning but does not fail the run.
    QVERIFY2(run.out.contains(QStringLiteral("from 2 older releases, 1 older copies missing or changed, skipped")),
             qPrintable(run.out));
    QVERIFY2(run.err.contains(QStringLiteral("no patch for tiny.txt")), qPrintable(run.err));

    UpdateManifest manifest;
    QString error;
    const QString out = work.filePath(QStringLiteral("out3"));
    QVERIFY2(parseManifestFile(out + QStringLiteral("/update-manifest.json"), QString(), &manifest, &error),
             qPrintable(error));
    // same.txt did not change and new.txt has no older copy, so neither can appear here.
    QStringList withPatches = manifest.fileDeltas.keys();
    withPatches.sort();
    // data.bin: no patch below half of it; tiny.txt: r1's copy is skipped, r2's patch too large for 7 bytes.
    QCOMPARE(withPatches, QStringList{QStringLiteral("plugins/big.dll")});
    const QVector<ManifestFileDelta> patches = manifest.fileDeltas.value(QStringLiteral("plugins/big.dll"));
    QCOMPARE(patches.size(), 2);
    // In the order of the --previous-manifest options; the patches are expected in that order too.
    const QList<QByteArray> references{plugin, pluginEdited};
    for (int i = 0; i < patches.size(); ++i) {
        const ManifestFileDelta &patch = patches.at(i);
        QCOMPARE(patch.fromSha256, sha256(references.at(i)));
        // The path is made of the digests of the new and the old content, not of file names or
        // release ids.
        QCOMPARE(patch.path, QStringLiteral("deltas/%1/%2.zst").arg(sha256Hex(pluginV3), sha256Hex(references.at(i))));
        const QString patchFile = out + QStringLiteral("/files/") + patch.path;
        QCOMPARE(QFileInfo(patchFile).size(), patch.size);
        // A patch is kept only below half the size of the file it saves: here under 110000 of
        // 220000 bytes.
        QVERIFY(patch.size * 2 < pluginV3.size());
        QCOMPARE(sha256(readFile(patchFile)), patch.sha256);
        // The patch rebuilds the new file from the older copy.
        QVERIFY(writeFile(work.filePath(QStringLiteral("reference")), references.at(i)));
        QByteArray digest;
        QVERIFY2(applyDeltaPatch(work.filePath(QStringLiteral("reference")), patchFile,
                                 work.filePath(QStringLiteral("rebuilt")), pluginV3.size(), {}, &digest, &error),
                 qPrintable(error));
        QVERIFY(readFile(work.filePath(QStringLiteral("rebuilt"))) == pluginV3);
    }
    // Only kept patches stay in the pool.
    QDirIterator it(out + QStringLiteral("/files/deltas"), QDir::Files, QDirIterator::Subdirectories);
    // Two files, the patches for big.dll. A rejected attempt for data.bin or tiny.txt left behind
    // would raise the count.
    int files = 0;
    while (it.hasNext()) {
        it.next();
        ++files;
    }
    QCOMPARE(files, 2);
}

LOOM_TEST_MAIN(LoomPublishTest)
#include "tst_loompublish.moc"
