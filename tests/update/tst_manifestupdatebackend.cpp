/*
 * Runs the manifest update backend against a local HTTP server and checks what it reports,
 * requests and installs. A run first resolves the given source to a manifest address, optionally
 * checks for a newer downloader, and then lets the runner sync the files from the pool. Each test
 * puts its responses on the server, attaches a Recorder before calling start, and waits until the
 * Recorder has counted the expected outcomes. Event order, request counts and the installation
 * folder then show which stages were reached. Server and folder are new for each test, so counts
 * start at zero and nothing is installed yet.
 */
#include "app/productprofile.h"
#include "tests/support/synctimings.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"
#include "tests/support/testserver.h"
#include "update/manifestsource.h"
#include "update/manifestupdatebackend.h"

#include <QElapsedTimer>
#include <QtEndian>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

using FileMap = QMap<QString, QByteArray>;

// The backend's status sentences, compared word for word. The one for the update manifest comes
// from the runner, so its absence from the events shows that no sync was begun.
const QString kFetchingInstall = QStringLiteral("当前状态: 正在获取安装清单");
const QString kCheckingDownloader = QStringLiteral("当前状态: 正在检查下载器版本");
const QString kFetchingUpdate = QStringLiteral("当前状态: 正在获取更新清单");
// The failure expected when a version check document yields no usable manifest address.
const QString kMissingAddress = QStringLiteral("服务器版本配置缺少 updateManifestURL/manifestURL，且整包安装已停用。");

// Sizes and hashes are computed from the same bytes the pool serves, so a download passes
// verification. The map orders the entries by path: bin/tool.dat with size 50000 comes before
// readme.txt with size 4.
QByteArray manifestFor(const FileMap &files, const QString &poolUrl)
{
    QJsonArray list;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        list.append(QJsonObject{{QStringLiteral("path"), it.key()},
                                {QStringLiteral("size"), double(it.value().size())},
                                {QStringLiteral("sha256"), sha256Hex(it.value())}});
    const QJsonObject entry{{QStringLiteral("files"), list},
                            {QStringLiteral("releaseId"), 7},
                            {QStringLiteral("manifestVersion"), 1},
                            {QStringLiteral("LatestVersion"), QStringLiteral("3.1.0")},
                            {QStringLiteral("downURL"), poolUrl}};
    // The entry is filed under the product's name, the same name that parameters() asks for.
    return QJsonDocument(QJsonObject{{QStringLiteral("apps"),
                                      QJsonObject{{ProductProfile::productAppName(), entry}}}})
        .toJson();
}

// Everything the backend reports, in the order it arrived on the test thread.
class Recorder : public QObject
{
public:
    // The recorder is the context object of each connection, so signals from a worker thread are
    // queued to the test thread and the lists need no lock. Queued signals arrive only while the
    // event loop runs.
    explicit Recorder(ManifestUpdateBackend *backend)
    {
        connect(backend, &ManifestUpdateBackend::statusChanged, this,
                [this](const QString &text) { events << QStringLiteral("status:") + text; });
        connect(backend, &ManifestUpdateBackend::progressChanged, this,
                [this](int percent) { events << QStringLiteral("progress:%1").arg(percent); });
        connect(backend, &ManifestUpdateBackend::phaseChanged, this,
                [this](int phase) { events << QStringLiteral("phase:%1").arg(phase); });
        connect(backend, &ManifestUpdateBackend::finished, this, [this](const QString &version, bool updated) {
            // The flag is written as a number, so a run that changed files ends as
            // finished:3.1.0:1 and one that found nothing to do as finished:3.1.0:0.
            events << QStringLiteral("finished:%1:%2").arg(version).arg(updated);
            ++outcomes;
        });
        connect(backend, &ManifestUpdateBackend::failedWithKind, this,
                [this](ErrorKind kind, const QString &message) {
                    // Kept out of events and outcomes, because the failed signal that follows
                    // reports the same failure and would otherwise be counted twice.
                    kinds << kind;
                    kindTexts << message;
                });
        connect(backend, &ManifestUpdateBackend::failed, this, [this](const QString &message) {
            events << QStringLiteral("failed:") + message;
            failures << message;
            ++outcomes;
        });
        connect(backend, &ManifestUpdateBackend::selfUpdateLaunched, this, [this]() {
            events << QStringLiteral("launched");
            ++outcomes;
        });
    }

    QString dump() const { return events.join(QLatin1Char('\n')); }

    QStringList events;
    QStringList failures;
    QList<ErrorKind> kinds;
    QStringList kindTexts; // the text of each failedWithKind, which must be that of the failed after it
    // Counts finished, failed and launched alike, and goes on counting when a backend is started
    // again. A test therefore waits for 2 or 3 after further starts.
    int outcomes = 0;
};

// Shortens only the retries of the runner's downloads. The waits for fetching the source keep
// their defaults unless a test sets them.
ManifestUpdateBackendTimings fastTimings()
{
    ManifestUpdateBackendTimings timings;
    timings.runner.download = quickRetryTimings();
    return timings;
}

} // namespace

// The tests share only the server, the folder and the constant file set. Each creates its own
// backend and recorder, which are gone before cleanup runs.
class ManifestUpdateBackendTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void manifestSourceIsUsedDirectly();
    void phasesFollowTheRunnerSentences();
    void versionCheckDocumentIsFollowed_data();
    void versionCheckDocumentIsFollowed();
    void unusableSourcesFail_data();
    void unusableSourcesFail();
    void incompleteParametersAreRefused_data();
    void incompleteParametersAreRefused();
    void secondStartIsRefused();
    void cancelDuringTlsRetryWait();
    void selfUpdateCheckOnlyWhenAllowed_data();
    void selfUpdateCheckOnlyWhenAllowed();
    void startFromArguments();
    void selfUpdateHandsOverWithoutSyncing_data();
    void selfUpdateHandsOverWithoutSyncing();
    void destroyingWhileResolvingCancels();
    void destroyingOutwaitedByTheResolver();

private:
    // Offers the manifest at the given path and each file at the pool address followed by its
    // relative path, for example /pool/bin/tool.dat. The server must already be started, because
    // its address goes into the manifest.
    void publish(const QString &manifestPath = QStringLiteral("/Loom/update-manifest.json"))
    {
        m_server->setResponse(manifestPath,
                              TestResponse::ok(manifestFor(m_files, m_server->httpUrl(QStringLiteral("/pool/")).toString()),
                                               "application/json"));
        for (auto it = m_files.cbegin(); it != m_files.cend(); ++it)
            m_server->setResponse(QStringLiteral("/pool/") + it.key(), TestResponse::ok(it.value()));
    }
    ManifestUpdateParameters parameters(const QString &source) const
    {
        ManifestUpdateParameters result;
        result.appName = ProductProfile::productAppName();
        result.manifestSourceUrl = source;
        // The app folder is not created here, so a test can tell from its absence that a failed
        // run wrote nothing.
        result.installDirectory = m_install->path() + QStringLiteral("/app");
        result.currentVersion = QStringLiteral("0.0.0");
        return result;
    }
    // The host factory and the timings are set before the backend is handed out, so they are in
    // place before any start.
    std::unique_ptr<ManifestUpdateBackend> backend() const
    {
        auto result = std::make_unique<ManifestUpdateBackend>();
        result->setApplyHostFactory(createPassiveApplyHost);
        result->setTimings(fastTimings());
        return result;
    }
    // An empty name gives the installation folder itself, which the failure tests use to check
    // that it was not created.
    QString installed(const QString &relative) const { return m_install->path() + QStringLiteral("/app/") + relative; }
    QString url(const QString &path) const { return m_server->httpUrl(path).toString(); }

    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<QTemporaryDir> m_install;
    // One larger file in a subfolder and one small file at the top, so a sync has to create a
    // folder as well as write files.
    const FileMap m_files{{QStringLiteral("bin/tool.dat"), QByteArray(50000, 't')},
                          {QStringLiteral("readme.txt"), QByteArray("loom")}};
};

void ManifestUpdateBackendTest::init()
{
    m_server.reset(new TestServer);
    QString error;
    // Must succeed before any address is built, since publish() and url() ask the running server
    // for it.
    QVERIFY2(m_server->start(&error), qPrintable(error));
    m_install.reset(new QTemporaryDir);
    QVERIFY(m_install->isValid());
}

void ManifestUpdateBackendTest::cleanup()
{
    m_server.reset();
    m_install.reset();
}

void ManifestUpdateBackendTest::manifestSourceIsUsedDirectly()
{
    publish();
    auto update = backend();
    Recorder recorder(update.get());
    update->start(parameters(url(QStringLiteral("/Loom/update-manifest.json"))));
    // start returns while the work is still ahead, so the backend has to count as running at once.
    QVERIFY(update->isRunning());
    // The macro runs the event loop while it waits, which delivers the queued signals to the
    // recorder.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes, 1, 20000);
    QVERIFY2(recorder.failures.isEmpty(), qPrintable(recorder.dump()));
    // The outcome can arrive before the backend has wound down, so the idle state is checked only
    // after this wait.
    QVERIFY(update->waitForFinished(5000));
    QVERIFY(!update->isRunning());

    // Once by the resolver, once by the runner, and nothing else outside the pool.
    QCOMPARE(m_server->requestCount(QStringLiteral("/Loom/update-manifest.json")), 2);
    // Looks at each recorded request, so an extra fetch to an unexpected address fails the test
    // and names its path.
    for (const RecordedRequest &request : m_server->requests())
        QVERIFY2(request.path == QLatin1String("/Loom/update-manifest.json") || request.path.startsWith(QLatin1String("/pool/")),
                 qPrintable(request.path));
    for (auto it = m_files.cbegin(); it != m_files.cend(); ++it)
        QCOMPARE(readFile(installed(it.key())), it.value());
    QCOMPARE(recorder.events.last(), QStringLiteral("finished:3.1.0:1"));
}

void ManifestUpdateBackendTest::phasesFollowTheRunnerSentences()
{
    publish();
    auto update = backend();
    Recorder recorder(update.get());
    update->start(parameters(url(QStringLiteral("/Loom/update-manifest.json"))));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes, 1, 20000);
    QVERIFY2(recorder.failures.isEmpty(), qPrintable(recorder.dump()));

    const QStringList &events = recorder.events;
    // The phase and the progress are reset before the first sentence, so a listener never shows a
    // new sentence beside old progress.
    QCOMPARE(events.mid(0, 3), (QStringList{QStringLiteral("phase:0"), QStringLiteral("progress:0"),
                                           QStringLiteral("status:") + kFetchingInstall}));
    // The parameters leave the self-update permission at its default, and no downloader check may
    // appear then.
    QVERIFY(!events.contains(QStringLiteral("status:") + kCheckingDownloader));
    // Phase 1 comes right before each downloading, installing and saving sentence and nowhere else.
    QStringList phaseOneBefore;
    // Collects the event that directly follows each phase 1. The bound i + 1 keeps the look ahead
    // inside the list, also when the list is empty.
    for (int i = 0; i + 1 < events.size(); ++i) {
        if (events.at(i) == QLatin1String("phase:1"))
            phaseOneBefore << events.at(i + 1);
    }
    // Comparing the whole list checks the count and the order together: a further phase 1 before
    // any other event would add a fourth entry.
    QCOMPARE(phaseOneBefore, (QStringList{QStringLiteral("status:当前状态: 正在下载更新文件"),
                                          QStringLiteral("status:当前状态: 正在安装更新文件"),
                                          QStringLiteral("status:当前状态: 正在保存更新状态")}));
    // The last phase is reported once, directly before the result, so it cannot appear while files
    // are still being saved.
    QCOMPARE(events.count(QStringLiteral("phase:2")), 1);
    QCOMPARE(events.mid(events.size() - 2),
             (QStringList{QStringLiteral("phase:2"), QStringLiteral("finished:3.1.0:1")}));
}

void ManifestUpdateBackendTest::versionCheckDocumentIsFollowed_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("manifestPath");
    // %1 is replaced by the server's address.
    QTest::newRow("CurrentVersion updateManifestURL")
        << QByteArray(R"({"CurrentVersion": {"updateManifestURL": "%1/Loom/m1.json", "version": "3.1"}})")
        << QStringLiteral("/Loom/m1.json");
    // Both places hold an address, but only m2.json is published, so following the root key would
    // fail.
    QTest::newRow("CurrentVersion wins over the root")
        << QByteArray(R"({"manifestURL": "%1/Loom/root.json", "CurrentVersion": {"manifestUrl": "%1/Loom/m2.json"}})")
        << QStringLiteral("/Loom/m2.json");
    // The address is trimmed before use, and the one that is only spaces counts as missing, so the
    // search goes on at the root.
    QTest::newRow("root key when CurrentVersion has none")
        << QByteArray(R"({"updateManifestUrl": "  %1/Loom/m3.json  ", "CurrentVersion": {"manifestURL": "   "}})")
        << QStringLiteral("/Loom/m3.json");
    // Resolved against the document's own address: from /Loom/release/ one level up is /Loom/,
    // which gives /Loom/LoomInternalVersion/m4.json.
    QTest::newRow("relative address against the document")
        << QByteArray(R"({"CurrentVersion": {"updateManifestURL": "../LoomInternalVersion/m4.json"}})")
        << QStringLiteral("/Loom/LoomInternalVersion/m4.json");
    // The ending is recognised whatever its letter case, while the requested path keeps the case
    // it was given.
    QTest::newRow("downloadURL naming a json file")
        << QByteArray(R"({"CurrentVersion": {"downloadURL": "%1/Loom/m5.JSON"}})") << QStringLiteral("/Loom/m5.JSON");
}

void ManifestUpdateBackendTest::versionCheckDocumentIsFollowed()
{
    QFETCH(QByteArray, document);
    QFETCH(QString, manifestPath);
    // Only the path this row should lead to is served, so choosing any other address ends in a
    // failure.
    publish(manifestPath);
    const QString checkPath = QStringLiteral("/Loom/release/app-version-check-Windows.json");
    // An empty path gives the bare server address, so %1/Loom/m1.json becomes a full address. Each
    // %1 is replaced, and the row with a relative address has none.
    m_server->setResponse(checkPath, TestResponse::ok(document.replace("%1", url(QString()).toUtf8())));

    auto update = backend();
    Recorder recorder(update.get());
    update->start(parameters(url(checkPath)));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes, 1, 20000);
    QVERIFY2(recorder.failures.isEmpty(), qPrintable(recorder.dump()));
    QCOMPARE(m_server->requestCount(checkPath), 1);
    // One request here against two for a direct source: the resolver reads only the check document
    // and leaves the manifest to the runner.
    QCOMPARE(m_server->requestCount(manifestPath), 1);
    QCOMPARE(readFile(installed(QStringLiteral("readme.txt"))), QByteArray("loom"));
}

void ManifestUpdateBackendTest::unusableSourcesFail_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("document");
    // Only the beginning is compared, because some messages go on with details of the parser or
    // the network.
    QTest::addColumn<QString>("expected"); // a prefix of the failure
    QTest::addColumn<ErrorKind>("kind");
    // A downloadURL is accepted only when it names a json file, so a package there counts as no
    // address at all.
    QTest::newRow("downloadURL naming a zip")
        << QStringLiteral("/check.json") << 200 << QByteArray(R"({"CurrentVersion": {"downloadURL": "https://h/Setup.zip"}})")
        << kMissingAddress << ErrorKind::ServerContent;
    // A number under files is not enough for the document to pass as a manifest itself.
    QTest::newRow("no address at all")
        << QStringLiteral("/check.json") << 200 << QByteArray(R"({"CurrentVersion": {"version": "1"}, "files": 3})")
        << kMissingAddress << ErrorKind::ServerContent;
    // Unlike downloadURL, this key is meant for the manifest, so the message names the bad address
    // instead of calling it missing.
    QTest::newRow("manifest address naming an msi")
        << QStringLiteral("/check.json") << 200 << QByteArray(R"({"CurrentVersion": {"manifestURL": "https://h/a.MSI"}})")
        << QStringLiteral("服务器返回的清单地址无效：https://h/a.MSI") << ErrorKind::ServerContent;
    QTest::newRow("not json") << QStringLiteral("/check.json") << 200 << QByteArray("{\"CurrentVersion\":")
                              << QStringLiteral("安装配置 JSON 解析失败：") << ErrorKind::ServerContent;
    QTest::newRow("json array") << QStringLiteral("/check.json") << 200 << QByteArray("[]")
                                << QStringLiteral("安装配置 JSON 解析失败：服务器返回内容不是 JSON 对象。")
                                << ErrorKind::ServerContent;
    // The address came from the caller, not from a server document, so the kind is InvalidRequest
    // although the server would answer with 200.
    QTest::newRow("source is a package") << QStringLiteral("/Setup.Zip") << 200 << QByteArray("{}")
                                         << QStringLiteral("ZIP/MSI 整包安装已停用，请传入 update-manifest.json 地址。")
                                         << ErrorKind::InvalidRequest;
    QTest::newRow("server error") << QStringLiteral("/check.json") << 404 << QByteArray()
                                  << QStringLiteral("获取网络文件失败：") << ErrorKind::Network;
}

void ManifestUpdateBackendTest::unusableSourcesFail()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QByteArray, document);
    QFETCH(QString, expected);
    QFETCH(ErrorKind, kind);
    // For a status other than 200 the row's document is not used.
    m_server->setResponse(path, status == 200 ? TestResponse::ok(document) : TestResponse::error(status));

    auto update = backend();
    Recorder recorder(update.get());
    update->start(parameters(url(path)));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes, 1, 20000);
    QCOMPARE(recorder.failures.size(), 1);
    QVERIFY2(recorder.failures.first().startsWith(expected), qPrintable(recorder.dump()));
    QCOMPARE(recorder.kinds, QList<ErrorKind>{kind});
    // Both failure signals must carry the same texts, in the same number and order.
    QCOMPARE(recorder.kindTexts, recorder.failures);
    QVERIFY(!recorder.events.contains(QStringLiteral("status:") + kFetchingUpdate));
    // Resolution failed before the runner's part, so not even the installation folder may exist.
    QVERIFY(!QFileInfo::exists(installed(QString())));
    QVERIFY(!update->isRunning());
}

void ManifestUpdateBackendTest::incompleteParametersAreRefused_data()
{
    QTest::addColumn<QString>("appName");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("installDirectory");
    QTest::addColumn<QString>("installBasePath");
    const QString app = ProductProfile::productAppName();
    // Differs from the product's name only in letter case, so the row shows that names are
    // compared exactly.
    QTest::newRow("other product") << app.toLower() << QStringLiteral("http://h/m.json") << QStringLiteral("/x")
                                   << QString();
    QTest::newRow("blank source") << app << QStringLiteral("  ") << QStringLiteral("/x") << QString();
    // A lone dot as the folder together with a blank base counts as no folder given.
    QTest::newRow("no folder") << app << QStringLiteral("http://h/m.json") << QStringLiteral(".")
                               << QStringLiteral(" ");
}

void ManifestUpdateBackendTest::incompleteParametersAreRefused()
{
    QFETCH(QString, appName);
    QFETCH(QString, source);
    QFETCH(QString, installDirectory);
    QFETCH(QString, installBasePath);
    ManifestUpdateParameters incomplete = parameters(source);
    incomplete.appName = appName;
    incomplete.installDirectory = installDirectory;
    incomplete.installBasePath = installBasePath;

    auto update = backend();
    Recorder recorder(update.get());
    update->start(incomplete);
    // Checked without running the event loop, so the refusal has to be reported inside start
    // itself. Comparing the whole list also shows that no phase, progress or status came before
    // it.
    QCOMPARE(recorder.events, QStringList{QStringLiteral("failed:清单更新参数不完整。")});
    QCOMPARE(recorder.kinds, QList<ErrorKind>{ErrorKind::InvalidRequest});
    QVERIFY(!update->isRunning());
}

void ManifestUpdateBackendTest::secondStartIsRefused()
{
    publish();
    // The first run stays in resolution until the source answers.
    TestResponse slow = TestResponse::ok(manifestFor(m_files, url(QStringLiteral("/pool/"))));
    // The delay keeps the first run busy well beyond the second call, which follows at once.
    slow.headerDelayMs = 400;
    m_server->setResponse(QStringLiteral("/slow.json"), slow);

    auto update = backend();
    Recorder recorder(update.get());
    update->start(parameters(url(QStringLiteral("/slow.json"))));
    update->start(parameters(url(QStringLiteral("/Loom/update-manifest.json"))));
    // The refusal arrives inside the second call and leaves the first run untouched.
    QCOMPARE(recorder.failures, QStringList{QStringLiteral("已有清单更新任务正在执行。")});
    QCOMPARE(recorder.kinds, QList<ErrorKind>{ErrorKind::Busy});
    // The refusal was the first outcome, and the end of the first run is the second.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes, 2, 20000);
    QCOMPARE(recorder.events.last(), QStringLiteral("finished:3.1.0:1"));
    // The refused request must not be queued or begun later, so its address is never fetched.
    QCOMPARE(m_server->requestCount(QStringLiteral("/Loom/update-manifest.json")), 0);

    // Idle again: a new start is accepted.
    update->start(parameters(url(QStringLiteral("/Loom/update-manifest.json"))));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes, 3, 20000);
    // The files from the first run are already in place, so this run reports that nothing was
    // updated.
    QCOMPARE(recorder.events.last(), QStringLiteral("finished:3.1.0:0"));
}

void ManifestUpdateBackendTest::cancelDuringTlsRetryWait()
{
    publish();
    ManifestUpdateBackendTimings timings = fastTimings();
    // Long enough that a cancel which waited out the delay would clearly miss the 1500 ms limit
    // below.
    timings.fetch.firstRetryDelayMs = 3000;
    auto update = backend();
    update->setTimings(timings);
    Recorder recorder(update.get());

    // The TLS port's certificate is not trusted: the handshake fails and the fetch waits to retry.
    update->start(parameters(m_server->httpsUrl(QStringLiteral("/Loom/update-manifest.json")).toString()));
    QTRY_VERIFY_WITH_TIMEOUT(m_server->connections().size() >= 1, 5000);
    // The connection is counted before the handshake has failed. The pause lets the failure
    // happen, so the cancel falls into the wait for the retry and not into the handshake.
    QTest::qWait(300);
    QElapsedTimer clock;
    clock.start();
    update->cancel();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes, 1, 5000);
    QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(recorder.failures, QStringList{QStringLiteral("更新已取消。")});
    QCOMPARE(recorder.kinds, QList<ErrorKind>{ErrorKind::Cancelled});
    // Still one connection, so the cancel ended the wait without a further attempt.
    QCOMPARE(m_server->connections().size(), 1);
    QVERIFY(!recorder.events.contains(QStringLiteral("status:") + kFetchingUpdate));
    QVERIFY(update->waitForFinished(1000));
    QVERIFY(!update->isRunning());
    QVERIFY(!QFileInfo::exists(installed(QString())));
}

void ManifestUpdateBackendTest::selfUpdateCheckOnlyWhenAllowed_data()
{
    QTest::addColumn<bool>("allowSelfUpdate");
    QTest::newRow("wizard") << false;
    QTest::newRow("update mode") << true;
}

void ManifestUpdateBackendTest::selfUpdateCheckOnlyWhenAllowed()
{
    QFETCH(bool, allowSelfUpdate);
    publish(); // no downloader fields: the self-update skips
    auto update = backend();
    Recorder recorder(update.get());
    ManifestUpdateParameters request = parameters(url(QStringLiteral("/Loom/update-manifest.json")));
    request.allowSelfUpdate = allowSelfUpdate;
    update->start(request);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes, 1, 20000);
    QVERIFY2(recorder.failures.isEmpty(), qPrintable(recorder.dump()));
    // With permission the sentence must appear, without it it must not, so one comparison covers
    // both rows.
    QCOMPARE(recorder.events.contains(QStringLiteral("status:") + kCheckingDownloader), allowSelfUpdate);
    if (allowSelfUpdate) {
        // The check belongs between resolution and sync: right after the sentence for the install
        // manifest and before the one for the update manifest.
        const int checking = recorder.events.indexOf(QStringLiteral("status:") + kCheckingDownloader);
        QCOMPARE(recorder.events.at(checking - 1), QStringLiteral("status:") + kFetchingInstall);
        QVERIFY(checking < recorder.events.indexOf(QStringLiteral("status:") + kFetchingUpdate));
    }
    // The resolver and the runner read the manifest once each. With the downloader check allowed
    // there is one request more.
    QCOMPARE(m_server->requestCount(QStringLiteral("/Loom/update-manifest.json")), allowSelfUpdate ? 3 : 2);
}

void ManifestUpdateBackendTest::startFromArguments()
{
    publish();
    auto update = backend();
    Recorder recorder(update.get());
    const QString program = QStringLiteral("/tmp/TandrelLoomDownloader");
    // The order is program, product, base folder, language and then the optional switch. Here the
    // switch is given twice, so the first one is not at the end and the arguments are refused.
    update->startFromArguments({program, ProductProfile::productAppName(), m_install->path(), QStringLiteral("en"),
                                QStringLiteral("--Simplicity"), QStringLiteral("--Simplicity")},
                               ProductProfile::productAppName(), url(QStringLiteral("/Loom/update-manifest.json")));
    // Reported inside the call, before anything was started, so the backend is still idle for the
    // next attempt.
    QCOMPARE(recorder.events, QStringList{QStringLiteral("failed:--Simplicity 必须且只能位于参数末尾。")});

    update->startFromArguments({program, ProductProfile::productAppName(), m_install->path(), QStringLiteral("en")},
                               ProductProfile::productAppName(), url(QStringLiteral("/Loom/update-manifest.json")));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes, 2, 20000);
    QCOMPARE(recorder.events.last(), QStringLiteral("finished:3.1.0:1"));
    // The installation folder is the base joined with the product name.
    QCOMPARE(readFile(m_install->path() + QLatin1Char('/') + ProductProfile::productAppName()
                      + QStringLiteral("/readme.txt")),
             QByteArray("loom"));
}

void ManifestUpdateBackendTest::destroyingWhileResolvingCancels()
{
    TestResponse silent;
    // The server takes the request but does not answer, which holds the backend in resolution.
    silent.holdOpen = true;
    m_server->setResponse(QStringLiteral("/held.json"), silent);

    auto update = backend();
    Recorder recorder(update.get());
    update->start(parameters(url(QStringLiteral("/held.json"))));
    // Without this wait the backend could be destroyed before its request was under way, and the
    // cancelling of a pending fetch would go untested.
    QVERIFY(m_server->waitForRequests(QStringLiteral("/held.json"), 1, 5000));
    QElapsedTimer clock;
    clock.start();
    // The destructor has to end the pending fetch itself, and the limit below shows that it does
    // not sit out a long network timeout.
    update.reset();
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    // Gives signals that might still be queued a chance to arrive, so that the zero below means
    // something.
    QTest::qWait(100);
    QVERIFY(!recorder.events.contains(QStringLiteral("status:") + kFetchingUpdate));
    QCOMPARE(recorder.outcomes, 0);
}

// Both rows offer a complete program file, so download and verification succeed and only the start
// of the new program differs.
void ManifestUpdateBackendTest::selfUpdateHandsOverWithoutSyncing_data()
{
    QTest::addColumn<QByteArray>("downloader");
    QTest::addColumn<QString>("failure"); // empty: the new downloader takes over
    // A real program carrying the offered version; with its loader path
    // broken it is still a whole image of that version, but cannot start.
    const QByteArray program = readFile(QStringLiteral(LOOM_RELAUNCH_RECORDER));
    QByteArray unstartable = program;
#ifdef Q_OS_WIN
    // The size the image takes in memory set to 0, which the loader refuses.
    QVERIFY(unstartable.size() > 0x40);
    // The four bytes at 0x3c give the offset of the PE signature, and the signature and file
    // header take 24 bytes more. With an offset of 248 the optional header begins at 272, and its
    // image size field lies at 328 to 331.
    const int optionalHeader = qFromLittleEndian<qint32>(unstartable.constData() + 0x3c) + 24;
    // Rejects an offset of zero or below, and makes sure the whole four-byte field at 56 lies
    // inside the file before it is written.
    QVERIFY(optionalHeader > 24 && optionalHeader + 60 < unstartable.size());
    qToLittleEndian<quint32>(0, unstartable.data() + optionalHeader + 56);
#else
    // The first /lib near the start of the file is the path of the loader. Changing it to /Xib
    // keeps the length, so no other offset in the file moves.
    const int interpreter = unstartable.indexOf("/lib");
    QVERIFY(interpreter > 0 && interpreter < 1024);
    unstartable[interpreter + 1] = 'X';
#endif
    QTest::newRow("newer downloader starts") << program << QString();
    QTest::newRow("newer downloader cannot start") << unstartable
                                                   << QStringLiteral("新版下载器启动失败，已恢复旧下载器：");
}

void ManifestUpdateBackendTest::selfUpdateHandsOverWithoutSyncing()
{
    QFETCH(QByteArray, downloader);
    QFETCH(QString, failure);
    // Starts from the ordinary manifest and adds the two downloader fields. JSON values are
    // copies, so the changed entry is put back into apps, and apps back into the document.
    QJsonObject document = QJsonDocument::fromJson(manifestFor(m_files, url(QStringLiteral("/pool/")))).object();
    QJsonObject apps = document.value(QStringLiteral("apps")).toObject();
    QJsonObject entry = apps.value(ProductProfile::productAppName()).toObject();
    entry.insert(QStringLiteral("DownloaderVersion"), QStringLiteral("2026.07.10.01"));
    // Only the folder is given. The file name is appended to it, which is why the program is
    // served below /dl/ under the downloader's name.
    entry.insert(QStringLiteral("DownloaderURL"), url(QStringLiteral("/dl/")));
    apps.insert(ProductProfile::productAppName(), entry);
    document.insert(QStringLiteral("apps"), apps);
    m_server->setResponse(QStringLiteral("/Loom/update-manifest.json"), TestResponse::ok(QJsonDocument(document).toJson()));
    const QString name = QStringLiteral("TandrelLoomDownloader" LOOM_EXECUTABLE_SUFFIX);
    m_server->setResponse(QStringLiteral("/dl/") + name, TestResponse::ok(downloader));

    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    auto update = backend();
    // The running downloader is said to lie outside the installation and to be older than the
    // offered one, so an update is due. No file is created at that path.
    update->setSelfUpdateIdentity(outside.filePath(name),
                                  QStringLiteral("2026.07.09.08"));
    Recorder recorder(update.get());
    ManifestUpdateParameters request = parameters(url(QStringLiteral("/Loom/update-manifest.json")));
    request.allowSelfUpdate = true;
    update->start(request);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes, 1, 20000);
    QVERIFY(update->waitForFinished(5000));

    if (failure.isEmpty()) {
        QCOMPARE(recorder.events.last(), QStringLiteral("launched"));
        // The new downloader is placed in the installation folder, byte for byte as it was served.
        QCOMPARE(readFile(installed(name)), downloader);
    } else {
        QCOMPARE(recorder.failures.size(), 1);
        QVERIFY2(recorder.failures.first().startsWith(failure), qPrintable(recorder.dump()));
        // There was no downloader in the installation before, so going back to the old state means
        // that none is left there.
        QVERIFY(!QFileInfo::exists(installed(name)));
    }
    // The sync belongs to the new downloader (or to nobody): the runner never started here.
    QVERIFY(!recorder.events.contains(QStringLiteral("status:") + kFetchingUpdate));
    QVERIFY(!QFileInfo::exists(installed(QStringLiteral("readme.txt"))));
    // The manifest also lists files to sync, so the missing pool request shows that the run
    // stopped at the downloader and did not just fail later.
    QCOMPARE(m_server->requestCount(QStringLiteral("/pool/readme.txt")), 0);
}

void ManifestUpdateBackendTest::destroyingOutwaitedByTheResolver()
{
    TestResponse silent;
    silent.holdOpen = true;
    m_server->setResponse(QStringLiteral("/held.json"), silent);

    // The resolver notices the cancel only after the destructor has given up waiting.
    ManifestUpdateBackendTimings timings = fastTimings();
    // Up to 800 ms may pass before the cancel is noticed, while the destructor waits only 50 ms,
    // so it gives up first.
    timings.fetch.cancelPollMs = 800;
    timings.destroyWaitMs = 50;
    auto update = backend();
    update->setTimings(timings);
    Recorder recorder(update.get());
    update->start(parameters(url(QStringLiteral("/held.json"))));
    QVERIFY(m_server->waitForRequests(QStringLiteral("/held.json"), 1, 5000));
    QElapsedTimer clock;
    clock.start();
    update.reset();
    // The limit lies above the 50 ms wait and below the 800 ms polling step, so a destructor that
    // stayed for a full step would exceed it.
    QVERIFY2(clock.elapsed() < 600, qPrintable(QString::number(clock.elapsed())));
    // The thread ends on its own later and goes away without reporting anything.
    QTest::qWait(1500);
    // The pause of 1500 ms outlasts the polling step, so a late report from the abandoned thread
    // would have shown up by now.
    QCOMPARE(recorder.outcomes, 0);
    QCOMPARE(recorder.events.size(), 3); // phase 0, progress 0, fetching the install manifest
}

LOOM_TEST_MAIN(ManifestUpdateBackendTest)
#include "tst_manifestupdatebackend.moc"
