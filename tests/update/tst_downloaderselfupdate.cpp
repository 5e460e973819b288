/*
 * Exercises the downloader's update of itself, from comparing version texts and building the
 * download address up to whole runs against a local HTTP server. A whole run reads a manifest,
 * fetches the offered program to a ".downloading" file beside the installed copy, checks it, swaps
 * it in and starts it. Tests set up the server with serve(), start the update with run() and learn
 * what was started from recorded(), which reads a file the new program writes. init() has to come
 * first, because it creates the server and the folders and sets the environment variable that
 * tells the started program where to write.
 */
#include "app/productprofile.h"
#include "net/documentsignature.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"
#include "tests/support/testserver.h"
#include "tests/support/testtools.h"
#include "update/downloaderselfupdate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

namespace {

// Both the file name under the served /dl/ folder and the name of the installed copy.
const QString kExecutable = QStringLiteral("TandrelLoomDownloader");
// Has to equal the version inside the recorder program, which reports itself as 2026.7.10.1.
// Leading zeros do not matter to the comparison, but another number would make the update refuse
// the file.
const QString kServerVersion = QStringLiteral("2026.07.10.01");

// A script doing what the recorder program does: no program image, so it is refused.
const QByteArray kRecorderScript =
    "#!/bin/sh\n"
    "{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$LOOM_RECORD_FILE.part\"\n"
    "mv \"$LOOM_RECORD_FILE.part\" \"$LOOM_RECORD_FILE\"\n";

// The newer downloader offered: a real program with the server's version in its
// note that records its working folder and arguments.
QByteArray recorder()
{
    // Read once per process; later calls share the same bytes.
    static const QByteArray bytes = readFile(QStringLiteral(LOOM_RELAUNCH_RECORDER));
    return bytes;
}

// The same program with an unusable loader path: a whole image of the
// offered version that cannot be started.
QByteArray unstartableRecorder()
{
    // Writing to this copy detaches it, so the bytes kept by recorder() stay startable for other
    // tests.
    QByteArray bytes = recorder();
    const int interpreter = bytes.indexOf("/lib");
    // Overwrites one byte in place, so "/lib64/..." becomes "/Xib64/..." and neither the size nor
    // any offset in the image changes. If no such path is found near the start (indexOf gives -1),
    // the program stays startable and the tests that expect a failed start will fail.
    if (interpreter > 0 && interpreter < 1024)
        bytes[interpreter + 1] = 'X';
    return bytes;
}

// Starts from a complete product entry with an empty file list and lays the downloader fields over
// it.
QJsonObject entryWith(const QJsonObject &downloader)
{
    QJsonObject entry{{QStringLiteral("files"), QJsonArray()},
                      {QStringLiteral("releaseId"), 3},
                      {QStringLiteral("manifestVersion"), 1},
                      {QStringLiteral("downURL"), QStringLiteral("http://127.0.0.1:1/pool/")}};
    // insert() replaces the value of a key that is already there, so a caller can also override
    // the defaults above.
    for (auto it = downloader.begin(); it != downloader.end(); ++it)
        entry.insert(it.key(), it.value());
    return entry;
}

// Nests the entry as apps, then product name, the place where the update looks for it.
QByteArray manifestWith(const QJsonObject &downloader)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("apps"),
                                      QJsonObject{{ProductProfile::productAppName(), entryWith(downloader)}}}})
        .toJson();
}

} // namespace

// Qt Test runs the private slots in the order declared, with init() and cleanup() around each test
// function and again around each of its data rows. A _data function runs before init(), so it
// cannot use m_server or the folders; that is why the tables hold fixed addresses and the %base
// placeholder.
class DownloaderSelfUpdateTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void compareVersions_data();
    void compareVersions();
    void downloadUrl_data();
    void downloadUrl();
    void fetchCopiesLocalFiles();
    void fetchRefusesEmptyAndMissing_data();
    void fetchRefusesEmptyAndMissing();
    void fetchOverTheNetwork();

    void skips_data();
    void skips();
    void manifestProblemsFail_data();
    void manifestProblemsFail();
    void replacesAndRelaunches_data();
    void replacesAndRelaunches();
    void relativeBasePathReachesTheNewProcessResolved();
    void upperCaseExeAddressIsUsedUnchanged();
    void staleBackupWithoutCopyIsMovedBackFirst();
    void runningFromInstallDirectoryFails();
    void failedStartRestoresOldCopy();
    void digestDecidesBeforeAnythingIsReplaced_data();
    void digestDecidesBeforeAnythingIsReplaced();
    void cancelDuringDownloadKeepsOldCopy();
    void refusedOfferIsNotFetchedAgain();
    void relaunchedCopyDropsTheBackup();
    void replacementThatNeverReportedBackIsUndone();
    void signedManifestVouchesForTheDownloader_data();
    void signedManifestVouchesForTheDownloader();

private:
    // The installed copy; the ".downloading" and ".selfupdate.backup" files are named by appending
    // to this path.
    QString target() const { return m_install->filePath(kExecutable); }
    // Lies outside the installation folder, so the record never mixes with the files an update
    // leaves there.
    QString recordFile() const { return m_outside->filePath(QStringLiteral("record.txt")); }
    // A request that allows the self-update. For an installation folder /tmp/t-Ab the base path is
    // /tmp, and the stored arguments repeat the product name, that base and the language.
    ManifestUpdateParameters parameters() const
    {
        ManifestUpdateParameters result;
        result.appName = ProductProfile::productAppName();
        result.installBasePath = QFileInfo(m_install->path()).path();
        result.installDirectory = m_install->path();
        result.languageCode = QStringLiteral("en");
        result.allowSelfUpdate = true;
        result.arguments = QStringList{result.appName, result.installBasePath, result.languageCode};
        return result;
    }
    // The default running version is older than kServerVersion, so an offer counts as newer unless
    // a test says otherwise. The running executable is placed outside the installation folder,
    // which the update requires before it replaces the installed copy.
    DownloaderSelfUpdateOptions options(const QString &runningVersion = QStringLiteral("2026.07.09.08")) const
    {
        DownloaderSelfUpdateOptions result;
        result.runningExecutablePath = m_outside->filePath(kExecutable);
        result.runningVersion = runningVersion;
        return result;
    }
    // Serves the manifest naming a downloader in folder /dl/ and the downloader itself.
    void serve(const QByteArray &downloader, QJsonObject extra = QJsonObject())
    {
        QJsonObject fields{{QStringLiteral("DownloaderVersion"), kServerVersion},
                           {QStringLiteral("DownloaderURL"), m_server->httpUrl(QStringLiteral("/dl/")).toString()}};
        // Extra fields win over the two defaults, which lets a test announce another version or
        // address while the program stays available under /dl/.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            fields.insert(it.key(), it.value());
        m_server->setResponse(QStringLiteral("/manifest.json"), TestResponse::ok(manifestWith(fields)));
        m_server->setResponse(QStringLiteral("/dl/") + kExecutable, TestResponse::ok(downloader));
    }
    // Does not ask for the error kind; a test that needs it calls runDownloaderSelfUpdate()
    // directly.
    bool run(const ManifestUpdateParameters &request, bool *launched, QString *error,
             const DownloaderSelfUpdateOptions &with, const std::atomic<int> *cancel = nullptr)
    {
        return runDownloaderSelfUpdate(request, m_server->httpUrl(QStringLiteral("/manifest.json")).toString(), cancel,
                                       launched, error, with);
    }
    // The started program runs on its own, so its record may appear well after run() has returned.
    // Gives the working folder followed by one entry per argument, or an empty list if nothing
    // appears within ten seconds.
    QStringList recorded() const
    {
        if (!waitFor([this]() { return QFileInfo::exists(recordFile()); }, 10000))
            return QStringList();
        // Skipping empty parts drops the piece after the final newline; an empty argument would
        // vanish in the same way.
        return QString::fromUtf8(readFile(recordFile())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // Nothing left of a commit in the installation folder but the copy itself
    // (and, after a start, the backup that the new copy drops once it runs).
    void verifyNoLeftovers(bool backupKept = false) const
    {
        // A failed check here returns only from this helper. The test is marked as failed, but its
        // remaining lines still run.
        QVERIFY(!QFileInfo::exists(target() + QStringLiteral(".downloading")));
        QCOMPARE(QFileInfo::exists(target() + QStringLiteral(".selfupdate.backup")), backupKept);
    }

    // Created anew by init() and released by cleanup(), so neither responses nor request counts
    // carry over from one data row to the next.
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<QTemporaryDir> m_install;
    std::unique_ptr<QTemporaryDir> m_outside;
    std::unique_ptr<QTemporaryDir> m_registry;
};

void DownloaderSelfUpdateTest::init()
{
    m_server.reset(new TestServer);
    QString error;
    QVERIFY2(m_server->start(&error), qPrintable(error));
    m_install.reset(new QTemporaryDir);
    m_outside.reset(new QTemporaryDir);
    m_registry.reset(new QTemporaryDir);
    // A failure in init() keeps the test function from running at all, so the tests need not check
    // the folders again.
    QVERIFY(m_install->isValid() && m_outside->isValid() && m_registry->isValid());
    // A started program inherits this process's environment, which is how it learns the record
    // path without an extra argument that would show up in the record.
    qputenv("LOOM_RECORD_FILE", QFile::encodeName(recordFile()));
    // Refused offers are remembered in the registry: each function starts without any.
    qputenv("TANDREL_REGISTRY_DIR", QFile::encodeName(m_registry->path()));
    // These bytes are both served and used as the expected content, so comparisons would mean
    // little if they were empty.
    QVERIFY(!recorder().isEmpty());
}

void DownloaderSelfUpdateTest::cleanup()
{
    m_server.reset();
    m_install.reset();
    m_outside.reset();
    m_registry.reset();
    // The trusted keys belong to the process, not to this object. A key left behind would make
    // later runs with unsigned manifests fail for want of a signature.
    resetTrustedDocumentKeys();
}

// Expected values are the sign of left compared with right: -1, 0 or 1.
void DownloaderSelfUpdateTest::compareVersions_data()
{
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("right");
    QTest::addColumn<int>("expected");
    // Decided at the third position: 2026 and 7 are equal, then 9 is less than 10.
    QTest::newRow("newer server") << "2026.07.09.08" << "2026.07.10.01" << -1;
    QTest::newRow("numerically equal") << "2026.07.09.08" << "2026.7.9.8" << 0;
    QTest::newRow("missing positions are 0") << "2026.7" << "2026.7.0.0" << 0;
    QTest::newRow("longer is higher when the rest is not 0") << "2026.7.0.1" << "2026.7" << 1;
    QTest::newRow("numbers, not text") << "1.10" << "1.9" << 1;
    // Letters, punctuation and outer spaces only separate the numbers, so the left side reads as
    // 2, 3, 4.
    QTest::newRow("any separators") << " v2_3-build4 " << "2.3.4" << 0;
    QTest::newRow("same text ignoring case") << "Beta" << "BETA" << 0;
    QTest::newRow("text only") << "alpha" << "beta" << -1;
    // Without digits on one side there are no numbers to compare; the result agrees with text
    // order, where "s" comes after "1".
    QTest::newRow("text against numbers") << "stable" << "1.0" << 1;
    // The first part exceeds 64 bits. The result fits a value of 0 for it: 0.1 is below 0.2,
    // whereas text order would give 1 because "9" follows "0".
    QTest::newRow("huge part does not parse") << "99999999999999999999.1" << "0.2" << -1;
}

void DownloaderSelfUpdateTest::compareVersions()
{
    QFETCH(QString, left);
    QFETCH(QString, right);
    QFETCH(int, expected);
    // The leading colons are needed, since this slot has the same name as the free function and
    // would hide it.
    QCOMPARE(::compareVersions(left, right), expected);
    // Swapping the sides must flip the sign, so each row also covers the opposite direction.
    QCOMPARE(::compareVersions(right, left), -expected);
}

// An address ending in .exe, in any letter case, names the file itself; other addresses are
// folders to which the executable name is added.
void DownloaderSelfUpdateTest::downloadUrl_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("expected");
    QTest::newRow("folder") << "https://cdn.example/Loom/dl/" << "https://cdn.example/Loom/dl/TandrelLoomDownloader";
    QTest::newRow("folder without slash") << "https://cdn.example/Loom/dl"
                                          << "https://cdn.example/Loom/dl/TandrelLoomDownloader";
    // Outer spaces are trimmed, but the spelling of the file name is left alone because a server
    // may distinguish case.
    QTest::newRow("upper-case EXE kept") << " https://cdn.example/Loom/Next.EXE "
                                         << "https://cdn.example/Loom/Next.EXE";
    // An extension other than .exe does not make the address a file, so the name is added even
    // after setup.bin.
    QTest::newRow("other file is a folder") << "https://cdn.example/Loom/setup.bin"
                                            << "https://cdn.example/Loom/setup.bin/TandrelLoomDownloader";
    // An address without a scheme gets http.
    QTest::newRow("host only") << "cdn.example" << "http://cdn.example/TandrelLoomDownloader";
    // An invalid address gives an empty URL, which a full run reports as an unusable download
    // address.
    QTest::newRow("unusable") << "%%%" << "";
}

void DownloaderSelfUpdateTest::downloadUrl()
{
    QFETCH(QString, address);
    QFETCH(QString, expected);
    QCOMPARE(downloaderDownloadUrl(address, kExecutable).toString(), expected);
}

void DownloaderSelfUpdateTest::fetchCopiesLocalFiles()
{
    // More than two chunks, not a multiple of the chunk size.
    QByteArray content;
    // Consecutive numbers make the content differ from place to place, so a chunk that is lost,
    // repeated or swapped changes the result. A constant fill would hide a swap.
    for (int i = 0; content.size() < 2 * 1024 * 1024 + 12345; ++i)
        content += QByteArray::number(i) + ' ';
    const QString source = m_outside->filePath(QStringLiteral("new"));
    QVERIFY(writeFile(source, content));
    // A file left by an earlier fetch must be overwritten, not appended to; the exact comparison
    // below would show old bytes.
    QVERIFY(writeFile(target() + QStringLiteral(".downloading"), "stale"));

    QString error;
    QVERIFY2(fetchDownloaderToTemp(QUrl::fromLocalFile(source), target(), nullptr, &error), qPrintable(error));
    QCOMPARE(readFile(target() + QStringLiteral(".downloading")), content);
    // Fetching only prepares the temporary file. Putting it in place of the installed copy is a
    // later step.
    QVERIFY(!QFileInfo::exists(target()));

    // Cancelled before the first chunk: nothing is left.
    std::atomic<int> cancel{1};
    // The temporary file from the first fetch still exists here, so the check below also shows
    // that a cancelled fetch removes it.
    QVERIFY(!fetchDownloaderToTemp(QUrl::fromLocalFile(source), target(), &cancel, &error));
    QCOMPARE(error, QStringLiteral("更新已取消。"));
    QVERIFY(!QFileInfo::exists(target() + QStringLiteral(".downloading")));
}

// The expected texts are only the beginnings of the messages, because the end may carry a reason
// from the system or the network.
void DownloaderSelfUpdateTest::fetchRefusesEmptyAndMissing_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty local file") << "empty" << "下载器更新文件为空。";
    QTest::newRow("missing local file") << "missing" << "打开下载器更新文件失败：";
    QTest::newRow("empty body") << "empty-body" << "下载器更新文件为空。";
    QTest::newRow("server error") << "404" << "获取网络文件失败：";
}

void DownloaderSelfUpdateTest::fetchRefusesEmptyAndMissing()
{
    QFETCH(QString, kind);
    QFETCH(QString, expected);
    QUrl address;
    if (kind == QLatin1String("empty") || kind == QLatin1String("missing")) {
        const QString source = m_outside->filePath(QStringLiteral("new"));
        // For "missing" nothing is written. The folder is new for each row, so the path cannot
        // hold a file from the row before.
        if (kind == QLatin1String("empty"))
            QVERIFY(writeFile(source, QByteArray()));
        address = QUrl::fromLocalFile(source);
    } else {
        m_server->setResponse(QStringLiteral("/new"), kind == QLatin1String("404") ? TestResponse::error(404)
                                                                                    : TestResponse::ok(QByteArray()));
        address = m_server->httpUrl(QStringLiteral("/new"));
    }
    QString error;
    QVERIFY(!fetchDownloaderToTemp(address, target(), nullptr, &error));
    QVERIFY2(error.startsWith(expected), qPrintable(error));
    // A refused fetch must not leave an empty or partial file that a later step could mistake for
    // a download.
    QVERIFY(!QFileInfo::exists(target() + QStringLiteral(".downloading")));
}

void DownloaderSelfUpdateTest::fetchOverTheNetwork()
{
    const QByteArray content(300000, 'n');
    m_server->setResponse(QStringLiteral("/new"), TestResponse::ok(content));
    QString error;
    QVERIFY2(fetchDownloaderToTemp(m_server->httpUrl(QStringLiteral("/new")), target(), nullptr, &error),
             qPrintable(error));
    QCOMPARE(readFile(target() + QStringLiteral(".downloading")), content);
}

// Cases in which there is nothing to do, which counts as success without a start.
void DownloaderSelfUpdateTest::skips_data()
{
    QTest::addColumn<QString>("serverVersion");
    QTest::addColumn<QString>("runningVersion");
    QTest::addColumn<bool>("installBuiltCopy");
    QTest::newRow("no server version") << QString() << "2026.07.09.08" << false;
    QTest::newRow("running is equal") << "2026.7.9.8" << "2026.07.09.08" << false;
    // An older offer is ignored, so a server cannot take a running downloader back to an earlier
    // version.
    QTest::newRow("running is newer") << "2026.07.09.07" << "2026.07.09.08" << false;
    // The copy in the installation folder carries the build's version in its note.
    QTest::newRow("installed copy already at the server version")
        << QStringLiteral(LOOM_EXPECTED_PRODUCT_VERSION) << "2026.01.01.01" << true;
}

void DownloaderSelfUpdateTest::skips()
{
    QFETCH(QString, serverVersion);
    QFETCH(QString, runningVersion);
    QFETCH(bool, installBuiltCopy);
    QJsonObject fields{{QStringLiteral("DownloaderURL"), m_server->httpUrl(QStringLiteral("/dl/")).toString()}};
    // Leaving the field out altogether stands for a server that offers no downloader version.
    if (!serverVersion.isEmpty())
        fields.insert(QStringLiteral("DownloaderVersion"), serverVersion);
    m_server->setResponse(QStringLiteral("/manifest.json"), TestResponse::ok(manifestWith(fields)));
    // If a skipped offer were fetched after all, this script would be refused as no program, and
    // run() would fail in addition to the request count.
    m_server->setResponse(QStringLiteral("/dl/") + kExecutable, TestResponse::ok(kRecorderScript));
    if (installBuiltCopy)
        QVERIFY(QFile::copy(toolPath(QStringLiteral("TandrelLoomDownloader")), target()));
    // The same call is made before and after the run, so the comparison covers both an unchanged
    // copy and one that was never there.
    const QByteArray before = readFile(target(), "missing");

    // Starts as true so that the check below proves the update itself sets it to false.
    bool launched = true;
    QString error;
    QVERIFY2(run(parameters(), &launched, &error, options(runningVersion)), qPrintable(error));
    QVERIFY(!launched);
    QCOMPARE(m_server->requestCount(QStringLiteral("/dl/") + kExecutable), 0);
    QCOMPARE(readFile(target(), "missing"), before);
    verifyNoLeftovers();
}

// Each document is broken in one way, and each row expects the message belonging to that fault.
void DownloaderSelfUpdateTest::manifestProblemsFail_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("expected");
    QTest::newRow("not json") << QByteArray("{") << "下载器更新清单 JSON 解析失败：";
    QTest::newRow("array") << QByteArray("[1]") << "下载器更新清单不是 JSON 对象。";
    QTest::newRow("no entry") << QByteArray(R"({"apps": {"Other": {"files": []}}})")
                              << "下载器更新清单中找不到软件：TandrelLoom";
    QTest::newRow("no address") << manifestWith({{QStringLiteral("DownloaderVersion"), kServerVersion}})
                                << "下载器更新清单缺少 DownloaderURL 字段。";
    // The version is 5 + 70 = 75 characters long, over the limit of 64.
    QTest::newRow("version too long")
        << manifestWith({{QStringLiteral("DownloaderVersion"), QStringLiteral("2026.") + QString(70, '1')},
                         {QStringLiteral("DownloaderURL"), QStringLiteral("http://127.0.0.1:1/dl/")}})
        << "服务器提供的 DownloaderVersion 过长（超过 64 个字符）。";
    // 0x7f is the DELETE character, a control character that lies above the printable ASCII range
    // and is easily missed by a check for values below 32.
    QTest::newRow("version with a control character")
        << manifestWith({{QStringLiteral("DownloaderVersion"), QStringLiteral("2026.8\x7f")},
                         {QStringLiteral("DownloaderURL"), QStringLiteral("http://127.0.0.1:1/dl/")}})
        << "服务器提供的 DownloaderVersion 含有控制字符。";
    QTest::newRow("unusable address")
        << manifestWith({{QStringLiteral("DownloaderVersion"), kServerVersion},
                         {QStringLiteral("DownloaderURL"), QStringLiteral("%%%")}})
        << "下载器下载地址无效：%%%";
}

void DownloaderSelfUpdateTest::manifestProblemsFail()
{
    QFETCH(QByteArray, document);
    QFETCH(QString, expected);
    m_server->setResponse(QStringLiteral("/manifest.json"), TestResponse::ok(document));
    bool launched = true;
    QString error;
    QVERIFY(!run(parameters(), &launched, &error, options()));
    // Only the beginning is compared, since the JSON parser's own description follows in the first
    // row.
    QVERIFY2(error.startsWith(expected), qPrintable(error));
    QVERIFY(!launched);
}

void DownloaderSelfUpdateTest::replacesAndRelaunches_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("simplicity");
    QTest::addColumn<bool>("oldCopy");
    QTest::addColumn<QStringList>("expected"); // %base is the installation base
    QTest::newRow("same command line")
        << QStringList{"TandrelLoom", "%base", "en"} << false << true << QStringList{"TandrelLoom", "%base", "en"};
    // The flag comes in twice, first and last, and must go out once, after the positional
    // arguments.
    QTest::newRow("--Simplicity once, last")
        << QStringList{"--Simplicity", "TandrelLoom", "%base", "zh_CN", "--Simplicity"} << true << true
        << QStringList{"TandrelLoom", "%base", "zh_CN", "--Simplicity"};
    // With no stored arguments the command line is built from the product name, base path and
    // language of the request.
    QTest::newRow("no stored arguments, no old copy")
        << QStringList() << true << false << QStringList{"TandrelLoom", "%base", "en", "--Simplicity"};
}

void DownloaderSelfUpdateTest::replacesAndRelaunches()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, simplicity);
    QFETCH(bool, oldCopy);
    QFETCH(QStringList, expected);
    serve(recorder());
    if (oldCopy)
        QVERIFY(writeFile(target(), "old downloader"));
    ManifestUpdateParameters request = parameters();
    // The temporary folder's path is known only now, so the placeholder is filled in both the
    // arguments given and the arguments expected.
    arguments.replaceInStrings(QStringLiteral("%base"), request.installBasePath);
    expected.replaceInStrings(QStringLiteral("%base"), request.installBasePath);
    request.arguments = arguments;
    request.simplicity = simplicity;

    bool launched = false;
    QString error;
    QVERIFY2(run(request, &launched, &error, options()), qPrintable(error));
    QVERIFY(launched);
    QCOMPARE(m_server->requestCount(QStringLiteral("/dl/") + kExecutable), 1);
    QCOMPARE(readFile(target()), recorder());
    // An HTTP body carries no file mode, so the update has to make the new file executable before
    // it can start it.
    QVERIFY(QFileInfo(target()).permissions() & QFileDevice::ExeOwner);
    // A backup exists only if there was an old copy to move aside, and it outlives the start so
    // that a new copy that fails early can still be undone.
    verifyNoLeftovers(oldCopy);
    if (oldCopy)
        QCOMPARE(readFile(target() + QStringLiteral(".selfupdate.backup")), QByteArray("old downloader"));
    // The program reports its working folder with symbolic links resolved, while the temporary
    // path may contain one; the canonical path makes the two comparable.
    QCOMPARE(recorded(), QStringList{QFileInfo(m_install->path()).canonicalFilePath()} + expected);
}

void DownloaderSelfUpdateTest::relativeBasePathReachesTheNewProcessResolved()
{
    // The new copy runs in the installation folder, where the relative base
    // path this process was given would name another folder.
    serve(recorder());
    const QString base = QFileInfo(m_install->path()).path();
    const QString previous = QDir::currentPath();
    // With the installation in /tmp/t-Ab the base is /tmp, so the current folder becomes / and the
    // relative base path is "tmp".
    QVERIFY(QDir::setCurrent(QFileInfo(base).path()));
    // The current folder belongs to the whole process. The guard puts it back even when a failed
    // check returns early.
    const auto restore = qScopeGuard([&previous]() { QDir::setCurrent(previous); });
    const QString relativeBase = QFileInfo(base).fileName();
    ManifestUpdateParameters request = parameters();
    request.installBasePath = relativeBase;
    request.installDirectory = relativeBase + QLatin1Char('/') + QFileInfo(m_install->path()).fileName();
    // The stored arguments hold the relative path too, so it is not enough to resolve the
    // installation folder: the argument itself must be rewritten.
    request.arguments = QStringList{request.appName, relativeBase, request.languageCode};

    bool launched = false;
    QString error;
    QVERIFY2(run(request, &launched, &error, options()), qPrintable(error));
    QVERIFY(launched);
    // The third entry is the absolute base path, although the request named it relatively.
    QCOMPARE(recorded(), (QStringList{QFileInfo(m_install->path()).canonicalFilePath(), request.appName, base,
                                      request.languageCode}));
}

void DownloaderSelfUpdateTest::upperCaseExeAddressIsUsedUnchanged()
{
    // The empty body under /dl/ would fail as an empty file if the update fetched from the default
    // folder instead.
    serve(QByteArray(), {{QStringLiteral("DownloaderURL"), m_server->httpUrl(QStringLiteral("/x/Loom.EXE")).toString()}});
    m_server->setResponse(QStringLiteral("/x/Loom.EXE"), TestResponse::ok(recorder()));
    bool launched = false;
    QString error;
    QVERIFY2(run(parameters(), &launched, &error, options()), qPrintable(error));
    QVERIFY(launched);
    QCOMPARE(m_server->requestCount(QStringLiteral("/x/Loom.EXE")), 1);
    // Shows that the address was not taken for a folder.
    QCOMPARE(m_server->requestCount(QStringLiteral("/x/Loom.EXE/") + kExecutable), 0);
    // The copy keeps the running executable's name whatever the address calls it.
    QCOMPARE(readFile(target()), recorder());
    QVERIFY(!recorded().isEmpty());
}

void DownloaderSelfUpdateTest::staleBackupWithoutCopyIsMovedBackFirst()
{
    // The new file cannot start, so the restore shows which copy counted as the old one.
    serve(unstartableRecorder());
    // No installed copy is written, which is the state of a commit stopped between moving the old
    // file aside and putting the new one in place. With a copy present, a backup means something
    // else; see replacementThatNeverReportedBackIsUndone().
    QVERIFY(writeFile(target() + QStringLiteral(".selfupdate.backup"), "interrupted commit"));
    bool launched = true;
    QString error;
    QVERIFY(!run(parameters(), &launched, &error, options()));
    QCOMPARE(error, QStringLiteral("新版下载器启动失败，已恢复旧下载器：%1").arg(target()));
    QVERIFY(!launched);
    // The bytes that began as a backup end up as the installed copy, so they were treated as the
    // old downloader and not discarded.
    QCOMPARE(readFile(target()), QByteArray("interrupted commit"));
    verifyNoLeftovers();
}

void DownloaderSelfUpdateTest::runningFromInstallDirectoryFails()
{
    serve(recorder());
    QVERIFY(writeFile(target(), "running copy"));
    DownloaderSelfUpdateOptions inside = options();
    // The extra "/./" names the same file with different text, so comparing the two paths as plain
    // strings would miss the match.
    inside.runningExecutablePath = m_install->path() + QStringLiteral("/./") + kExecutable;
    bool launched = true;
    QString error;
    QVERIFY(!run(parameters(), &launched, &error, inside));
    QCOMPARE(error, QStringLiteral("当前下载器不是从临时目录运行，无法替换正在运行的下载器：%1").arg(target()));
    // The refusal comes before the download, so no bytes are fetched for a replacement that cannot
    // happen.
    QCOMPARE(m_server->requestCount(QStringLiteral("/dl/") + kExecutable), 0);
    QCOMPARE(readFile(target()), QByteArray("running copy"));
}

void DownloaderSelfUpdateTest::failedStartRestoresOldCopy()
{
    serve(unstartableRecorder());
    QVERIFY(writeFile(target(), "old downloader"));
    // The old copy cannot be written to by its owner, so moving it aside and back must not depend
    // on opening it for writing.
    QVERIFY(QFile::setPermissions(target(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    bool launched = true;
    QString error;
    QVERIFY(!run(parameters(), &launched, &error, options()));
    QCOMPARE(error, QStringLiteral("新版下载器启动失败，已恢复旧下载器：%1").arg(target()));
    QVERIFY(!launched);
    QCOMPARE(readFile(target()), QByteArray("old downloader"));
    verifyNoLeftovers();
    QVERIFY(!QFileInfo::exists(recordFile()));
}

// Rows with "downloads" false have a malformed field and fail while the manifest is read; the
// others fail, or pass, once the file has been fetched.
void DownloaderSelfUpdateTest::digestDecidesBeforeAnythingIsReplaced_data()
{
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<QJsonObject>("fields");
    QTest::addColumn<QString>("expected"); // empty: the update goes ahead
    QTest::addColumn<bool>("downloads");
    // Available here although init() has not run yet, because the program comes from the build and
    // not from the test folders.
    const QByteArray program = recorder();
    const QString digest = sha256Hex(program);
    // JSON numbers are doubles, and a file size of this order is held exactly.
    const double size = program.size();
    const QString notWhole = QStringLiteral("下载器更新文件不是本平台完整的可执行程序，未替换旧下载器。");
    // The digest is given in upper case to show that the letter case of the hex digits does not
    // matter.
    QTest::newRow("matching digest and size")
        << program << QJsonObject{{"DownloaderSha256", digest.toUpper()}, {"DownloaderSize", size}} << QString()
        << true;
    QTest::newRow("matching digest") << program << QJsonObject{{"DownloaderSha256", digest}} << QString() << true;
    // Without a digest the program checks alone decide. A signed manifest is stricter; see
    // signedManifestVouchesForTheDownloader().
    QTest::newRow("no digest") << program << QJsonObject() << QString() << true;
    QTest::newRow("other digest") << program << QJsonObject{{"DownloaderSha256", sha256Hex("something else")}}
                                  << "下载器更新文件 SHA-256 校验失败，未替换旧下载器。" << true;
    QTest::newRow("other size") << program << QJsonObject{{"DownloaderSha256", digest}, {"DownloaderSize", size + 1}}
                                << QStringLiteral("下载器更新文件大小不符：期望 %1 字节，实际 %2 字节。")
                                       .arg(program.size() + 1)
                                       .arg(program.size())
                                << true;
    // The size is checked even when no digest is given.
    QTest::newRow("other size without a digest")
        << program << QJsonObject{{"DownloaderSize", size - 1}}
        << QStringLiteral("下载器更新文件大小不符：期望 %1 字节，实际 %2 字节。")
               .arg(program.size() - 1)
               .arg(program.size())
        << true;
    QTest::newRow("truncated program without a digest") << program.left(program.size() / 2) << QJsonObject()
                                                        << notWhole << true;
    QTest::newRow("script without a digest") << kRecorderScript << QJsonObject() << notWhole << true;
    // A correct digest only proves that the file is the one announced; it must still be a complete
    // program.
    QTest::newRow("script with its digest")
        << kRecorderScript << QJsonObject{{"DownloaderSha256", sha256Hex(kRecorderScript)}} << notWhole << true;
    const QString builtVersion = QStringLiteral(LOOM_EXPECTED_PRODUCT_VERSION);
    // A complete program, but built at the product's own version and not at the one the server
    // announces.
    QTest::newRow("program of another version")
        << readFile(toolPath(kExecutable)) << QJsonObject()
        << QStringLiteral("下载器更新文件自身的版本 %1 与 DownloaderVersion %2 不一致，未替换旧下载器。")
               .arg(builtVersion, kServerVersion)
        << true;
    // The announced version ends in 02 and the program reports 1, so the offer is newer than the
    // running copy but not what it claims to be.
    QTest::newRow("higher announced version")
        << program << QJsonObject{{"DownloaderVersion", "2026.07.10.02"}}
        << QStringLiteral("下载器更新文件自身的版本 2026.7.10.1 与 DownloaderVersion 2026.07.10.02 不一致，未替换旧下载器。")
        << true;
    // Text without digits ranks above numbers, so this counts as newer and is fetched, then fails
    // against the version in the program.
    QTest::newRow("announced version without digits")
        << program << QJsonObject{{"DownloaderVersion", "zzz"}}
        << QStringLiteral("下载器更新文件自身的版本 2026.7.10.1 与 DownloaderVersion zzz 不一致，未替换旧下载器。")
        << true;
    // One character short of the 64 that a SHA-256 digest takes in hex.
    QTest::newRow("digest too short") << program << QJsonObject{{"DownloaderSha256", digest.left(63)}}
                                      << "下载器更新清单中的 DownloaderSha256 不是 64 位十六进制摘要。" << false;
    QTest::newRow("digest not text") << program << QJsonObject{{"DownloaderSha256", 5}}
                                     << "下载器更新清单中的 DownloaderSha256 不是 64 位十六进制摘要。" << false;
    QTest::newRow("negative size") << program << QJsonObject{{"DownloaderSha256", digest}, {"DownloaderSize", -1}}
                                   << "下载器更新清单中的 DownloaderSize 不是有效的字节数。" << false;
}

void DownloaderSelfUpdateTest::digestDecidesBeforeAnythingIsReplaced()
{
    QFETCH(QByteArray, served);
    QFETCH(QJsonObject, fields);
    QFETCH(QString, expected);
    QFETCH(bool, downloads);
    serve(served, fields);
    QVERIFY(writeFile(target(), "old downloader"));
    bool launched = false;
    QString error;
    const bool ok = run(parameters(), &launched, &error, options());
    QCOMPARE(m_server->requestCount(QStringLiteral("/dl/") + kExecutable), downloads ? 1 : 0);
    if (expected.isEmpty()) {
        QVERIFY2(ok && launched, qPrintable(error));
        QCOMPARE(readFile(target()), served);
        QVERIFY(!recorded().isEmpty());
    } else {
        QVERIFY(!ok && !launched);
        QCOMPARE(error, expected);
        QCOMPARE(readFile(target()), QByteArray("old downloader"));
        // A program started by mistake needs a moment to write its record, so looking at once
        // would prove little.
        QTest::qWait(200);
        QVERIFY(!QFileInfo::exists(recordFile()));
    }
    // A successful update leaves the backup for the new copy to drop, while a refused one leaves
    // nothing.
    verifyNoLeftovers(expected.isEmpty());
}

void DownloaderSelfUpdateTest::refusedOfferIsNotFetchedAgain()
{
    serve(kRecorderScript);
    QVERIFY(writeFile(target(), "old downloader"));
    bool launched = false;
    QString error;
    QVERIFY(!run(parameters(), &launched, &error, options()));
    QCOMPARE(error, QStringLiteral("下载器更新文件不是本平台完整的可执行程序，未替换旧下载器。"));
    QCOMPARE(m_server->requestCount(QStringLiteral("/dl/") + kExecutable), 1);

    // The same offer again: not fetched, and the sync goes on with this copy.
    QVERIFY2(run(parameters(), &launched, &error, options()), qPrintable(error));
    // The repeated offer now counts as nothing to do: success, no start, and a request count that
    // stays at 1.
    QVERIFY(!launched);
    QCOMPARE(m_server->requestCount(QStringLiteral("/dl/") + kExecutable), 1);
    QCOMPARE(readFile(target()), QByteArray("old downloader"));

    // Another installation of the same product has not refused it.
    QTemporaryDir other;
    ManifestUpdateParameters elsewhere = parameters();
    // Only the folders differ, so the refusal must be remembered per installation. The count rises
    // to 2 because this one fetches the file and refuses it for itself.
    elsewhere.installDirectory = other.path();
    elsewhere.installBasePath = QFileInfo(other.path()).path();
    QVERIFY(!run(elsewhere, &launched, &error, options()));
    QCOMPARE(m_server->requestCount(QStringLiteral("/dl/") + kExecutable), 2);

    // An offer naming a digest is a new offer; so is another version.
    serve(recorder(), {{QStringLiteral("DownloaderSha256"), sha256Hex(recorder())}});
    QVERIFY2(run(parameters(), &launched, &error, options()), qPrintable(error));
    // The version and address are as before, so the digest field alone sets this offer apart from
    // the refused one.
    QVERIFY(launched);
    QCOMPARE(readFile(target()), recorder());
}

void DownloaderSelfUpdateTest::relaunchedCopyDropsTheBackup()
{
    serve(recorder());
    QVERIFY(writeFile(target(), "old downloader"));
    bool launched = false;
    QString error;
    QVERIFY2(run(parameters(), &launched, &error, options()), qPrintable(error));
    QVERIFY(launched);
    QVERIFY(!recorded().isEmpty());
    // The recorder only writes its record and runs no update, so the backup is still there for the
    // second half of the test.
    verifyNoLeftovers(true);

    // The new copy, started from the installation folder at the server's version.
    DownloaderSelfUpdateOptions relaunched = options(kServerVersion);
    // Running from the installation folder is no error here, because the version already equals
    // the server's and nothing is to be replaced.
    relaunched.runningExecutablePath = target();
    QVERIFY2(run(parameters(), &launched, &error, relaunched), qPrintable(error));
    QVERIFY(!launched);
    QCOMPARE(readFile(target()), recorder());
    verifyNoLeftovers(false);
}

void DownloaderSelfUpdateTest::replacementThatNeverReportedBackIsUndone()
{
    // A copy was started in place of the old one and never began its update
    // (it crashed at once): the next run finds its backup still there.
    serve(recorder());
    // The installed copy is already at the offered version and the backup beside it was never
    // dropped, which together mark a replacement that did not get going.
    QVERIFY(writeFile(target(), recorder()));
    QVERIFY(writeFile(target() + QStringLiteral(".selfupdate.backup"), "old downloader"));
    bool launched = true;
    QString error;
    QVERIFY2(run(parameters(), &launched, &error, options()), qPrintable(error));
    // Undoing the replacement counts as success without a start, so the caller can carry on.
    QVERIFY(!launched);
    QCOMPARE(readFile(target()), QByteArray("old downloader"));
    // That version is not fetched again: the sync goes on with the old copy.
    QCOMPARE(m_server->requestCount(QStringLiteral("/dl/") + kExecutable), 0);
    verifyNoLeftovers();
}

void DownloaderSelfUpdateTest::cancelDuringDownloadKeepsOldCopy()
{
    serve(recorder());
    TestResponse slow = TestResponse::ok(recorder());
    slow.headerDelayMs = 3000;
    // Replaces the quick response that serve() set up. The server holds back the headers for three
    // seconds, long enough for the cancellation to arrive during the transfer.
    m_server->setResponse(QStringLiteral("/dl/") + kExecutable, slow);
    QVERIFY(writeFile(target(), "old downloader"));

    std::atomic<int> cancel{0};
    std::thread canceller([this, &cancel]() {
        // Waits until the download request has reached the server. Setting the flag earlier would
        // test a cancellation before the download instead.
        m_server->waitForRequests(QStringLiteral("/dl/") + kExecutable, 1, 5000);
        cancel.store(1);
    });
    bool launched = true;
    QString error;
    // The result is stored and checked only after join(). A check that returned before it would
    // destroy a thread that is still joinable, which ends the whole program.
    const bool ok = run(parameters(), &launched, &error, options(), &cancel);
    canceller.join();
    QVERIFY(!ok && !launched);
    QCOMPARE(error, QStringLiteral("更新已取消。"));
    QCOMPARE(readFile(target()), QByteArray("old downloader"));
    verifyNoLeftovers();
}

void DownloaderSelfUpdateTest::signedManifestVouchesForTheDownloader_data()
{
    QTest::addColumn<QString>("variant");
    QTest::addColumn<QString>("expected"); // empty: the new copy is started
    // ErrorKind is carried as an int, which the data table can hold without registering a type.
    QTest::addColumn<int>("kind");
    QTest::newRow("signed, with the digest") << "digest" << QString() << int(ErrorKind::None);
    QTest::newRow("signed, without a digest")
        << "no digest" << QStringLiteral("签名的更新清单未提供 DownloaderSha256，未替换旧下载器。")
        << int(ErrorKind::SelfUpdate);
    QTest::newRow("no signature") << "unsigned" << QStringLiteral("缺少文档签名：") << int(ErrorKind::SignatureMissing);
}

void DownloaderSelfUpdateTest::signedManifestVouchesForTheDownloader()
{
    QFETCH(QString, variant);
    QFETCH(QString, expected);
    QFETCH(int, kind);
    QByteArray key;
    QString publicKey;
    QVERIFY(generateSigningKey(&key, &publicKey, nullptr));
    // Once a key is trusted, the manifest must have a signature, so this has to happen before the
    // run.
    QVERIFY(addTrustedDocumentKey(publicKey, nullptr));
    QJsonObject fields;
    // The unsigned variant does name the digest, which leaves the signature as the only thing it
    // lacks.
    if (variant != QLatin1String("no digest"))
        fields.insert(QStringLiteral("DownloaderSha256"), sha256Hex(recorder()));
    serve(recorder(), fields);
    QVERIFY(writeFile(target(), "old downloader"));
    // A signature covers exact bytes, so the document is built once, signed, and served as those
    // same bytes in place of the manifest from serve(). The unsigned variant keeps the one from
    // serve() and has no .sig response.
    if (variant != QLatin1String("unsigned")) {
        const QByteArray document = manifestWith(QJsonObject{
            {QStringLiteral("DownloaderVersion"), kServerVersion},
            {QStringLiteral("DownloaderURL"), m_server->httpUrl(QStringLiteral("/dl/")).toString()}});
        QJsonObject withFields = QJsonDocument::fromJson(document).object();
        QJsonObject apps = withFields.value(QStringLiteral("apps")).toObject();
        QJsonObject entry = apps.value(ProductProfile::productAppName()).toObject();
        for (auto it = fields.begin(); it != fields.end(); ++it)
            entry.insert(it.key(), it.value());
        // QJsonObject hands out copies, so the changed entry goes back into apps, and apps into
        // the document; otherwise the added digest would be lost.
        apps.insert(ProductProfile::productAppName(), entry);
        withFields.insert(QStringLiteral("apps"), apps);
        const QByteArray bytes = QJsonDocument(withFields).toJson();
        QByteArray signature;
        QVERIFY(signDocument(bytes, key, &signature, nullptr));
        m_server->setResponse(QStringLiteral("/manifest.json"), TestResponse::ok(bytes));
        m_server->setResponse(QStringLiteral("/manifest.json.sig"), TestResponse::ok(signature));
    }
    bool launched = false;
    QString error;
    // Starts at a value that no row expects, so even None has to be set by the update.
    ErrorKind result = ErrorKind::Internal;
    const bool ok = runDownloaderSelfUpdate(parameters(), m_server->httpUrl(QStringLiteral("/manifest.json")).toString(),
                                            nullptr, &launched, &error, options(), &result);
    QCOMPARE(int(result), kind);
    if (expected.isEmpty()) {
        QVERIFY2(ok && launched, qPrintable(error));
        QVERIFY(!recorded().isEmpty());
        return;
    }
    QVERIFY(!ok && !launched);
    QVERIFY2(error.startsWith(expected), qPrintable(error));
    QCOMPARE(readFile(target()), QByteArray("old downloader"));
    // Both refusals can be decided from the manifest and its signature, so the program is never
    // requested.
    QCOMPARE(m_server->requestCount(QStringLiteral("/dl/") + kExecutable), 0);
}

// The .moc include below is needed because a class with Q_OBJECT is defined in this source file
// and not in a header.
LOOM_TEST_MAIN(DownloaderSelfUpdateTest)
#include "tst_downloaderselfupdate.moc"
