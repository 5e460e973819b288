/*
 * Drives a DownloadManager against a local test server and compares the exact signals it emits. A
 * SignalLog turns the signals into text entries, and a test starts requests, waits for a number of
 * entries and then checks the list, the files on disk and the requests the server recorded. The
 * server and the sample archives last for the whole run, while the cache and work folders are new
 * for each test row. APPDATA is pointed at the test's folder before a manager is made, so the
 * cache lies inside it. Slow, silent and stalling responses give the tests time to pause, cancel
 * or time out.
 */
#include "device/resourcearchivejob.h"
#include "net/downloadmanager.h"
#include "tests/device/archivefixtures.h"
#include "tests/support/filesizelimit.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"
#include "tests/support/testserver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>

#include <memory>

namespace {

// Gives the same bytes for the same size, so a test can rebuild a body instead of keeping it. The
// second term keeps the data from repeating every 256 bytes: byte 0 is 0, but byte 256 is (1792 +
// 1) & 0xFF = 1. A block that is lost, doubled or written in the wrong place therefore changes the
// content.
QByteArray patterned(int size)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7 + i / 251) & 0xFF);
    return data;
}

QString md5Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// Every signal of one manager, in the order they came.
class SignalLog : public QObject
{
public:
    // The log is the context object of its connections, so they end with it. Tests declare it
    // after the manager, which means it is destroyed first and hears nothing of the manager's
    // normal destruction at the end of a test.
    explicit SignalLog(DownloadManager *manager)
    {
        // An entry starts with its signal's name, followed by a blank where a value comes after
        // it; failures() and outcomes() filter on that prefix. The address is dropped from most
        // entries, so a test that must tell two downloads apart needs its own connection or the
        // paths.
        const auto add = [this](const QString &entry) { entries.append(entry); };
        connect(manager, &DownloadManager::sizeReady, this,
                [add](const QString &, qlonglong n) { add(QStringLiteral("sizeReady %1").arg(n)); });
        connect(manager, &DownloadManager::sizeFailed, this,
                [add](const QString &, const QString &e) { add(QStringLiteral("sizeFailed ") + e); });
        connect(manager, &DownloadManager::dataReady, this,
                [add](const QString &, const QByteArray &d) { add(QStringLiteral("dataReady ") + QString::fromUtf8(d)); });
        connect(manager, &DownloadManager::dataFailed, this,
                [add](const QString &, const QString &e) { add(QStringLiteral("dataFailed ") + e); });
        connect(manager, &DownloadManager::downloadStarted, this,
                [add](const QString &, const QString &p) { add(QStringLiteral("downloadStarted ") + p); });
        // Progress is counted instead of listed, because the number of reports depends on timing
        // and would spoil comparisons of the whole list.
        connect(manager, &DownloadManager::downloadProgress, this, [this](const QString &, qlonglong r, qlonglong) {
            ++progressCount;
            lastReceived = r;
        });
        connect(manager, &DownloadManager::downloadFinished, this,
                [add](const QString &, const QString &p) { add(QStringLiteral("downloadFinished ") + p); });
        connect(manager, &DownloadManager::extractionStarted, this,
                [add](const QString &) { add(QStringLiteral("extractionStarted")); });
        connect(manager, &DownloadManager::downloadFailed, this,
                [add](const QString &, const QString &e) { add(QStringLiteral("downloadFailed ") + e); });
        connect(manager, &DownloadManager::downloadPaused, this,
                [add](const QString &u) { add(QStringLiteral("downloadPaused ") + u); });
        connect(manager, &DownloadManager::downloadResumed, this,
                [add](const QString &u) { add(QStringLiteral("downloadResumed ") + u); });
        connect(manager, &DownloadManager::requestCancelled, this,
                [add](const QString &u) { add(QStringLiteral("requestCancelled ") + u); });
        // Each failure's kind comes just before it, with the same text.
        const auto addKind = [this](const char *signal, ErrorKind kind, const QString &text) {
            kinds.append(errorKindName(kind));
            kindEntries.append(QLatin1String(signal) + QLatin1Char(' ') + text);
        };
        // The kind signals go to separate lists, with entries spelled as the plain failure signals
        // spell them, so that the two records can be compared directly.
        connect(manager, &DownloadManager::sizeFailedWithKind, this,
                [addKind](const QString &, ErrorKind k, const QString &e) { addKind("sizeFailed", k, e); });
        connect(manager, &DownloadManager::dataFailedWithKind, this,
                [addKind](const QString &, ErrorKind k, const QString &e) { addKind("dataFailed", k, e); });
        connect(manager, &DownloadManager::downloadFailedWithKind, this,
                [addKind](const QString &, ErrorKind k, const QString &e) { addKind("downloadFailed", k, e); });
    }

    // The failure entries, which must be exactly those announced with a kind.
    QStringList failures() const
    {
        // The trailing blank in each prefix keeps the match to the whole signal name.
        QStringList result;
        for (const QString &entry : entries) {
            if (entry.startsWith(QLatin1String("sizeFailed ")) || entry.startsWith(QLatin1String("dataFailed "))
                || entry.startsWith(QLatin1String("downloadFailed ")))
                result.append(entry);
        }
        return result;
    }
    // Compares number, order and text, so a failure without a kind fails here, and so does a kind
    // without a failure. Clearing only the entries breaks the match, because the kind lists keep
    // their old content.
    bool kindsMatchFailures() const { return failures() == kindEntries; }

    // Entries other than downloadStarted, which most tests do not care about.
    QStringList outcomes() const
    {
        QStringList result;
        for (const QString &entry : entries) {
            if (!entry.startsWith(QLatin1String("downloadStarted ")))
                result.append(entry);
        }
        return result;
    }
    // Waits by running the event loop, which is what lets the manager's network signals arrive. It
    // returns as soon as there are enough outcomes and accepts more than asked for, so callers
    // compare the list or its size afterwards, often after a short extra wait that gives a surplus
    // signal time to come. Starts of downloads do not count.
    bool waitForOutcomes(int count, int timeoutMs = 20000) const
    {
        QElapsedTimer timer;
        timer.start();
        while (outcomes().size() < count && timer.elapsed() < timeoutMs)
            QTest::qWait(10);
        return outcomes().size() >= count;
    }

    QStringList entries;
    QStringList kinds;       // errorKindName of each failure, in order
    QStringList kindEntries; // what each ...FailedWithKind carried
    // Sum over all downloads of the manager, not per address.
    int progressCount = 0;
    // The received bytes of the latest report; the announced total is ignored.
    qlonglong lastReceived = 0;
};

} // namespace

// Each slot builds its own manager, so no request or timing setting carries over from one test to
// the next. What they share is the server, the archives and the environment variable that init()
// sets.
class DownloadManagerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void cacheDirectory_data();
    void cacheDirectory();
    void sizeProbe_data();
    void sizeProbe();
    void sizeProbeAbortsTheBodyAtOnce();
    void sizeProbeTimeoutAndCancel();
    void fetchData();
    void invalidAddress_data();
    void invalidAddress();
    void downloadChecksDigests_data();
    void downloadChecksDigests();
    void zipBelowTheCacheIsExtractedIntoTheCache_data();
    void zipBelowTheCacheIsExtractedIntoTheCache();
    void zipOutsideTheCacheIsKeptAsIs();
    void failedExtractionKeepsTheZip();
    void extractionWaitsWhilePaused();
    void cancelAllStopsAnExtraction();
    void localFailures_data();
    void localFailures();
    void addressWithoutFileNameGetsAUuid();
    void secondDownloadOfABusyAddressIsRefused();
    void sameFileNameFromTwoAddresses();
    void pauseThenCancelAllLeavesNoTemporaryFiles();
    void pauseAndResumeCompletes();
    void stallTimesOutButNotWhilePaused();
    void writeFailureIsReportedOnce();
    void destructionIsSilent();

private:
    QString url(const QString &path) const { return m_server.httpUrl(path).toString(); }
    // Where the manager is expected to put its cache while APPDATA names the folder from init().
    // The cacheDirectory test changes the variable and therefore works out its own expected path.
    QString cache() const
    {
        return m_appData->path() + QStringLiteral("/Norwick/TandrelDownLoader/zirIviri");
    }
    // The first argument is the stall limit and the second the request limit, both in
    // milliseconds.
    std::unique_ptr<DownloadManager> makeManager(int stallMs = 30000, int requestMs = 15000);
    QStringList temporaryFiles(const QString &root) const;
    QString downloadPausingAtExtraction(DownloadManager *manager);

    TestServer m_server;
    // Filled once for the whole run; tests only read from it.
    QTemporaryDir m_archives;
    // Replaced by init(), so the files of one test stay on disk until the next one starts or the
    // test object goes.
    QScopedPointer<QTemporaryDir> m_appData;
    QScopedPointer<QTemporaryDir> m_work;
    QString m_systemAppData; // APPDATA as the test was started with it
};

void DownloadManagerTest::initTestCase()
{
    // Must be read before the first init(), which overwrites the variable; cleanup() only removes
    // it and does not put the old value back.
    m_systemAppData = QDir::fromNativeSeparators(qEnvironmentVariable("APPDATA"));
    QString error;
    QVERIFY2(m_server.start(&error), qPrintable(error));
    QVERIFY(m_archives.isValid());
    // The file-size-limited child cannot write the larger archives; it needs none.
    if (!isFileSizeLimitedChild())
        QVERIFY2(makeTestArchives(m_archives.path(), &error), qPrintable(error));
}

void DownloadManagerTest::init()
{
    // Resetting deletes the folders of the previous row, so every row starts with an empty cache
    // and an empty work folder.
    m_appData.reset(new QTemporaryDir);
    m_work.reset(new QTemporaryDir);
    QVERIFY(m_appData->isValid() && m_work->isValid());
    // Redirects the cache into the test's folder; without this the downloads would land in the
    // user's real cache.
    qputenv("APPDATA", QFile::encodeName(m_appData->path()));
    // Request counts start again from zero, which lets a test demand an exact number even when
    // earlier rows used the same path.
    m_server.clearRecords();
}

void DownloadManagerTest::cleanup()
{
    qunsetenv("APPDATA");
}

std::unique_ptr<DownloadManager> DownloadManagerTest::makeManager(int stallMs, int requestMs)
{
    auto manager = std::make_unique<DownloadManager>();
    // The order is reversed here: the timing takes the request limit first and the stall limit
    // second, the opposite of this method's parameters.
    manager->setTiming({requestMs, stallMs});
    // Extractions run the real archive job, so the archive tests check files that were truly
    // unpacked. The parent handed in by the manager is passed on to the job.
    manager->setArchiveJobFactory([](const QString &archive, const QString &destination, QObject *parent) {
        return new ResourceArchiveJob(archive, destination, parent);
    });
    return manager;
}

// Downloads good.zip and pauses everything as soon as its extraction starts;
// the address.
QString DownloadManagerTest::downloadPausingAtExtraction(DownloadManager *manager)
{
    m_server.setResponse(QStringLiteral("/packs/good.zip"),
                         TestResponse::file(m_archives.filePath(QStringLiteral("good.zip"))));
    const QString address = url(QStringLiteral("/packs/good.zip"));
    // The pause happens inside the emission of extractionStarted. Slots run in the order they were
    // connected, so the log must exist before this call; otherwise it would record downloadPaused
    // ahead of extractionStarted.
    connect(manager, &DownloadManager::extractionStarted, this, [manager] { manager->pauseAll(); });
    // No save path is given, so the archive is stored in the cache under the address's file name,
    // which is what makes the manager extract it.
    manager->download(address);
    return address;
}

QStringList DownloadManagerTest::temporaryFiles(const QString &root) const
{
    QStringList found;
    // Searches subfolders and hidden files too, so a leftover is found wherever below the root it
    // was put.
    QDirIterator it(root, {QStringLiteral("*.downloading")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    return found;
}

void DownloadManagerTest::cacheDirectory_data()
{
    QTest::addColumn<QString>("appData"); // "<work>" stands for a folder of the test
    QTest::addColumn<bool>("fromAppData"); // false: the roaming data root above the application's folder

    // The outer blanks, the doubled slash and the trailing slash must all go: the expected folder
    // is the work folder followed by "/roaming".
    QTest::newRow("APPDATA, trimmed and cleaned") << "  <work>//roaming/  " << true;
    // A null string stands for an unset variable, unlike the row below, where the variable is set
    // but holds only blanks. Both must fall back to the data root.
    QTest::newRow("no APPDATA") << QString() << false;
    QTest::newRow("blank APPDATA") << "   " << false;
}

void DownloadManagerTest::cacheDirectory()
{
    QFETCH(QString, appData);
    QFETCH(bool, fromAppData);
    // Has to happen before the manager is constructed, so that it sees the environment of this
    // row.
    if (appData.isNull())
        qunsetenv("APPDATA");
    else
        qputenv("APPDATA", QFile::encodeName(QString(appData).replace(QStringLiteral("<work>"), m_work->path())));
    // The application's own data folder is <data root>/<application name> here
    // (no organisation name is set).
    const QString dataRoot =
        QFileInfo(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).path();
    // The fixed tail is the same in both cases; only the root in front of it depends on the
    // variable.
    const QString expected = (fromAppData ? m_work->path() + QStringLiteral("/roaming") : dataRoot)
        + QStringLiteral("/Norwick/TandrelDownLoader/zirIviri");
    QVERIFY(!fromAppData || QCoreApplication::organizationName().isEmpty());

    DownloadManager manager;
    // An ignored message is also a required one: QtTest fails the test if this exact text is not
    // logged. It is registered before the call that may print it.
    QTest::ignoreMessage(QtDebugMsg, qUtf8Printable(QStringLiteral("当前获取到缓存路径为: ") + expected));
    QCOMPARE(manager.cacheDirectory(), expected);
    // Without the variable: the user's roaming data folder, which on Linux
    // the test's own home stands for.
#ifdef Q_OS_WIN
    if (!fromAppData)
        QCOMPARE(dataRoot, m_systemAppData);
#else
    // Ties the fallback to the environment, so that the expected path is not merely the manager's
    // answer compared with the same Qt call.
    if (!fromAppData)
        QCOMPARE(dataRoot, QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")));
#endif
}

void DownloadManagerTest::sizeProbe_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("serverHonoursRange");
    // In the last row the first part is "sizeFailed " with its blank and the second is "Not
    // Found", so the wording between them stays open.
    QTest::addColumn<QString>("expected"); // a failure: its start, then " | " and a part of the error

    // The body is a single byte, so 12345 can only come from the part after the slash.
    QTest::newRow("206 with the total") << 206 << QByteArray("bytes 0-0/12345") << QByteArray("x") << false
                                        << "sizeReady 12345";
    // An asterisk means that the total is unknown; the size then falls back to the length of this
    // one-byte reply.
    QTest::newRow("206, asterisk total: Content-Length") << 206 << QByteArray("bytes 0-0/*") << QByteArray("x")
                                                         << false << "sizeReady 1";
    // The server builds the partial answer from the 5000-byte body itself. The result must be the
    // full size and not the one byte that was asked for.
    QTest::newRow("range answered by the server") << 200 << QByteArray() << patterned(5000) << true
                                                  << "sizeReady 5000";
    // The range is ignored here, so the whole body's Content-Length is the answer.
    QTest::newRow("200 with Content-Length only") << 200 << QByteArray() << patterned(777) << false
                                                  << "sizeReady 777";
    QTest::newRow("not found: the reply's error") << 404 << QByteArray() << QByteArray("nope") << false
                                                  << "sizeFailed  | Not Found";
}

void DownloadManagerTest::sizeProbe()
{
    QFETCH(int, status);
    QFETCH(QByteArray, contentRange);
    QFETCH(QByteArray, body);
    QFETCH(bool, serverHonoursRange);
    QFETCH(QString, expected);

    TestResponse response;
    response.status = status;
    response.body = body;
    response.honourRange = serverHonoursRange;
    if (!contentRange.isEmpty())
        response.headers.append({QByteArrayLiteral("Content-Range"), contentRange});
    // The length of the row's name makes a path free of blanks and colons: "206 with the total"
    // has 18 characters and gives /probe/18. Rows of equal length would share a path without harm,
    // because each sets its response anew and the records were cleared.
    const QString path = QStringLiteral("/probe/%1").arg(QString::fromLatin1(QTest::currentDataTag()).size());
    m_server.setResponse(path, response);

    auto manager = makeManager();
    SignalLog log(manager.get());
    manager->requestSize(url(path));
    QVERIFY(log.waitForOutcomes(1));
    // Gives a second signal time to arrive; the wait above ends at the first one.
    QTest::qWait(50);
    QCOMPARE(log.outcomes().size(), 1);
    const QString outcome = log.outcomes().constFirst();
    const QStringList parts = expected.split(QStringLiteral(" | "));
    if (parts.size() == 1)
        QCOMPARE(outcome, expected);
    else
        QVERIFY2(outcome.startsWith(parts.at(0)) && outcome.contains(parts.at(1)), qPrintable(outcome));

    const QList<RecordedRequest> requests = m_server.requests(path);
    // One request must be enough: the manager may not try one method first and fall back to
    // another for these replies.
    QCOMPARE(requests.size(), 1);
    // Asks for the first byte alone, so that a server that honours ranges sends almost nothing.
    QCOMPARE(requests.at(0).header("Range"), QByteArray("bytes=0-0"));
    QCOMPARE(requests.at(0).header("User-Agent"), QByteArray("devezudaruru/1.0 (+QtNetwork)"));
}

void DownloadManagerTest::sizeProbeAbortsTheBodyAtOnce()
{
    // A server that ignores the range and starts a huge body: the probe takes
    // the length from the headers and closes the connection at once.
    QTcpServer server;
    // A plain socket server is used because the test must see the moment the client closes the
    // connection.
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket *peer = nullptr;
    bool closedByClient = false;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        peer = server.nextPendingConnection();
        connect(peer, &QTcpSocket::disconnected, this, [&] { closedByClient = true; });
        connect(peer, &QTcpSocket::readyRead, this, [&] {
            if (!peer->readAll().contains("\r\n\r\n"))
                return;
            // Announces 1,000,000,000 bytes but sends only 65,536, so a probe that waited for the
            // whole body could end only by its time limit.
            peer->write("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n");
            peer->write(patterned(65536));
        });
    });

    // The request limit of 20 seconds lies well above the 5 seconds allowed below, so a timeout
    // cannot pass for the quick close.
    auto manager = makeManager(30000, 20000);
    SignalLog log(manager.get());
    QElapsedTimer timer;
    timer.start();
    manager->requestSize(QStringLiteral("http://127.0.0.1:%1/huge.zip").arg(server.serverPort()));
    QTRY_COMPARE(log.outcomes(), QStringList{"sizeReady 1000000000"});
    QTRY_VERIFY_WITH_TIMEOUT(closedByClient, 5000);
    QVERIFY(timer.elapsed() < 5000);
    QTest::qWait(50);
    // Closing the connection early must not be reported as a failure after the size was already
    // given.
    QCOMPARE(log.outcomes(), QStringList{"sizeReady 1000000000"});
}

void DownloadManagerTest::sizeProbeTimeoutAndCancel()
{
    TestResponse silent;
    silent.holdOpen = true;
    m_server.setResponse(QStringLiteral("/silent"), silent);
    // The short limit of 300 ms is the request limit; the stall limit stays long and plays no part
    // in a probe that gets no answer.
    auto manager = makeManager(30000, 300);
    SignalLog log(manager.get());

    QElapsedTimer timer;
    timer.start();
    manager->requestSize(url(QStringLiteral("/silent")));
    QVERIFY(log.waitForOutcomes(1));
    // The limit must not strike early; the exact text below tells the timeout from a network
    // error.
    QVERIFY(timer.elapsed() >= 300);
    QCOMPARE(log.outcomes(), QStringList{QString::fromUtf8("sizeFailed 获取文件大小超时。")});

    // Only the entries are cleared and the kind lists keep the timeout, so kindsMatchFailures()
    // cannot be used after this.
    log.entries.clear();
    manager->requestSize(url(QStringLiteral("/silent")));
    // The count includes the first probe, hence 2. Waiting for it ensures that the cancelled
    // request had really reached the server.
    QVERIFY(m_server.waitForRequests(QStringLiteral("/silent"), 2, 5000));
    // Cancelling an address without a request must do nothing, not even emit a signal; the single
    // entry at the end shows it.
    manager->cancelSizeRequest(url(QStringLiteral("/other")));
    manager->cancelDataRequest(url(QStringLiteral("/silent"))); // another kind: not this probe
    manager->cancelSizeRequest(url(QStringLiteral("/silent")));
    QVERIFY(log.waitForOutcomes(1));
    // Three cancel calls, one entry: only the call with both the right kind and the right address
    // had an effect.
    QCOMPARE(log.outcomes(), QStringList{QStringLiteral("requestCancelled ") + url(QStringLiteral("/silent"))});
}

void DownloadManagerTest::fetchData()
{
    m_server.setResponse(QStringLiteral("/config.json"), TestResponse::ok("{\"packs\":[]}", "application/json"));
    m_server.setResponse(QStringLiteral("/broken.json"), TestResponse::error(500, "oops"));
    TestResponse silent;
    silent.holdOpen = true;
    m_server.setResponse(QStringLiteral("/silent.json"), silent);
    // The 300 ms limit is there for the silent address; the log is kept through the whole test, so
    // the expected number of outcomes grows from 1 to 6.
    auto manager = makeManager(30000, 300);
    SignalLog log(manager.get());

    manager->fetchData(url(QStringLiteral("/config.json")));
    QVERIFY(log.waitForOutcomes(1));
    QCOMPARE(log.outcomes().last(), QStringLiteral("dataReady {\"packs\":[]}"));

    manager->fetchData(url(QStringLiteral("/broken.json")));
    QVERIFY(log.waitForOutcomes(2));
    // "dataFailed " is 11 characters long, so a longer entry proves that some reason was given
    // without fixing its wording.
    QVERIFY2(log.outcomes().last().startsWith(QLatin1String("dataFailed ")) && log.outcomes().last().size() > 11,
             qPrintable(log.outcomes().last()));

    manager->fetchData(url(QStringLiteral("/silent.json")));
    QVERIFY(log.waitForOutcomes(3));
    QCOMPARE(log.outcomes().last(), QString::fromUtf8("dataFailed 请求数据超时。"));

    // Raises the request limit from 300 ms to 15 seconds, so that the next request to the silent
    // address ends by the cancel and not by another timeout.
    manager->setTiming({15000, 30000});
    manager->fetchData(url(QStringLiteral("/silent.json")));
    QVERIFY(m_server.waitForRequests(QStringLiteral("/silent.json"), 2, 5000));
    manager->cancelDataRequest(url(QStringLiteral("/silent.json")));
    QVERIFY(log.waitForOutcomes(4));
    QCOMPARE(log.outcomes().last(), QStringLiteral("requestCancelled ") + url(QStringLiteral("/silent.json")));

    // A document is held in memory, so one beyond the limit is refused, not collected.
    m_server.setResponse(QStringLiteral("/limit.json"), TestResponse::ok(QByteArray(1000, 'x'), "application/json"));
    m_server.setResponse(QStringLiteral("/huge.json"), TestResponse::ok(QByteArray(4000, 'x'), "application/json"));
    // The third value is the largest document accepted, in bytes. The limit itself still passes:
    // 1000 bytes are delivered and 4000 are refused.
    manager->setTiming({15000, 30000, 1000});
    manager->fetchData(url(QStringLiteral("/limit.json")));
    QVERIFY(log.waitForOutcomes(5));
    QCOMPARE(log.outcomes().last(), QStringLiteral("dataReady ") + QString(1000, QLatin1Char('x')));
    manager->fetchData(url(QStringLiteral("/huge.json")));
    QVERIFY(log.waitForOutcomes(6));
    QCOMPARE(log.outcomes().last(), QString::fromUtf8("dataFailed 数据过大：超过 1000 字节。"));
    QCOMPARE(log.kinds.last(), QStringLiteral("server-content"));
    // Covers the server error, the timeout and the oversized document. The cancelled request is
    // not a failure and has no kind.
    QVERIFY(log.kindsMatchFailures());
}

void DownloadManagerTest::invalidAddress_data()
{
    // 0 is a size probe, 1 a data fetch and 2 a download; the test picks the call from it.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("expected");
    const QString invalid = QString::fromUtf8("下载地址无效。");
    QTest::newRow("probe, empty") << 0 << "" << QStringLiteral("sizeFailed ") + invalid;
    QTest::newRow("fetch, blank") << 1 << "   " << QStringLiteral("dataFailed ") + invalid;
    // Not blank, so this row gets past a check for empty text and must be refused as an address.
    QTest::newRow("download, no address") << 2 << "%%" << QStringLiteral("downloadFailed ") + invalid;
}

void DownloadManagerTest::invalidAddress()
{
    QFETCH(int, kind);
    QFETCH(QString, address);
    QFETCH(QString, expected);
    auto manager = makeManager();
    SignalLog log(manager.get());
    const QString target = m_work->filePath(QStringLiteral("file.bin"));
    if (kind == 0)
        manager->requestSize(address);
    else if (kind == 1)
        manager->fetchData(address);
    else
        manager->download(address, QString(), target);
    // Compared straight after the call without running the event loop, so the refusal must be
    // emitted from within it. All entries are compared, which also rules out a downloadStarted.
    QCOMPARE(log.entries, QStringList{expected});
    QCOMPARE(log.kinds, QStringList{QStringLiteral("invalid-request")});
    QVERIFY(log.kindsMatchFailures());
    QVERIFY(temporaryFiles(m_work->path()).isEmpty());
    // A refused address must not stay registered, or later requests for it would be turned away as
    // busy.
    QVERIFY(!manager->isBusy(address));
}

void DownloadManagerTest::downloadChecksDigests_data()
{
    QTest::addColumn<QString>("md5");
    QTest::addColumn<QString>("sha256");
    QTest::addColumn<QString>("failure"); // empty: the download succeeds
    // False where the digest itself is malformed: such a download is refused before any request
    // goes out.
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("kind"); // of the failure

    // The test serves the same generated bytes, so these digests describe the real body.
    const QByteArray body = patterned(300000);
    const QString right = md5Hex(body);
    QString separated = right.toUpper();
    // Inserting from the back keeps the earlier positions valid. Positions 30, 28 and so on down
    // to 2 get 15 dashes, which turns the 32 digits into 16 pairs and 47 characters.
    for (int i = 30; i > 0; i -= 2)
        separated.insert(i, QLatin1Char('-'));
    const QString wrong = md5Hex("something else");

    QTest::newRow("no MD5: no check") << "" << QString() << "" << true << "";
    QTest::newRow("blank MD5: no check") << "   " << QString() << "" << true << "";
    QTest::newRow("upper case with separators") << QStringLiteral("  %1 ").arg(separated) << QString() << "" << true << "";
    QTest::newRow("mismatch") << wrong
                              << QString() << QString::fromUtf8("MD5 校验失败，期望 %1，实际 %2。").arg(wrong, right) << true
                              << "verification";
    QTest::newRow("31 characters") << right.left(31) << QString() << QString::fromUtf8("MD5 格式无效。") << false
                                   << "invalid-request";
    // Has the right length of 32, so the digits themselves must be checked as well as their
    // number.
    QTest::newRow("not hexadecimal") << QString(32, QLatin1Char('g')) << QString() << QString::fromUtf8("MD5 格式无效。") << false
                                     << "invalid-request";
    const QString rightSha = QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
    const QString wrongSha = QString(64, QLatin1Char('0'));
    QTest::newRow("SHA-256 beside the MD5") << right << rightSha.toUpper() << "" << true << "";
    // The MD5 is right in this row, so only the second digest can cause the failure; a matching
    // MD5 must not stand in for it.
    QTest::newRow("SHA-256 mismatch")
        << right << wrongSha << QString::fromUtf8("SHA-256 校验失败，期望 %1，实际 %2。").arg(wrongSha, rightSha) << true
        << "verification";
    // One digit short, while the MD5 beside it is valid: each digest's format is checked on its
    // own.
    QTest::newRow("SHA-256 of 63 digits")
        << right << rightSha.left(63) << QString::fromUtf8("SHA-256 格式无效。") << false << "invalid-request";
}

void DownloadManagerTest::downloadChecksDigests()
{
    QFETCH(QString, md5);
    QFETCH(QString, sha256);
    QFETCH(QString, failure);
    QFETCH(bool, sent);
    QFETCH(QString, kind);
    const QByteArray body = patterned(300000);
    m_server.setResponse(QStringLiteral("/files/data.bin"), TestResponse::ok(body));
    const QString target = m_work->filePath(QStringLiteral("out/data.bin"));
    // The old content shows both outcomes: a finished download replaces it, while a refused or
    // failed one must leave it untouched.
    QVERIFY(writeFile(target, "old content"));

    auto manager = makeManager();
    SignalLog log(manager.get());
    const QString address = url(QStringLiteral("/files/data.bin"));
    manager->download(address, md5, target, sha256);
    // Still before the event loop runs: the start is announced, the address becomes busy and the
    // temporary file is listed, all inside download().
    if (sent) {
        QCOMPARE(log.entries.value(0), QStringLiteral("downloadStarted ") + target);
        QVERIFY(manager->isBusy(address));
        QCOMPARE(manager->activeTemporaryFiles(), QStringList{target + QStringLiteral(".downloading")});
    }
    QVERIFY(log.waitForOutcomes(1));
    QTest::qWait(50);
    if (failure.isEmpty()) {
        QCOMPARE(log.outcomes(), QStringList{QStringLiteral("downloadFinished ") + target});
        QCOMPARE(readFile(target), body);
        QVERIFY(log.progressCount > 0);
        // The last report must cover the whole body, or a progress bar would stop short of the
        // end.
        QCOMPARE(log.lastReceived, qlonglong(body.size()));
    } else {
        QCOMPARE(log.outcomes(), QStringList{QStringLiteral("downloadFailed ") + failure});
        QCOMPARE(log.kinds, QStringList{kind});
        QVERIFY(log.kindsMatchFailures());
        QCOMPARE(readFile(target), QByteArray("old content"));
    }
    // Exactly one request for a well-formed digest, which also means that a mismatch is not
    // retried, and none for a malformed one.
    QCOMPARE(m_server.requestCount(QStringLiteral("/files/data.bin")), sent ? 1 : 0);
    // Holds for success and failure alike: no temporary file, busy address or list entry may
    // outlive the download.
    QVERIFY(temporaryFiles(m_work->path()).isEmpty());
    QVERIFY(!manager->isBusy(address));
    QVERIFY(manager->activeTemporaryFiles().isEmpty());
}

void DownloadManagerTest::zipBelowTheCacheIsExtractedIntoTheCache_data()
{
    QTest::addColumn<QString>("savePath"); // below the cache; empty: the URL's name in the cache
    QTest::addColumn<QString>("address");
    // The upper-case extension must still be taken for an archive, and its content belongs in the
    // cache's root, not in the "packs" folder beside it.
    QTest::newRow("folder below the cache") << "packs/Pack.ZIP" << "/packs/good.zip";
    QTest::newRow("no save path") << "" << "/packs/good.zip";
}

void DownloadManagerTest::zipBelowTheCacheIsExtractedIntoTheCache()
{
    QFETCH(QString, savePath);
    QFETCH(QString, address);
    m_server.setResponse(address, TestResponse::file(m_archives.filePath(QStringLiteral("good.zip"))));
    const QString archive = savePath.isEmpty() ? cache() + QStringLiteral("/good.zip") : cache() + QLatin1Char('/') + savePath;
    // A file from an earlier pack is already in place, so the extraction has to replace it and not
    // skip it or fail.
    QVERIFY(writeFile(cache() + QStringLiteral("/readme.txt"), "old readme"));

    auto manager = makeManager();
    SignalLog log(manager.get());
    manager->download(url(address), md5Hex(readFile(m_archives.filePath(QStringLiteral("good.zip")))),
                      savePath.isEmpty() ? QString() : archive);
    QVERIFY(log.waitForOutcomes(2));
    QTest::qWait(50);
    // downloadFinished comes only after the extraction and still names the archive, although that
    // file is gone by then, as checked below. A receiver cannot open the path it is given.
    QCOMPARE(log.outcomes(), (QStringList{"extractionStarted", QStringLiteral("downloadFinished ") + archive}));
    QCOMPARE(readFile(cache() + QStringLiteral("/readme.txt")), archivedContent(QStringLiteral("readme.txt")));
    QCOMPARE(readFile(cache() + QStringLiteral("/sub/data.bin")), archivedContent(QStringLiteral("sub/data.bin")));
    QVERIFY(!QFile::exists(archive));
    QVERIFY(!manager->isBusy(url(address)));
}

void DownloadManagerTest::zipOutsideTheCacheIsKeptAsIs()
{
    // The same archive as in the test above, so the save path alone decides whether it is
    // extracted.
    m_server.setResponse(QStringLiteral("/packs/good.zip"),
                         TestResponse::file(m_archives.filePath(QStringLiteral("good.zip"))));
    const QString target = m_work->filePath(QStringLiteral("good.zip"));
    auto manager = makeManager();
    SignalLog log(manager.get());
    manager->download(url(QStringLiteral("/packs/good.zip")), QString(), target);
    QVERIFY(log.waitForOutcomes(1));
    QTest::qWait(50);
    QCOMPARE(log.outcomes(), QStringList{QStringLiteral("downloadFinished ") + target});
    // The file must be byte for byte the archive, and the check below shows that nothing was
    // unpacked beside it.
    QCOMPARE(readFile(target), readFile(m_archives.filePath(QStringLiteral("good.zip"))));
    QVERIFY(!QFile::exists(m_work->filePath(QStringLiteral("readme.txt"))));
}

void DownloadManagerTest::failedExtractionKeepsTheZip()
{
    // This archive holds an entry named ../evil.txt, which would land outside the destination
    // folder; the extraction must refuse it.
    m_server.setResponse(QStringLiteral("/packs/bad.zip"),
                         TestResponse::file(m_archives.filePath(QStringLiteral("dotdot.zip"))));
    auto manager = makeManager();
    SignalLog log(manager.get());
    manager->download(url(QStringLiteral("/packs/bad.zip")));
    QVERIFY(log.waitForOutcomes(2));
    QTest::qWait(50);
    QCOMPARE(log.outcomes(),
             (QStringList{"extractionStarted",
                          QString::fromUtf8("downloadFailed 资源包解压或清理失败，ZIP 已保留：Unsafe ZIP path: ../evil.txt")}));
    // A successful extraction deletes the archive, but a failed one keeps it, as the message
    // promises.
    QVERIFY(QFile::exists(cache() + QStringLiteral("/bad.zip")));
    // The failure must also clear the extracting state.
    QVERIFY(!manager->isExtracting(url(QStringLiteral("/packs/bad.zip"))));
}

void DownloadManagerTest::extractionWaitsWhilePaused()
{
    auto manager = makeManager();
    SignalLog log(manager.get());
    const QString address = downloadPausingAtExtraction(manager.get());
    QVERIFY(log.waitForOutcomes(2));
    QTest::qWait(1000); // the child ends meanwhile; the commit waits
    // An extraction that finishes during the pause must not be announced. The manager still counts
    // the address as busy and extracting, and no file of the pack shows in the cache yet.
    QCOMPARE(log.outcomes(), (QStringList{"extractionStarted", QStringLiteral("downloadPaused ") + address}));
    QVERIFY(manager->isExtracting(address));
    QVERIFY(manager->isBusy(address));
    QVERIFY(!QFile::exists(cache() + QStringLiteral("/readme.txt")));

    manager->resumeAll();
    QVERIFY(log.waitForOutcomes(4));
    // Resuming announces itself first and the held-back result after it; only then are the files
    // in place.
    QCOMPARE(log.outcomes().mid(2), (QStringList{QStringLiteral("downloadResumed ") + address,
                                                  QStringLiteral("downloadFinished ") + cache() + QStringLiteral("/good.zip")}));
    QCOMPARE(readFile(cache() + QStringLiteral("/readme.txt")), archivedContent(QStringLiteral("readme.txt")));
}

void DownloadManagerTest::cancelAllStopsAnExtraction()
{
    auto manager = makeManager();
    SignalLog log(manager.get());
    // The extraction is paused as soon as it starts, so it is certain to be still pending when
    // cancelAll() is called.
    const QString address = downloadPausingAtExtraction(manager.get());
    QVERIFY(log.waitForOutcomes(2));
    QVERIFY(manager->isExtracting(address));

    manager->cancelAll();
    // No event loop runs between the call and this check, so the cancellation is announced, and
    // the address freed, inside cancelAll().
    QCOMPARE(log.outcomes().mid(2), QStringList{QStringLiteral("requestCancelled ") + address});
    QVERIFY(!manager->isBusy(address));
    // Leaves time for a late result of the stopped job, which must not add a fourth outcome.
    QTest::qWait(300);
    QCOMPARE(log.outcomes().size(), 3);
    // The pack stays as downloaded; nothing of it was installed and no staging folder is left.
    QCOMPARE(QDir(cache()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"good.zip"});
}

void DownloadManagerTest::localFailures_data()
{
    // The blocker's path is relative to the work folder, whose path replaces the %1 in the
    // expected text.
    QTest::addColumn<QString>("blocker"); // made a non-empty folder (or a file, for "parent")
    QTest::addColumn<QString>("expected");
    // A regular file already has the folder's name, so the folder cannot be made.
    QTest::newRow("folder cannot be created") << "parent" << QString::fromUtf8("无法创建下载目录：%1/parent");
    // A folder with something in it sits where the temporary file belongs, and deleting it as a
    // file fails.
    QTest::newRow("old temporary file cannot be removed")
        << "parent/file.bin.downloading" << QString::fromUtf8("无法清理临时下载文件：%1/parent/file.bin.downloading");
    // Here the target itself is a folder with content, so the finished file cannot take its place.
    QTest::newRow("existing target cannot be replaced")
        << "parent/file.bin" << QString::fromUtf8("无法替换已有文件：%1/parent/file.bin");
}

void DownloadManagerTest::localFailures()
{
    QFETCH(QString, blocker);
    QFETCH(QString, expected);
    m_server.setResponse(QStringLiteral("/file.bin"), TestResponse::ok("payload"));
    const QString root = m_work->path();
    // Writing a file called "inside" below the blocker is what makes the blocker a folder that is
    // not empty.
    if (blocker == QLatin1String("parent"))
        QVERIFY(writeFile(root + QStringLiteral("/parent"), "a file where the folder belongs"));
    else
        QVERIFY(writeFile(root + QLatin1Char('/') + blocker + QStringLiteral("/inside"), "x"));

    auto manager = makeManager();
    SignalLog log(manager.get());
    manager->download(url(QStringLiteral("/file.bin")), QString(), root + QStringLiteral("/parent/file.bin"));
    QVERIFY(log.waitForOutcomes(1));
    QCOMPARE(log.outcomes(), QStringList{QStringLiteral("downloadFailed ") + expected.arg(root)});
    // All three count as storage problems, so a caller can tell them from network or server
    // errors.
    QCOMPARE(log.kinds, QStringList{QStringLiteral("storage")});
    QVERIFY(log.kindsMatchFailures());
    // Tests for a file and not for mere existence, because in the second row the blocking folder
    // bears this very name.
    QVERIFY(!QFileInfo(root + QStringLiteral("/parent/file.bin.downloading")).isFile());
}

void DownloadManagerTest::addressWithoutFileNameGetsAUuid()
{
    // The address ends in a slash, so it has no last part that could serve as a file name.
    m_server.setResponse(QStringLiteral("/"), TestResponse::ok("root document"));
    auto manager = makeManager();
    SignalLog log(manager.get());
    manager->download(url(QStringLiteral("/")));
    QVERIFY(log.waitForOutcomes(1));
    const QString outcome = log.outcomes().constFirst();
    // The name must be a UUID in lower case without braces, in groups of 8, 4, 4, 4 and 12 digits,
    // and without an extension. The cache path is escaped because its dots would otherwise match
    // any character.
    const QRegularExpression expected(QStringLiteral("^downloadFinished ") + QRegularExpression::escape(cache())
                                      + QStringLiteral("/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    QVERIFY2(expected.match(outcome).hasMatch(), qPrintable(outcome));
    // Cutting off the prefix "downloadFinished " leaves the path, the only place where the
    // generated name can be learned.
    QCOMPARE(readFile(outcome.mid(int(qstrlen("downloadFinished ")))), QByteArray("root document"));
}

void DownloadManagerTest::sameFileNameFromTwoAddresses()
{
    // Both are in flight at once and end in the same file name.
    const QByteArray first = patterned(200000);
    const QByteArray second(200000, 'b');
    TestResponse a = TestResponse::ok(first);
    // 200,000 bytes at 1,000,000 per second take about 0.2 seconds, long enough for both transfers
    // to overlap.
    a.dripBytesPerSecond = 1000000;
    TestResponse b = TestResponse::ok(second);
    b.dripBytesPerSecond = 1000000;
    m_server.setResponse(QStringLiteral("/a/pack.bin"), a);
    m_server.setResponse(QStringLiteral("/b/pack.bin"), b);
    auto manager = makeManager();
    SignalLog log(manager.get());
    // The log leaves the address out of its finished entries, so this map records which file
    // belongs to which address.
    QHash<QString, QString> saved;
    connect(manager.get(), &DownloadManager::downloadFinished, this,
            [&saved](const QString &address, const QString &path) { saved.insert(address, path); });
    const QString addressA = url(QStringLiteral("/a/pack.bin"));
    const QString addressB = url(QStringLiteral("/b/pack.bin"));
    // The two bodies have equal size but different content, so a mix-up would show in the digests
    // and not in the length.
    manager->download(addressA, md5Hex(first));
    manager->download(addressB, md5Hex(second));
    // Read at once after the two calls: the temporary names must already differ, or both transfers
    // would write into one file.
    const QStringList temporary = manager->activeTemporaryFiles();
    QCOMPARE(temporary.size(), 2);
    QVERIFY(temporary.at(0) != temporary.at(1));
    QVERIFY(log.waitForOutcomes(2));
    QCOMPARE(log.failures(), QStringList());
    QCOMPARE(saved.size(), 2);
    // The final names must differ as well, or the download that ends last would overwrite the
    // other.
    QVERIFY(saved.value(addressA) != saved.value(addressB));
    QCOMPARE(readFile(saved.value(addressA)), first);
    QCOMPARE(readFile(saved.value(addressB)), second);
    QVERIFY(temporaryFiles(cache()).isEmpty());
}

void DownloadManagerTest::secondDownloadOfABusyAddressIsRefused()
{
    TestResponse slow = TestResponse::ok(patterned(200000));
    // 200,000 bytes at 400,000 per second keep the first download busy for about half a second.
    slow.dripBytesPerSecond = 400000;
    m_server.setResponse(QStringLiteral("/slow.bin"), slow);
    auto manager = makeManager();
    SignalLog log(manager.get());
    const QString address = url(QStringLiteral("/slow.bin"));
    const QString target = m_work->filePath(QStringLiteral("slow.bin"));
    manager->download(address, QString(), target);
    // The target differs from the first, yet the call is refused: what counts as busy is the
    // address, not the file.
    manager->download(address, QString(), m_work->filePath(QStringLiteral("other.bin")));
    // The refusal comes inside the second call. The first download must be unaffected by it and
    // finish normally, as checked below.
    QCOMPARE(log.outcomes(), QStringList{QString::fromUtf8("downloadFailed 该地址已有正在执行的请求。")});
    QVERIFY(log.waitForOutcomes(2));
    QCOMPARE(log.outcomes().last(), QStringLiteral("downloadFinished ") + target);
    QCOMPARE(readFile(target), patterned(200000));
    QVERIFY(!QFile::exists(m_work->filePath(QStringLiteral("other.bin"))));
}

void DownloadManagerTest::pauseThenCancelAllLeavesNoTemporaryFiles()
{
    TestResponse slow = TestResponse::ok(patterned(2000000));
    // 2,000,000 bytes at 200,000 per second would take about 10 seconds, so both downloads are
    // still running when they are paused and cancelled.
    slow.dripBytesPerSecond = 200000;
    m_server.setResponse(QStringLiteral("/a.bin"), slow);
    m_server.setResponse(QStringLiteral("/b.bin"), slow);
    auto manager = makeManager();
    SignalLog log(manager.get());
    manager->download(url(QStringLiteral("/a.bin")), QString(), m_work->filePath(QStringLiteral("a.bin")));
    manager->download(url(QStringLiteral("/b.bin")), QString(), m_work->filePath(QStringLiteral("b.bin")));
    QTRY_VERIFY(log.progressCount >= 2);
    QCOMPARE(manager->activeTemporaryFiles().size(), 2);

    manager->pauseAll();
    // The two pauses are announced inside pauseAll(). Their order is left open, which is why each
    // is looked for separately.
    QCOMPARE(log.outcomes().size(), 2);
    QVERIFY(log.outcomes().contains(QStringLiteral("downloadPaused ") + url(QStringLiteral("/a.bin"))));
    QVERIFY(log.outcomes().contains(QStringLiteral("downloadPaused ") + url(QStringLiteral("/b.bin"))));
    manager->pauseAll(); // already paused: nothing more
    QCOMPARE(log.outcomes().size(), 2);

    manager->cancelAll();
    QVERIFY(log.waitForOutcomes(4));
    QTest::qWait(50);
    // Sorted because the order in which the two downloads are cancelled is not promised.
    QStringList cancelled = log.outcomes().mid(2);
    cancelled.sort();
    QCOMPARE(cancelled, (QStringList{QStringLiteral("requestCancelled ") + url(QStringLiteral("/a.bin")),
                                     QStringLiteral("requestCancelled ") + url(QStringLiteral("/b.bin"))}));
    // Paused downloads have files on disk too; cancelling must remove them and must not leave a
    // partial target.
    QVERIFY(temporaryFiles(m_work->path()).isEmpty());
    QVERIFY(manager->activeTemporaryFiles().isEmpty());
    QVERIFY(!QFile::exists(m_work->filePath(QStringLiteral("a.bin"))));
}

void DownloadManagerTest::pauseAndResumeCompletes()
{
    const QByteArray body = patterned(600000);
    TestResponse slow = TestResponse::ok(body);
    // 600,000 bytes at the same number per second give a transfer of about one second, while the
    // pause below lasts 2.5 seconds.
    slow.dripBytesPerSecond = 600000;
    m_server.setResponse(QStringLiteral("/paused.bin"), slow);
    // The stall limit is one second here, so a limit that kept running during the pause would end
    // the download.
    auto manager = makeManager(1000);
    SignalLog log(manager.get());
    const QString address = url(QStringLiteral("/paused.bin"));
    const QString target = m_work->filePath(QStringLiteral("paused.bin"));
    manager->download(address, md5Hex(body), target);
    QTRY_VERIFY(log.progressCount >= 1);
    manager->pauseAll();
    const int progressAtPause = log.progressCount;
    QTest::qWait(2500); // far beyond the stall limit, and longer than the whole transfer
    QCOMPARE(log.outcomes(), QStringList{QStringLiteral("downloadPaused ") + address});
    // No progress may be reported while paused, although the server goes on sending.
    QCOMPARE(log.progressCount, progressAtPause);

    manager->resume(address);
    QVERIFY(log.waitForOutcomes(3));
    QCOMPARE(log.outcomes().mid(1), (QStringList{QStringLiteral("downloadResumed ") + address,
                                                  QStringLiteral("downloadFinished ") + target}));
    // Content and MD5 must both be right, so nothing that arrived around the pause may be lost or
    // written twice.
    QCOMPARE(readFile(target), body);
}

void DownloadManagerTest::stallTimesOutButNotWhilePaused()
{
    TestResponse stalled = TestResponse::ok(patterned(65536));
    // The server stops after 16,384 of 65,536 bytes, so the download cannot complete and ends only
    // by the stall limit.
    stalled.stallAfterBytes = 16384;
    stalled.stallMs = -1;
    m_server.setResponse(QStringLiteral("/stalled.bin"), stalled);
    const QString address = url(QStringLiteral("/stalled.bin"));

    {
        // A separate scope ends this manager before the second part asks for the same address
        // again.
        auto manager = makeManager(300);
        SignalLog log(manager.get());
        QElapsedTimer timer;
        timer.start();
        manager->download(address, QString(), m_work->filePath(QStringLiteral("first.bin")));
        QVERIFY(log.waitForOutcomes(1));
        QVERIFY(timer.elapsed() >= 300);
        QCOMPARE(log.outcomes(), QStringList{QString::fromUtf8("downloadFailed 下载超时。")});
    }

    auto manager = makeManager(300);
    SignalLog log(manager.get());
    const QString second = m_work->filePath(QStringLiteral("second.bin"));
    manager->download(address, QString(), second);
    // Qt holds back progress reports shortly after the start; the data on disk shows the stall.
    QTRY_COMPARE(QFileInfo(second + QStringLiteral(".downloading")).size(), qint64(16384));
    manager->pauseAll();
    // Four times the stall limit without a failure shows that the limit does not run during a
    // pause.
    QTest::qWait(1200);
    QCOMPARE(log.outcomes(), QStringList{QStringLiteral("downloadPaused ") + address});

    QElapsedTimer timer;
    timer.start();
    manager->resume(address); // the limit starts again
    QVERIFY(log.waitForOutcomes(3));
    // Measured from the resume: the full 300 ms must pass again, and not just what was left of the
    // limit before the pause.
    QVERIFY(timer.elapsed() >= 300);
    QCOMPARE(log.outcomes().mid(1), (QStringList{QStringLiteral("downloadResumed ") + address,
                                                  QString::fromUtf8("downloadFailed 下载超时。")}));
    QVERIFY(temporaryFiles(m_work->path()).isEmpty());
}

void DownloadManagerTest::writeFailureIsReportedOnce()
{
    // 64 KiB per file: the download below needs 1 MiB.
    LOOM_RUN_WITH_FILE_SIZE_LIMIT(128);
    // 1 << 20 is 1,048,576 bytes, sixteen times the limit, so the write fails partway through the
    // transfer.
    const QByteArray body = patterned(1 << 20);
    m_server.setResponse(QStringLiteral("/big.bin"), TestResponse::ok(body));
    auto manager = makeManager();
    SignalLog log(manager.get());
    const QString target = m_work->filePath(QStringLiteral("big.bin"));
    manager->download(url(QStringLiteral("/big.bin")), md5Hex(body), target);
    QVERIFY(log.waitForOutcomes(1));
    // More data may still be arriving after the first failed write; it must not lead to a second
    // report, nor to an MD5 failure.
    QTest::qWait(300);
    QCOMPARE(log.outcomes().size(), 1);
    // The system's reason, not "Unknown error" (a short write sets none).
    QCOMPARE(log.outcomes().constFirst(),
             QString::fromUtf8("downloadFailed 写入下载文件失败：") + QString::fromLocal8Bit(std::strerror(EFBIG)));
    // Neither the partial file nor a target may remain, and the address must be free for another
    // try.
    QVERIFY(!QFile::exists(target + QStringLiteral(".downloading")));
    QVERIFY(!QFile::exists(target));
    QVERIFY(!manager->isBusy(url(QStringLiteral("/big.bin"))));
}

void DownloadManagerTest::destructionIsSilent()
{
    TestResponse slow = TestResponse::ok(patterned(2000000));
    slow.dripBytesPerSecond = 200000;
    m_server.setResponse(QStringLiteral("/slow.bin"), slow);
    TestResponse silent;
    // This request gets no answer, so the manager is destroyed with a download in progress and a
    // size probe waiting at the same time.
    silent.holdOpen = true;
    m_server.setResponse(QStringLiteral("/silent"), silent);

    auto manager = makeManager();
    SignalLog log(manager.get());
    manager->download(url(QStringLiteral("/slow.bin")), QString(), m_work->filePath(QStringLiteral("slow.bin")));
    manager->requestSize(url(QStringLiteral("/silent")));
    QTRY_VERIFY(log.progressCount >= 1);
    // The log is still alive here, so any failure or cancellation signal sent by the destructor
    // would be recorded.
    manager.reset();
    QTest::qWait(100);
    QCOMPARE(log.outcomes(), QStringList());
    // Silence does not excuse the clean-up: the unfinished download's temporary file must be gone.
    QVERIFY(temporaryFiles(m_work->path()).isEmpty());
}

LOOM_TEST_MAIN(DownloadManagerTest)
#include "tst_downloadmanager.moc"
