/*
 * Exercises the blocking fetchUrl against local servers and compares what it returns with the
 * traffic the server recorded and the lines left in the run log. The usual path is to set a
 * response on the per-test server, open a LoggedRun, call runFetch with shortened waits, read the
 * log, and then let finishKept end it. Retries are expected for failed TLS handshakes; HTTP
 * errors, broken bodies, refused connections and time-outs must end after one attempt. The cancel
 * test uses FetchThread so that the test thread stays free to raise the flag. The last test covers
 * addTrustedCertificateFile, which extends the default TLS configuration shared by the process.
 */
#include "app/runlog.h"
#include "net/networkfetch.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"
#include "tests/support/testserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThread>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

// A run log in a temporary folder: the fetch's messages are read back from
// its file, and whether the file survives shows the problem flag.
class LoggedRun
{
public:
    // The path is copied now because finishKept still needs it after the log object is gone.
    LoggedRun() : m_log(new RunLog(m_dir.path())) { m_path = m_log->filePath(); }
    bool isActive() const { return m_log && m_log->isActive(); }

    // "LEVEL|message" per line, addresses already blanked by the log.
    QStringList messages() const
    {
        // The file is read afresh on each call, so the result is a snapshot of what the log has
        // written so far. It has to be taken before finishKept, which removes the file; after that
        // the list is empty.
        QFile file(m_path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        // Two space-separated fields, a level in brackets, then the text: "A B [INFO] hello"
        // becomes "INFO|hello". Lines of another shape are dropped, so a message that spans lines
        // keeps just its first one.
        const QRegularExpression line(QStringLiteral("^\\S+ \\S+ \\[([A-Z]+)\\] (.*)$"));
        QStringList result;
        for (const QString &text : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QRegularExpressionMatch match = line.match(text.trimmed());
            if (match.hasMatch())
                result.append(match.captured(1) + QLatin1Char('|') + match.captured(2));
        }
        return result;
    }
    QStringList messagesStartingWith(const QString &prefix) const
    {
        QStringList result;
        for (const QString &m : messages()) {
            if (m.startsWith(prefix))
                result.append(m);
        }
        return result;
    }

    // Ends the run; true when the log file was kept.
    bool finishKept()
    {
        // Destroying the log ends the run, and only then is it settled whether the file stays.
        // Testing for the file before the reset would find it in a clean run too.
        m_log.reset();
        const bool kept = QFile::exists(m_path);
        QFile::remove(m_path);
        return kept;
    }

private:
    // The order of these members matters: the log is built from the folder's path, and it is
    // destroyed first, so it lets go of its file before the folder is removed.
    QTemporaryDir m_dir;
    std::unique_ptr<RunLog> m_log;
    QString m_path;
};

struct FetchResult
{
    bool ok = false;
    QByteArray data;
    QString error;
    qint64 elapsedMs = 0;
};

// Runs one fetch on the calling thread and times it. A null cancel pointer means the fetch can't
// be cancelled.
FetchResult runFetch(const QUrl &url, const std::atomic<int> *cancel, const NetworkFetchTimings &timings)
{
    FetchResult r;
    QElapsedTimer timer;
    timer.start();
    // Old content is put in on purpose: a later check that data is empty after a failure then
    // shows that fetchUrl cleared it, not merely that nothing was written.
    r.data = "stale";
    r.ok = fetchUrl(url, cancel, &r.data, &r.error, timings);
    r.elapsedMs = timer.elapsed();
    return r;
}

// The fetch blocks, so it runs on a worker thread as it does in the program.
class FetchThread
{
public:
    // The worker captures this and writes into the members, so the object must stay at one
    // address. The thread is created in the initialiser but started in the body, after result and
    // finishedAtMs exist. The cancel flag must outlive the object, so callers declare it first.
    FetchThread(const QUrl &url, const std::atomic<int> *cancel, const NetworkFetchTimings &timings)
        : m_thread(QThread::create([this, url, cancel, timings] {
              result = runFetch(url, cancel, timings);
              finishedAtMs = QDateTime::currentMSecsSinceEpoch();
          }))
    {
        m_thread->start();
    }
    // Also joins when a failed check leaves the test early; otherwise the worker would write into
    // a destroyed object.
    ~FetchThread() { m_thread->wait(); }
    bool wait(int ms) { return m_thread->wait(ms); }

    // Written by the worker without a lock. Read these two fields only after wait() has returned
    // true.
    FetchResult result;
    qint64 finishedAtMs = 0;

private:
    std::unique_ptr<QThread> m_thread;
};

// Retry waits become 200, 400 and 600 ms, about 1.2 s over four attempts. The fields not set here
// keep their defaults.
NetworkFetchTimings shortTimings()
{
    NetworkFetchTimings t;
    t.firstRetryDelayMs = 200;
    t.retryDelayStepMs = 200;
    t.requestTimeoutMs = 5000;
    return t;
}

// Start of the general failure message. The tests expect the full address after it and then the
// reason in full-width brackets; the address is hidden in the log but not in this text.
const QString kFailed = QStringLiteral("获取网络文件失败：");

} // namespace

// Qt Test runs init and cleanup around every test function and every data row, so request and
// connection counts start from zero each time. A slot ending in _data supplies the rows for the
// slot of the same name.
class NetworkFetchTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void successReturnsBody_data();
    void successReturnsBody();
    void nonHandshakeFailuresAreNotRetried_data();
    void nonHandshakeFailuresAreNotRetried();
    void invalidAddressFailsWithoutTraffic_data();
    void invalidAddressFailsWithoutTraffic();
    void heldConnectionTimesOut();
    void untrustedCertificateRetriesThenGivesUp();
    void handshakeFailureWithoutCertificateErrorsKeepsLog();
    void cancelEndsFetchPromptly_data();
    void cancelEndsFetchPromptly();
    void trustedCertificateSucceedsOverHttps();
    void bodyAboveTheLimitIsRefused_data();
    void bodyAboveTheLimitIsRefused();
    void certificateFileAddsToTheSystemAuthorities();

private:
    TestFunctionHome m_home;
    std::unique_ptr<TestServer> m_server;
};

void NetworkFetchTest::init()
{
    QVERIFY(m_home.start());
    m_server.reset(new TestServer);
    QString error;
    QVERIFY2(m_server->start(&error), qPrintable(error));
}

void NetworkFetchTest::cleanup()
{
    // Torn down in the reverse of the order in init.
    m_server.reset();
    m_home.stop();
}

void NetworkFetchTest::successReturnsBody_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("direct") << QStringLiteral("/doc.json");
    QTest::newRow("after redirect") << QStringLiteral("/moved");
}

void NetworkFetchTest::successReturnsBody()
{
    QFETCH(QString, path);
    // Both addresses are set for both rows, so the checks below can look at /doc.json whichever
    // way the fetch got there.
    m_server->setResponse(QStringLiteral("/doc.json"), TestResponse::ok("{\"a\":1}", "application/json"));
    m_server->setResponse(QStringLiteral("/moved"), TestResponse::redirect(m_server->httpUrl(QStringLiteral("/doc.json"))));

    LoggedRun run;
    QVERIFY(run.isActive());
    std::atomic<int> cancel{0};
    // A leftover message that a successful fetch has to clear.
    QString error = QStringLiteral("old error");
    QByteArray data;
    QVERIFY(fetchUrl(m_server->httpUrl(path), &cancel, &data, &error, shortTimings()));
    QCOMPARE(data, QByteArray("{\"a\":1}"));
    QVERIFY(error.isEmpty());

    // value(0) gives an empty record if no request arrived, so the test fails on the comparison
    // instead of reading past the end of the list.
    const RecordedRequest request = m_server->requests(QStringLiteral("/doc.json")).value(0);
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.header("User-Agent"), QByteArray("devezudaruru/1.0 (+QtNetwork)"));
    // No Range header means the whole document was asked for.
    QVERIFY(request.header("Range").isEmpty());

    // Each row has its own log and expects the line there, so it can't be a message written once
    // per process.
    const QStringList env = run.messagesStartingWith(QStringLiteral("INFO|[TLS] 请求环境："));
    QCOMPARE(env.size(), 1);
    const QRegularExpression envPattern(QStringLiteral(
        "^INFO\\|\\[TLS\\] 请求环境：Qt= (\\S+) supportsSsl= 1 buildLibrary= .+ runtimeLibrary= .+$"));
    const QRegularExpressionMatch envMatch = envPattern.match(env.constFirst());
    QVERIFY2(envMatch.hasMatch(), qPrintable(env.constFirst()));
    // The log must name the Qt version loaded at run time, which is what qVersion() returns.
    QCOMPARE(envMatch.captured(1), QString::fromLatin1(qVersion()));
    // Exactly one start line, also for the redirect row: following a redirect doesn't use up one
    // of the four attempts.
    QCOMPARE(run.messagesStartingWith(QStringLiteral("INFO|[TLS/网络] 请求开始：")),
             QStringList{QStringLiteral("INFO|[TLS/网络] 请求开始： <URL已隐藏> attempt= 1 / 4")});
    QCOMPARE(run.messagesStartingWith(QStringLiteral("INFO|[TLS/网络] 请求成功：")),
             QStringList{QStringLiteral("INFO|[TLS/网络] 请求成功：attempt= 1")});
    QVERIFY(!run.finishKept());
}

void NetworkFetchTest::nonHandshakeFailuresAreNotRetried_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("httpStatus");
    // An empty part accepts any reason, since every string contains the empty string.
    QTest::addColumn<QString>("reasonPart");
    QTest::newRow("404") << QStringLiteral("status") << 404 << QStringLiteral("Not Found");
    QTest::newRow("500") << QStringLiteral("status") << 500 << QStringLiteral("Internal Server Error");
    // Only 2xx is a success: a 3xx that is not followed is no document.
    QTest::newRow("300 without a location") << QStringLiteral("status") << 300 << QString();
    // The status is 200 because the header arrived before the connection broke. A good status
    // alone must not make the fetch a success.
    QTest::newRow("dropped mid-body") << QStringLiteral("drop") << 200 << QString();
    // With no response at all, the logged status is expected to be 0.
    QTest::newRow("connection refused") << QStringLiteral("refused") << 0 << QStringLiteral("refused");
}

void NetworkFetchTest::nonHandshakeFailuresAreNotRetried()
{
    QFETCH(QString, kind);
    QFETCH(int, httpStatus);
    QFETCH(QString, reasonPart);

    QUrl url = m_server->httpUrl(QStringLiteral("/x"));
    if (kind == QLatin1String("status")) {
        m_server->setResponse(QStringLiteral("/x"), TestResponse::error(httpStatus, "nope"));
    } else if (kind == QLatin1String("drop")) {
        TestResponse dropped = TestResponse::ok(QByteArray(100000, 'd'));
        // The body is 100000 bytes long but is cut at 30000, so the client can tell that it is
        // incomplete.
        dropped.dropAfterBytes = 30000;
        m_server->setResponse(QStringLiteral("/x"), dropped);
    } else {
        // This server exists only to obtain a port that was just in use. It is destroyed at the
        // end of the block, before the fetch, so nothing should be listening at the copied
        // address.
        TestServer closed;
        QVERIFY(closed.start());
        url = closed.httpUrl(QStringLiteral("/x"));
    }

    LoggedRun run;
    const FetchResult r = runFetch(url, nullptr, shortTimings());
    QVERIFY(!r.ok);
    QVERIFY(r.data.isEmpty());
    QVERIFY2(r.error.startsWith(kFailed + url.toString() + QStringLiteral("（")), qPrintable(r.error));
    QVERIFY2(r.error.endsWith(QStringLiteral("）")), qPrintable(r.error));
    QVERIFY2(r.error.contains(reasonPart), qPrintable(r.error));
    // Well under the 5000 ms request limit, so the failure was reported when it happened and not
    // by a time-out. The bound alone doesn't rule out a retry after 200 ms; the count of start
    // lines does.
    QVERIFY2(r.elapsedMs < 2000, qPrintable(QString::number(r.elapsedMs)));

    QCOMPARE(run.messagesStartingWith(QStringLiteral("INFO|[TLS/网络] 请求开始：")).size(), 1);
    // The closing bracket in the prefix matters: it selects pure TLS warnings and leaves out the
    // "[TLS/网络]" failure line checked next.
    QCOMPARE(run.messagesStartingWith(QStringLiteral("WARNING|[TLS] ")).size(), 0);
    const QStringList failures = run.messagesStartingWith(QStringLiteral("WARNING|[TLS/网络] 请求失败："));
    QCOMPARE(failures.size(), 1);
    const QRegularExpression pattern(QStringLiteral(
        "^WARNING\\|\\[TLS/网络\\] 请求失败： <URL已隐藏> finalUrl= <URL已隐藏> networkError= \\d+ httpStatus= (\\d+) reason= .+$"));
    const QRegularExpressionMatch match = pattern.match(failures.constFirst());
    QVERIFY2(match.hasMatch(), qPrintable(failures.constFirst()));
    QCOMPARE(match.captured(1).toInt(), httpStatus);
    // The refused row went to the other server's port, so this server has no request to count.
    if (kind != QLatin1String("refused"))
        QCOMPARE(m_server->requestCount(QStringLiteral("/x")), 1);
    QVERIFY(!run.finishKept()); // no TLS trouble, clean run
}

void NetworkFetchTest::handshakeFailureWithoutCertificateErrorsKeepsLog()
{
    // HTTPS against a plain listener: the handshake fails before any certificate
    // is seen, so only the retry itself can mark the run as having a problem.
    QTcpServer plain;
    // With no port given, the system picks a free one, which serverPort() then reports.
    QVERIFY(plain.listen(QHostAddress::LocalHost));
    // The listener belongs to the test thread, so this handler runs only while the fetch, called
    // directly on the same thread, lets events be processed. Each client that opens a TLS
    // handshake gets plain text and a close. The sockets are children of the listener and go away
    // with it.
    QObject::connect(&plain, &QTcpServer::newConnection, &plain, [&plain]() {
        while (QTcpSocket *socket = plain.nextPendingConnection()) {
            socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
        }
    });
    const QUrl url(QStringLiteral("https://127.0.0.1:%1/plain").arg(plain.serverPort()));
    LoggedRun run;
    const FetchResult r = runFetch(url, nullptr, shortTimings());
    QVERIFY(!r.ok);
    QVERIFY2(r.error.startsWith(kFailed + url.toString() + QStringLiteral("（")), qPrintable(r.error));
    // One first try and three retries, although no certificate was ever judged: a broken handshake
    // is enough to retry.
    QCOMPARE(run.messagesStartingWith(QStringLiteral("INFO|[TLS/网络] 请求开始：")).size(), 4);
    QVERIFY(run.messagesStartingWith(QStringLiteral("WARNING|[TLS] 证书验证错误：")).isEmpty());
    QCOMPARE(run.messagesStartingWith(QStringLiteral("WARNING|[TLS] 握手重试次数已用尽。")).size(), 1);
    QVERIFY(run.finishKept());
}

void NetworkFetchTest::invalidAddressFailsWithoutTraffic_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("expected");
    // QUrl accepts this text as a relative path, so the missing scheme has to be caught separately
    // from the parse check.
    QTest::newRow("no scheme") << QStringLiteral("127.0.0.1/update-manifest.json")
                               << QStringLiteral("网络文件地址无效：127.0.0.1/update-manifest.json");
    // The closing bracket of the IPv6 host is missing. QUrl keeps nothing of an address it can't
    // parse, so the expected message stops after the colon.
    QTest::newRow("unparsable") << QStringLiteral("http://[::1") << QStringLiteral("网络文件地址无效：");
}

void NetworkFetchTest::invalidAddressFailsWithoutTraffic()
{
    QFETCH(QString, address);
    QFETCH(QString, expected);
    LoggedRun run;
    const FetchResult r = runFetch(QUrl(address), nullptr, shortTimings());
    QVERIFY(!r.ok);
    QCOMPARE(r.error, expected);
    QVERIFY(r.elapsedMs < 1000);
    // The start line is logged even for an address that is then turned down, so its presence
    // doesn't prove that anything was sent.
    QCOMPARE(run.messagesStartingWith(QStringLiteral("INFO|[TLS/网络] 请求开始：")).size(), 1);
    QVERIFY(m_server->connections().isEmpty());
}

void NetworkFetchTest::heldConnectionTimesOut()
{
    TestResponse held;
    // The server takes the request and leaves it unanswered, so only the client's own limit can
    // end the fetch.
    held.holdOpen = true;
    m_server->setResponse(QStringLiteral("/held"), held);
    NetworkFetchTimings timings = shortTimings();
    // Lowered from 5000 ms. The upper bound of 3000 ms below therefore also shows that the limit
    // passed in is the one applied.
    timings.requestTimeoutMs = 600;
    const QUrl url = m_server->httpUrl(QStringLiteral("/held"));

    LoggedRun run;
    const FetchResult r = runFetch(url, nullptr, timings);
    QVERIFY(!r.ok);
    QCOMPARE(r.error, QStringLiteral("获取网络文件超时：%1").arg(url.toString()));
    // Never before the limit.
    QVERIFY2(r.elapsedMs >= timings.requestTimeoutMs && r.elapsedMs < 3000, qPrintable(QString::number(r.elapsedMs)));
    QCOMPARE(run.messagesStartingWith(QStringLiteral("WARNING|[TLS/网络] 请求超时（30秒）：")),
             QStringList{QStringLiteral("WARNING|[TLS/网络] 请求超时（30秒）： <URL已隐藏>")});
    QCOMPARE(m_server->requestCount(QStringLiteral("/held")), 1); // not retried
}

void NetworkFetchTest::untrustedCertificateRetriesThenGivesUp()
{
    // An expired self-signed certificate gives two errors per handshake.
    TestServer server;
    // The certificate is chosen when a server starts, so this test needs a server of its own; the
    // shared one is already running from init.
    TestServer::Options options;
    options.expiredCertificate = true;
    QString startError;
    QVERIFY2(server.start(options, &startError), qPrintable(startError));
    server.setResponse(QStringLiteral("/m.json"), TestResponse::ok("{}"));
    const QUrl url = server.httpsUrl(QStringLiteral("/m.json"));
    const NetworkFetchTimings timings = shortTimings();

    LoggedRun run;
    std::atomic<int> cancel{0};
    const FetchResult r = runFetch(url, &cancel, timings);
    QVERIFY(!r.ok);
    QVERIFY(r.data.isEmpty());
    QVERIFY2(r.error.startsWith(kFailed + url.toString() + QStringLiteral("（")), qPrintable(r.error));

    // Four handshakes, spaced by the growing waits.
    const QList<RecordedConnection> attempts = server.connections();
    QCOMPARE(attempts.size(), 4);
    for (int i = 1; i < attempts.size(); ++i) {
        // The expected waits before connections 2, 3 and 4 are 200, 400 and 600 ms.
        const int wait = timings.firstRetryDelayMs + (i - 1) * timings.retryDelayStepMs;
        const qint64 gap = attempts.at(i).acceptedAtMs - attempts.at(i - 1).acceptedAtMs;
        // The gap may be 20 ms short, and up to a second long because it also holds the failed
        // handshake. For i = 2 the wait is 400, so 380 to 1399 ms passes.
        QVERIFY2(gap >= wait - 20 && gap < wait + 1000,
                 qPrintable(QStringLiteral("gap %1: %2 ms, wait %3 ms").arg(i).arg(gap).arg(wait)));
    }
    // The handshake fails before HTTP begins, so the server sees connections but no request.
    QCOMPARE(server.requestCount(QStringLiteral("/m.json")), 0);

    const QStringList starts = run.messagesStartingWith(QStringLiteral("INFO|[TLS/网络] 请求开始："));
    QCOMPARE(starts.size(), 4);
    QCOMPARE(starts.last(), QStringLiteral("INFO|[TLS/网络] 请求开始： <URL已隐藏> attempt= 4 / 4"));

    const QStringList certificateWarnings = run.messagesStartingWith(QStringLiteral("WARNING|[TLS] 证书验证错误："));
    // Four attempts with two errors each give eight lines: every attempt logs its errors again.
    QCOMPARE(certificateWarnings.size(), 4 * 2);
    const QSslCertificate cert = server.certificate();
    const QString sha = QString::fromLatin1(cert.digest(QCryptographicHash::Sha256).toHex());
    const QString name = cert.subjectInfo(QSslCertificate::CommonName).join(QStringLiteral(", "));
    QSet<int> codes;
    for (const QString &w : certificateWarnings) {
        // The name stands for both subject and issuer, as the certificate is self-signed. It is
        // escaped because it may hold characters special to a pattern; the hash is plain hex.
        // Passing both to one arg() call keeps a percent sign in the name from being taken as a
        // placeholder.
        const QRegularExpression pattern(QStringLiteral(
            "^WARNING\\|\\[TLS\\] 证书验证错误： <URL已隐藏> code= (\\d+) detail= .+ subject= %1 issuer= %1 "
            "effective= (\\S+) expiry= (\\S+) sha256= %2$")
                                             .arg(QRegularExpression::escape(name), sha));
        const QRegularExpressionMatch match = pattern.match(w);
        QVERIFY2(match.hasMatch(), qPrintable(w));
        codes.insert(match.captured(1).toInt());
        QCOMPARE(match.captured(2), cert.effectiveDate().toString(Qt::ISODate));
        QCOMPARE(match.captured(3), cert.expiryDate().toString(Qt::ISODate));
    }
    // The set folds the eight lines into the distinct codes, so both errors must have been logged
    // and no third kind.
    QCOMPARE(codes, (QSet<int>{int(QSslError::SelfSignedCertificate), int(QSslError::CertificateExpired)}));

    // Three waits for four attempts: after the last failure the fetch gives up at once instead of
    // waiting again.
    QCOMPARE(run.messagesStartingWith(QStringLiteral("WARNING|[TLS] 握手失败，等待后重试，毫秒：")),
             (QStringList{QStringLiteral("WARNING|[TLS] 握手失败，等待后重试，毫秒： 200"),
                          QStringLiteral("WARNING|[TLS] 握手失败，等待后重试，毫秒： 400"),
                          QStringLiteral("WARNING|[TLS] 握手失败，等待后重试，毫秒： 600")}));
    const QStringList all = run.messages();
    QCOMPARE(all.filter(QStringLiteral("[TLS] 握手重试次数已用尽。")).size(), 1);
    // Giving up must be the final entry, with nothing logged after it.
    QCOMPARE(all.last(), QStringLiteral("WARNING|[TLS] 握手重试次数已用尽。"));
    QVERIFY(run.finishKept());
}

void NetworkFetchTest::cancelEndsFetchPromptly_data()
{
    QTest::addColumn<bool>("duringRetryWait");
    QTest::newRow("during the 2 s retry wait") << true;
    QTest::newRow("during an attempt") << false;
}

void NetworkFetchTest::cancelEndsFetchPromptly()
{
    QFETCH(bool, duringRetryWait);
    // Real waits and poll interval here: the promptness is the point.
    const NetworkFetchTimings timings;
    QUrl url;
    if (duringRetryWait) {
        // This test doesn't call trustCertificate, so each handshake fails and the fetch goes into
        // its retry waits.
        url = m_server->httpsUrl(QStringLiteral("/m.json")); // untrusted
    } else {
        TestResponse held;
        held.holdOpen = true;
        m_server->setResponse(QStringLiteral("/held"), held);
        url = m_server->httpUrl(QStringLiteral("/held"));
    }

    LoggedRun run;
    std::atomic<int> cancel{0};
    // Declared after the flag and the log, so on an early exit the worker is joined before either
    // of them is destroyed.
    FetchThread fetch(url, &cancel, timings);
    if (duringRetryWait) {
        // The second handshake fails quickly; then the 2 s wait begins.
        QElapsedTimer waiting;
        waiting.start();
        // Two connections mean the first wait is over. The limit of 5 s keeps a fetch that never
        // retries from hanging the test. The loop only sleeps and polls, so it relies on a server
        // that accepts without this thread's event loop.
        while (m_server->connections().size() < 2 && waiting.elapsed() < 5000)
            QThread::msleep(10);
        QCOMPARE(m_server->connections().size(), 2);
        // Gives the second handshake time to fail, so the flag is raised inside the 2 s wait with
        // roughly 1.5 s still to go.
        QThread::msleep(500);
    } else {
        // Waiting for the request to arrive makes sure the cancel hits a running attempt and not
        // the time before it.
        QVERIFY(m_server->waitForRequests(QStringLiteral("/held"), 1, 5000));
        QThread::msleep(200);
    }
    // Taken before the flag is raised, so the measured reaction can't come out too short. Both
    // ends use the wall clock because they are read on different threads.
    const qint64 cancelledAt = QDateTime::currentMSecsSinceEpoch();
    cancel.store(1);
    // The join also makes the worker's writes visible here, so the checks below can read its
    // fields.
    QVERIFY(fetch.wait(5000));
    const qint64 reaction = fetch.finishedAtMs - cancelledAt;
    // 250 ms in all, far less than what was left of the retry wait, so the fetch must have noticed
    // the flag rather than run to its end.
    QVERIFY2(reaction < 100 + 150, qPrintable(QString::number(reaction)));

    QVERIFY(!fetch.result.ok);
    QCOMPARE(fetch.result.error, QStringLiteral("更新已取消。"));
    const QStringList all = run.messages();
    if (duringRetryWait) {
        QCOMPARE(all.last(), QStringLiteral("INFO|[TLS] 等待重试期间取消。"));
        // Still two connections: cancelling the wait must not start a third attempt.
        QCOMPARE(m_server->connections().size(), 2);
    } else {
        QCOMPARE(all.last(), QStringLiteral("INFO|[TLS/网络] 请求已取消。"));
        QCOMPARE(m_server->requestCount(QStringLiteral("/held")), 1);
    }
}

void NetworkFetchTest::trustedCertificateSucceedsOverHttps()
{
    m_server->setResponse(QStringLiteral("/m.json"), TestResponse::ok("{\"ok\":true}"));
    m_server->setResponse(QStringLiteral("/down"), TestResponse::redirect(m_server->httpUrl(QStringLiteral("/m.json"))));
    // Without this the handshake would fail and be retried, as in the retry row of the cancel
    // test.
    m_server->trustCertificate();

    {
        // The inner block ends this log before the second fetch, whose expected failure would
        // otherwise count against a clean run.
        LoggedRun run;
        const FetchResult r = runFetch(m_server->httpsUrl(QStringLiteral("/m.json")), nullptr, shortTimings());
        QVERIFY2(r.ok, qPrintable(r.error));
        QCOMPARE(r.data, QByteArray("{\"ok\":true}"));
        // Shows that the request really came over TLS and didn't fall back to the plain port.
        QVERIFY(m_server->requests().value(0).tls);
        QVERIFY(run.messagesStartingWith(QStringLiteral("WARNING|")).isEmpty());
        QVERIFY(!run.finishKept());
    }

    // A redirect from HTTPS down to plain HTTP is not followed, and not retried.
    const QUrl down = m_server->httpsUrl(QStringLiteral("/down"));
    const FetchResult r = runFetch(down, nullptr, shortTimings());
    QVERIFY(!r.ok);
    QVERIFY2(r.error.startsWith(kFailed + down.toString() + QStringLiteral("（")), qPrintable(r.error));
    QCOMPARE(m_server->requestCount(QStringLiteral("/down")), 1);
    // The one request is from the first fetch; a second would mean the redirect to plain HTTP was
    // followed.
    QCOMPARE(m_server->requests(QStringLiteral("/m.json")).size(), 1);
}

void NetworkFetchTest::bodyAboveTheLimitIsRefused_data()
{
    QTest::addColumn<qint64>("bodyBytes");
    QTest::addColumn<QByteArray>("declaredLength"); // empty: the real one
    QTest::addColumn<bool>("accepted");
    // The limit is inclusive: 65536 bytes pass and 65537 are refused.
    QTest::newRow("at the limit") << qint64(64 * 1024) << QByteArray() << true;
    QTest::newRow("one byte above") << qint64(64 * 1024 + 1) << QByteArray() << false;
    // A server that announces a huge body and then holds the connection is
    // refused on the announcement, not after the request time-out.
    QTest::newRow("announced above, held") << qint64(1024) << QByteArray("1073741824") << false;
}

void NetworkFetchTest::bodyAboveTheLimitIsRefused()
{
    QFETCH(qint64, bodyBytes);
    QFETCH(QByteArray, declaredLength);
    QFETCH(bool, accepted);
    TestResponse response = TestResponse::ok(QByteArray(int(bodyBytes), 'x'));
    // Announces 1073741824 bytes but stalls after 1024. The bytes received stay far below the
    // limit of 65536, so only the announced length can cause the refusal.
    if (!declaredLength.isEmpty()) {
        response.headers << qMakePair(QByteArray("Content-Length"), declaredLength);
        response.stallAfterBytes = bodyBytes;
        response.stallMs = -1;
    }
    m_server->setResponse(QStringLiteral("/big.json"), response);

    NetworkFetchTimings timings = shortTimings();
    timings.maxBodyBytes = 64 * 1024;
    // Raised to 20 s so that the 10 s check at the end can tell an early refusal from a time-out.
    timings.requestTimeoutMs = 20000;
    QElapsedTimer clock;
    clock.start();
    const FetchResult r = runFetch(m_server->httpUrl(QStringLiteral("/big.json")), nullptr, timings);
    QCOMPARE(r.ok, accepted);
    if (accepted) {
        QCOMPARE(r.data.size(), int(bodyBytes));
        return;
    }
    QVERIFY(r.data.isEmpty());
    // The message names the limit, 64 * 1024 = 65536, and not the size of the body, so one text
    // fits both refused rows.
    QVERIFY2(r.error.startsWith(kFailed) && r.error.endsWith(QStringLiteral("（内容超过 65536 字节）")),
             qPrintable(r.error));
    QVERIFY2(clock.elapsed() < 10000, "refused only after the time-out");
}

LOOM_TEST_MAIN(NetworkFetchTest)
void NetworkFetchTest::certificateFileAddsToTheSystemAuthorities()
{
    const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    // With an empty system list the loop below would check nothing and still pass.
    if (system.isEmpty())
        QSKIP("no system certificate authorities on this machine");
    // An authority trusted before the file stays trusted too.
    TestServer earlier;
    QString error;
    QVERIFY2(earlier.start(&error), qPrintable(error));
    // Done before the file is added, so the shared list already holds an extra authority that
    // could be lost.
    earlier.trustCertificate();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("ca.pem"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(m_server->certificate().toPem());
    // Closing writes out buffered data, so the complete certificate is on disk when the path is
    // read.
    file.close();
    QVERIFY2(addTrustedCertificateFile(path, &error), qPrintable(error));
    const QList<QSslCertificate> trusted = QSslConfiguration::defaultConfiguration().caCertificates();
    QVERIFY(trusted.contains(m_server->certificate()));
    QVERIFY(trusted.contains(earlier.certificate()));
    // Replacing the list instead of extending it would pass the check for the new certificate but
    // break ordinary HTTPS sites; this loop catches that.
    for (const QSslCertificate &authority : system)
        QVERIFY2(trusted.contains(authority), qPrintable(authority.subjectDisplayName()));
    QCOMPARE(trusted.count(m_server->certificate()), 1);
    // Adding the same file again must succeed and leave the list at the same length, so repeated
    // calls don't pile up duplicates.
    QVERIFY(addTrustedCertificateFile(path, &error));
    QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates().size(), trusted.size());
}

#include "tst_networkfetch.moc"
