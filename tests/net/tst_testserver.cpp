/*
 * Exercises a scriptable local HTTP/HTTPS test server from the client side. Test functions script
 * answers by path on the server, fetch them with a blocking Qt network request or a raw socket
 * exchange, then compare what the client saw with what the server recorded. A new server is
 * started before a test function or data row runs and destroyed afterwards, so scripts and
 * recorded requests don't carry over. Scripting has to come before the request, and certificate
 * trust before an HTTPS request that is meant to succeed. The cases cover ranges, large bodies,
 * drops, stalls, parallel clients, redirects, seeded faults and certificate errors.
 */
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"
#include "tests/support/testfiles.h"
#include "tests/support/testserver.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// Plain copy of what a QNetworkReply held, so that results outlive the reply and its manager,
// which are both local to get().
struct Reply
{
    // Stays false when the timeout ended the wait. The error field then holds the cancellation
    // caused by abort(), so this flag is what tells a timeout from a failure reported by the
    // network.
    bool finished = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    // Remains 0 when no HTTP status line arrived, for example after a failed TLS handshake,
    // because an invalid attribute converts to 0.
    int status = 0;
    QByteArray body;
    QList<QSslError> sslErrors;
    QByteArray contentRange;
    // The URL after any redirects were followed, which can differ from the one requested.
    QUrl finalUrl;
};

// One GET on the test thread's own event loop; gives up after timeoutMs.
Reply get(const QUrl &url, const QByteArray &range = QByteArray(), int timeoutMs = 10000)
{
    // Declared before the reply so that it is destroyed after it. The manager is the reply's
    // parent, and deleting the reply first detaches it, which avoids a double delete.
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    // Follows redirects that keep or raise the security level, such as http to http, and fails an
    // https to http hop with InsecureRedirectError. The redirect test relies on both halves.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    if (!range.isEmpty())
        request.setRawHeader("Range", range);
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    Reply result;
    // Errors are collected but not ignored, so a certificate problem still fails the request. They
    // are appended because the signal can come more than once during one request.
    QObject::connect(reply.get(), &QNetworkReply::sslErrors,
                     [&result](const QList<QSslError> &errors) { result.sslErrors += errors; });
    QEventLoop loop;
    // Connected before the loop runs. The reply does its work through events on this thread, so a
    // fast answer can't finish unnoticed between the connection and exec().
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The loop is the timer's context object, so a timer still pending when get() returns is
    // dropped with the loop instead of firing into a dead object.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    // Read before abort(), because aborting also marks the reply as finished and would hide the
    // timeout.
    result.finished = reply->isFinished();
    if (!result.finished)
        reply->abort();
    result.error = reply->error();
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    result.contentRange = reply->rawHeader("Content-Range");
    result.finalUrl = reply->url();
    return result;
}

// Raw request/response over a plain socket, for targets a URL class would normalise.
QByteArray rawExchange(quint16 port, const QByteArray &requestText)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(2000))
        return QByteArray();
    socket.write(requestText);
    QByteArray answer;
    // Collects data until the peer closes or 2 seconds pass without new bytes. The first wait also
    // pushes out the buffered request, since no event loop runs here. A server that kept the
    // connection open would cost the caller that full idle wait.
    while (socket.waitForReadyRead(2000))
        answer += socket.readAll();
    return answer + socket.readAll();
}

// Deterministic filler in which shifted or swapped chunks show up. The product with 31 alone would
// repeat every 256 bytes; the i / 251 term breaks that. Byte 0 is 0, while byte 256 is (7936 + 1)
// & 0xff = 1.
QByteArray patternBytes(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 31 + i / 251) & 0xff);
    return data;
}

} // namespace

// QtTest runs the private slots in declaration order, calls init() and cleanup() around each data
// row, and takes the rows from the slot with the same name plus _data.
class TestServerTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void scriptedAnswerAndRecordedRequest();
    void responseSequenceRepeatsLast();
    void rangeRequests_data();
    void rangeRequests();
    void largeFileBodyIsStreamedWhole_data();
    void largeFileBodyIsStreamedWhole();
    void directoryServingRefusesClimbing();
    void droppedConnectionDeliversPartialBody();
    void delaysStallsAndDrip_data();
    void delaysStallsAndDrip();
    void heldConnectionDoesNotBlockOtherClients();
    void manyParallelClients();
    void redirectFromHttpsToHttpIsRefused();
    void seededFaultsAreReproducible();
    void certificateErrors_data();
    void certificateErrors();
    void trustedCertificateHandshakes(); // changes the process default configuration, so last

private:
    std::unique_ptr<TestServer> m_server;
};

void TestServerTest::init()
{
    // A failed check here makes QtTest skip the test function, so the tests can take a listening
    // server for granted.
    m_server.reset(new TestServer);
    QString error;
    QVERIFY2(m_server->start(&error), qPrintable(error));
}

// Runs after a failed test as well, so a half-finished exchange doesn't reach the next one.
void TestServerTest::cleanup() { m_server.reset(); }

void TestServerTest::scriptedAnswerAndRecordedRequest()
{
    TestResponse response = TestResponse::ok("hello", "text/plain");
    response.status = 201;
    response.headers.append(qMakePair(QByteArray("X-Test"), QByteArray("yes")));
    // Scripts are keyed by the decoded path without the query. The request for /a%20b/c.json?x=1
    // below has to find this entry, while the recorded target keeps the raw spelling.
    m_server->setResponse(QStringLiteral("/a b/c.json"), response);

    QNetworkAccessManager manager;
    QNetworkRequest request(m_server->httpUrl(QStringLiteral("/a%20b/c.json?x=1")));
    request.setRawHeader("User-Agent", "probe/1");
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    // Attaching the spy after get() is early enough, because the reply can't finish until wait()
    // lets events run.
    QSignalSpy done(reply.get(), &QNetworkReply::finished);
    QVERIFY(done.wait(5000));
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
    QCOMPARE(reply->rawHeader("X-Test"), QByteArray("yes"));
    QCOMPARE(reply->rawHeader("Connection"), QByteArray("close"));
    QCOMPARE(reply->readAll(), QByteArray("hello"));

    QCOMPARE(m_server->requestCount(QStringLiteral("/a b/c.json")), 1);
    const RecordedRequest recorded = m_server->requests().constFirst();
    QCOMPARE(recorded.method, QByteArray("GET"));
    QCOMPARE(recorded.target, QByteArray("/a%20b/c.json?x=1"));
    QCOMPARE(recorded.path, QStringLiteral("/a b/c.json"));
    // The header was sent as User-Agent and is looked up in lower case, which pins down that the
    // lookup ignores case.
    QCOMPARE(recorded.header("user-agent"), QByteArray("probe/1"));
    QVERIFY(!recorded.tls);

    // Unscripted paths get the default answer.
    QCOMPARE(get(m_server->httpUrl(QStringLiteral("/missing"))).status, 404);
    m_server->setDefaultResponse(TestResponse::error(503));
    QCOMPARE(get(m_server->httpUrl(QStringLiteral("/missing"))).status, 503);
}

void TestServerTest::responseSequenceRepeatsLast()
{
    // Three answers for four requests: 500, one, two, and then two again, since the last entry
    // keeps being served once the list is used up.
    m_server->setResponses(QStringLiteral("/s"), {TestResponse::error(500), TestResponse::ok("one"), TestResponse::ok("two")});
    const QUrl url = m_server->httpUrl(QStringLiteral("/s"));
    QCOMPARE(get(url).status, 500);
    QCOMPARE(get(url).body, QByteArray("one"));
    QCOMPARE(get(url).body, QByteArray("two"));
    QCOMPARE(get(url).body, QByteArray("two"));
    QCOMPARE(m_server->requestCount(QStringLiteral("/s")), 4);
}

void TestServerTest::rangeRequests_data()
{
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentRange");

    // An empty range makes get() send no Range header, so this row covers the plain 200 answer
    // without Content-Range.
    QTest::newRow("none") << QByteArray() << 200 << QByteArray("0123456789") << QByteArray();
    QTest::newRow("size probe") << QByteArray("bytes=0-0") << 206 << QByteArray("0") << QByteArray("bytes 0-0/10");
    QTest::newRow("open end") << QByteArray("bytes=7-") << 206 << QByteArray("789") << QByteArray("bytes 7-9/10");
    // The last 4 of 10 bytes start at 10 - 4 = 6, hence 6-9.
    QTest::newRow("suffix") << QByteArray("bytes=-4") << 206 << QByteArray("6789") << QByteArray("bytes 6-9/10");
    // An end beyond the data is cut to the last offset, 9, so two bytes come back instead of an
    // error.
    QTest::newRow("end past size") << QByteArray("bytes=8-100") << 206 << QByteArray("89") << QByteArray("bytes 8-9/10");
    // Offset 10 is one past the last byte, so nothing can be served. The 416 answer still reports
    // the size, 10, after the asterisk.
    QTest::newRow("start past size") << QByteArray("bytes=10-") << 416 << QByteArray() << QByteArray("bytes */10");
    QTest::newRow("malformed ignored") << QByteArray("bytes=x-2") << 200 << QByteArray("0123456789") << QByteArray();
}

void TestServerTest::rangeRequests()
{
    QFETCH(QByteArray, range);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentRange);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString digits = dir.filePath(QStringLiteral("digits"));
    QVERIFY(writeFile(digits, "0123456789"));
    m_server->setResponse(QStringLiteral("/mem"), TestResponse::ok("0123456789"));
    m_server->setResponse(QStringLiteral("/file"), TestResponse::file(digits));

    // In-memory and file-backed bodies must give identical range results, so both are held to the
    // same row.
    for (const QString &path : {QStringLiteral("/mem"), QStringLiteral("/file")}) {
        const Reply reply = get(m_server->httpUrl(path), range);
        QVERIFY(reply.finished);
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.body, body);
        QCOMPARE(reply.contentRange, contentRange);
    }
}

void TestServerTest::largeFileBodyIsStreamedWhole_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("http") << false;
    QTest::newRow("https") << true;
}

void TestServerTest::largeFileBodyIsStreamedWhole()
{
    QFETCH(bool, tls);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("big.bin")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QByteArray block = patternBytes(1 << 20);
    // Hashed block by block while writing, so the expected value doesn't need a second 24 MiB
    // buffer, and a failed comparison prints digests instead of the whole body.
    QCryptographicHash expected(QCryptographicHash::Sha256);
    for (int i = 0; i < 24; ++i) {
        file.write(block);
        expected.addData(block);
    }
    // Closing flushes what QFile still buffers; without it the server could read a file shorter
    // than 24 MiB.
    file.close();
    m_server->setResponse(QStringLiteral("/big"), TestResponse::file(file.fileName()));

    // The server's certificate is self-signed, so the https row would end in a handshake error
    // without this step.
    if (tls)
        m_server->trustCertificate();
    const Reply reply = get(tls ? m_server->httpsUrl(QStringLiteral("/big")) : m_server->httpUrl(QStringLiteral("/big")));
    QCOMPARE(reply.error, QNetworkReply::NoError);
    QCOMPARE(reply.body.size(), 24 << 20);
    QCOMPARE(QCryptographicHash::hash(reply.body, QCryptographicHash::Sha256), expected.result());
}

void TestServerTest::directoryServingRefusesClimbing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("pool/sub")));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("pool/sub/f.txt")), "inside"));
    // The file really exists next to the served directory, so the 404 below can't be explained by
    // a missing file.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("secret.txt")), "secret"));
    m_server->serveDirectory(QStringLiteral("/pool/"), dir.filePath(QStringLiteral("pool")));

    QCOMPARE(get(m_server->httpUrl(QStringLiteral("/pool/sub/f.txt"))).body, QByteArray("inside"));
    QCOMPARE(get(m_server->httpUrl(QStringLiteral("/pool/sub/none.txt"))).status, 404);
    // %2e%2e decodes to "..", which would lead from pool to its parent. The request goes over a
    // raw socket so that the target reaches the server exactly as written.
    const QByteArray climbing = rawExchange(m_server->httpPort(), "GET /pool/%2e%2e/secret.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    QVERIFY2(climbing.startsWith("HTTP/1.1 404"), climbing.constData());
    // The word is both the file's content and part of the requested path, so an error body that
    // echoed the path would fail here too.
    QVERIFY(!climbing.contains("secret"));
}

void TestServerTest::droppedConnectionDeliversPartialBody()
{
    TestResponse response = TestResponse::ok(patternBytes(200000));
    // Counts body bytes. The headers go out complete and announce 200000, then the connection
    // closes after 50000.
    response.dropAfterBytes = 50000;
    m_server->setResponse(QStringLiteral("/drop"), response);
    const QByteArray answer = rawExchange(m_server->httpPort(), "GET /drop HTTP/1.1\r\nHost: x\r\n\r\n");
    // Skips the four bytes of the blank line that ends the headers, leaving the offset of the
    // first body byte.
    const int bodyStart = answer.indexOf("\r\n\r\n") + 4;
    QVERIFY(answer.contains("Content-Length: 200000\r\n"));
    QCOMPARE(answer.size() - bodyStart, 50000);

    // Qt 5 sometimes reports a graceful close in the middle of a body as a
    // success; what a client can always see is that the body is short. (The
    // engine's size check is what catches such a transfer.)
    const Reply reply = get(m_server->httpUrl(QStringLiteral("/drop")));
    QVERIFY(reply.finished);
    QVERIFY2(reply.error != QNetworkReply::NoError || reply.body.size() < 200000,
             qPrintable(QStringLiteral("a whole body of %1 bytes arrived").arg(reply.body.size())));

    // With a limit of 0 the connection closes before even the status line, so the raw answer is
    // empty.
    response.dropAfterBytes = 0;
    m_server->setResponse(QStringLiteral("/early"), response);
    QCOMPARE(rawExchange(m_server->httpPort(), "GET /early HTTP/1.1\r\nHost: x\r\n\r\n"), QByteArray());
}

void TestServerTest::delaysStallsAndDrip_data()
{
    QTest::addColumn<int>("headerDelayMs");
    QTest::addColumn<int>("stallMs");
    QTest::addColumn<int>("dripRate");
    QTest::addColumn<int>("minimumMs");

    // The minimum is 20 ms under the scripted 400 ms to tolerate timer granularity. The test adds
    // 3000 ms to it as the upper limit, here 3380 ms.
    QTest::newRow("header delay") << 400 << 0 << 0 << 380;
    QTest::newRow("stall mid-body") << 0 << 400 << 0 << 380;
    QTest::newRow("drip 20 kB/s") << 0 << 0 << 20000 << 400; // 10 kB at 20 kB/s = 500 ms
}

void TestServerTest::delaysStallsAndDrip()
{
    QFETCH(int, headerDelayMs);
    QFETCH(int, stallMs);
    QFETCH(int, dripRate);
    QFETCH(int, minimumMs);

    const QByteArray body = patternBytes(10000);
    TestResponse response = TestResponse::ok(body);
    response.headerDelayMs = headerDelayMs;
    if (stallMs > 0) {
        // Half of the 10000-byte body, so the pause falls between two parts of the data and the
        // comparison below shows that the rest still follows.
        response.stallAfterBytes = 5000;
        response.stallMs = stallMs;
    }
    response.dripBytesPerSecond = dripRate;
    m_server->setResponse(QStringLiteral("/slow"), response);

    QElapsedTimer timer;
    timer.start();
    const Reply reply = get(m_server->httpUrl(QStringLiteral("/slow")));
    const qint64 elapsed = timer.elapsed();
    QCOMPARE(reply.error, QNetworkReply::NoError);
    QCOMPARE(reply.body, body);
    QVERIFY2(elapsed >= minimumMs, qPrintable(QString::number(elapsed)));
    QVERIFY2(elapsed < minimumMs + 3000, qPrintable(QString::number(elapsed)));
}

void TestServerTest::heldConnectionDoesNotBlockOtherClients()
{
    TestResponse held;
    // No part of an answer is sent for this path; the client just waits on an open connection.
    held.holdOpen = true;
    m_server->setResponse(QStringLiteral("/held"), held);
    TestResponse stalled = TestResponse::ok("abcdef");
    stalled.stallAfterBytes = 3;
    // A negative duration stalls without end: the client gets "abc" and the reply stays unfinished
    // until the server stops.
    stalled.stallMs = -1;
    m_server->setResponse(QStringLiteral("/stalled"), stalled);
    m_server->setResponse(QStringLiteral("/ok"), TestResponse::ok("fine"));

    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> heldReply(manager.get(QNetworkRequest(m_server->httpUrl(QStringLiteral("/held")))));
    std::unique_ptr<QNetworkReply> stalledReply(manager.get(QNetworkRequest(m_server->httpUrl(QStringLiteral("/stalled")))));
    // Both requests must have reached the server before the /ok probe; otherwise the probe could
    // succeed simply because nothing was blocked yet.
    QVERIFY(m_server->waitForRequests(QStringLiteral("/held"), 1, 5000));
    QVERIFY(m_server->waitForRequests(QStringLiteral("/stalled"), 1, 5000));

    QCOMPARE(get(m_server->httpUrl(QStringLiteral("/ok"))).body, QByteArray("fine"));
    // Runs the event loop for a while, giving the first three bytes time to arrive and a wrongly
    // ended reply the chance to show itself.
    QTest::qWait(300);
    QVERIFY(!heldReply->isFinished());
    QVERIFY(!stalledReply->isFinished());
    QCOMPARE(stalledReply->readAll(), QByteArray("abc"));

    // Stopping the server releases held connections.
    QSignalSpy heldDone(heldReply.get(), &QNetworkReply::finished);
    // Taken before stop(), because a restart moves the server to other ports and this URL must
    // point at the old one to see the refusal.
    const QUrl oldUrl = m_server->httpUrl(QStringLiteral("/ok"));
    m_server->stop();
    QVERIFY(heldDone.wait(5000));
    QCOMPARE(get(oldUrl).error, QNetworkReply::ConnectionRefusedError);

    // A stopped server can start again, on new ports, with its script intact.
    QVERIFY(m_server->start());
    QCOMPARE(get(m_server->httpUrl(QStringLiteral("/ok"))).body, QByteArray("fine"));
}

void TestServerTest::manyParallelClients()
{
    const int clients = 40;
    for (int i = 0; i < clients; ++i) {
        // Bodies differ by client, so answers delivered to the wrong connection are noticed:
        // client 7 expects 1000 bytes of "7", client 12 expects 2000 bytes of "12" repeated.
        TestResponse response = TestResponse::ok(QByteArray::number(i).repeated(1000));
        response.headerDelayMs = 200;
        m_server->setResponse(QStringLiteral("/p%1").arg(i), response);
    }
    // Each client on its own thread with its own manager, all blocking at once.
    QList<QThread *> threads;
    // Sized before the threads start, and each thread writes its own slot, so no lock is needed.
    // Don't copy this vector while they run: a shared copy would make operator[] detach, and the
    // threads would race on that.
    QVector<QByteArray> bodies(clients);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < clients; ++i) {
        const QUrl url = m_server->httpUrl(QStringLiteral("/p%1").arg(i));
        // get() brings its own event loop and manager, so it works inside a bare thread function
        // that doesn't call exec().
        threads.append(QThread::create([url, &bodies, i] { bodies[i] = get(url).body; }));
        threads.last()->start();
    }
    // Joining before the bodies are read makes the threads' writes visible here, and a QThread
    // must have ended before it is deleted.
    for (QThread *thread : qAsConst(threads)) {
        QVERIFY(thread->wait(20000));
        delete thread;
    }
    for (int i = 0; i < clients; ++i)
        QCOMPARE(bodies.at(i), QByteArray::number(i).repeated(1000));
    // 40 delays of 200 ms served one after the other would take 8 s.
    QVERIFY2(timer.elapsed() < 4000, qPrintable(QString::number(timer.elapsed())));
}

void TestServerTest::redirectFromHttpsToHttpIsRefused()
{
    m_server->setResponse(QStringLiteral("/target"), TestResponse::ok("target"));
    m_server->setResponse(QStringLiteral("/hop"), TestResponse::redirect(m_server->httpUrl(QStringLiteral("/target")), 301));
    // The http to http hop is followed, which accounts for the single /target request counted at
    // the end.
    const Reply followed = get(m_server->httpUrl(QStringLiteral("/hop")));
    QCOMPARE(followed.body, QByteArray("target"));
    QCOMPARE(followed.finalUrl, m_server->httpUrl(QStringLiteral("/target")));

    m_server->trustCertificate(); // this instance's certificate only; later servers make new ones
    m_server->setResponse(QStringLiteral("/down"), TestResponse::redirect(m_server->httpUrl(QStringLiteral("/target"))));
    const Reply refused = get(m_server->httpsUrl(QStringLiteral("/down")));
    QCOMPARE(refused.error, QNetworkReply::InsecureRedirectError);
    // Shows that the https request itself got through and was answered, so the refusal concerns
    // the redirect and not the handshake.
    QCOMPARE(m_server->requests(QStringLiteral("/down")).constFirst().tls, true);
    // Still 1 from the first hop: the client gave up without contacting the insecure target.
    QCOMPARE(m_server->requestCount(QStringLiteral("/target")), 1);
}

void TestServerTest::seededFaultsAreReproducible()
{
    // The fault each path got at its first request, as the server decided it.
    // A client may send a request again by itself when a drop reaches it
    // before it began to read (Qt does on a busy machine), so what it sees of
    // a drop is the drop or a second, clean answer.
    const auto outcomes = [](TestServer &server, quint32 seed) {
        TestFaults faults;
        faults.seed = seed;
        faults.dropPercent = 20;
        faults.stallPercent = 10;
        faults.errorPercent = 20;
        faults.stallMs = 50;
        server.setFaults(faults);
        QByteArray decided;
        for (int i = 0; i < 40; ++i) {
            const QString path = QStringLiteral("/f%1").arg(i);
            server.setResponse(path, TestResponse::ok(patternBytes(4000)));
            const Reply reply = get(server.httpUrl(path));
            const QList<RecordedRequest> requests = server.requests(path);
            // Uses the first recorded request, so a retry by the client doesn't change the letter.
            // A zero fault code means none was applied and becomes 'o'.
            const char fault = requests.isEmpty() ? '?' : requests.first().fault ? requests.first().fault : 'o';
            // E must show as status 500. D must show as an error or a repeated request. The
            // remaining letters, stalls included, must still deliver all 4000 bytes without error,
            // since a stall lasts just 50 ms.
            const bool seen = fault == 'E' ? reply.status == 500
                            : fault == 'D' ? reply.error != QNetworkReply::NoError || requests.size() > 1
                                           : reply.error == QNetworkReply::NoError && reply.body.size() == 4000;
            if (!seen)
                return QByteArray("the client saw otherwise at ") + path.toLatin1() + ": " + fault;
            decided += fault;
        }
        return decided;
    };
    TestServer other;
    QVERIFY(other.start());
    const QByteArray first = outcomes(*m_server, 7);
    // Two servers on different ports with the same seed must decide alike, so the sequence can't
    // depend on the instance.
    QCOMPARE(outcomes(other, 7), first);
    // Guards against a trivially equal result such as 40 clean answers. The limits lie well below
    // the 8 errors, 8 drops and 4 stalls that 20, 20 and 10 percent of 40 suggest. A mismatch
    // message fails here too, as it holds at most one capital E.
    QVERIFY2(first.count('o') > 5 && first.count('E') > 1 && first.count('D') > 1 && first.count('S') > 0,
             first.constData());

    m_server->clearFaults();
    QCOMPARE(get(m_server->httpUrl(QStringLiteral("/f0"))).error, QNetworkReply::NoError);
}

void TestServerTest::certificateErrors_data()
{
    QTest::addColumn<bool>("expired");
    QTest::addColumn<QList<int>>("errors");
    QTest::newRow("self-signed") << false << QList<int>{int(QSslError::SelfSignedCertificate)};
    // An expired certificate is still self-signed, so both errors are expected together.
    QTest::newRow("self-signed, expired")
        << true << QList<int>{int(QSslError::SelfSignedCertificate), int(QSslError::CertificateExpired)};
}

void TestServerTest::certificateErrors()
{
    QFETCH(bool, expired);
    QFETCH(QList<int>, errors);
    // Uses its own server because the expiry option is passed to start(), and init() has already
    // started the shared one with defaults.
    TestServer server;
    TestServer::Options options;
    options.expiredCertificate = expired;
    QString error;
    QVERIFY2(server.start(options, &error), qPrintable(error));
    server.setResponse(QStringLiteral("/x"), TestResponse::ok("x"));

    const Reply reply = get(server.httpsUrl(QStringLiteral("/x")));
    QCOMPARE(reply.error, QNetworkReply::SslHandshakeFailedError);
    QList<int> seen;
    for (const QSslError &e : reply.sslErrors) {
        seen.append(int(e.error()));
        QCOMPARE(e.certificate(), server.certificate());
    }
    // Both lists are sorted so that the order in which the TLS library reports errors doesn't
    // matter, while a missing, extra or duplicate error still fails.
    std::sort(seen.begin(), seen.end());
    std::sort(errors.begin(), errors.end());
    QCOMPARE(seen, errors);
    // The client breaks off during the handshake, before sending any HTTP, so the server lists one
    // TLS connection but no request.
    QCOMPARE(server.requestCount(QStringLiteral("/x")), 0);
    QCOMPARE(server.connections().size(), 1);
    QVERIFY(server.connections().constFirst().tls);
}

void TestServerTest::trustedCertificateHandshakes()
{
    m_server->setResponse(QStringLiteral("/x"), TestResponse::ok("secure"));
    // The counterpart to certificateErrors(): the same kind of request succeeds once the
    // certificate is trusted, and without a single SSL error being reported, not merely with
    // errors tolerated.
    m_server->trustCertificate();
    const Reply reply = get(m_server->httpsUrl(QStringLiteral("/x")));
    QCOMPARE(reply.error, QNetworkReply::NoError);
    QVERIFY(reply.sslErrors.isEmpty());
    QCOMPARE(reply.body, QByteArray("secure"));
    QVERIFY(m_server->requests().constFirst().tls);
}

// The class with Q_OBJECT is defined in a .cpp file, so the moc output has to be included after
// it; without that its meta-object code would be missing at link time.
LOOM_TEST_MAIN(TestServerTest)
#include "tst_testserver.moc"
