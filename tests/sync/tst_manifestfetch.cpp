/*
 * Drives fetchUpdateManifest() against a test server and checks its return value, the bytes it
 * hands back, its error text and the requests the server saw. A single server is started before
 * the tests and shared by them, so a test registers its responses under its own paths before it
 * fetches. The table tests cover accepted answers, refused addresses or answers, and bodies around
 * the size limit. The remaining tests cover the timeout and the cancel flag, where elapsed time
 * matters as well as the message.
 */
#include "sync/manifestfetch.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"
#include "tests/support/testserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>

class ManifestFetchTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void success_data();
    void success();
    void failures_data();
    void failures();
    void heldConnectionTimesOut();
    void bodyIsBounded_data();
    void bodyIsBounded();
    void cancelEndsWithinOnePoll();
    void cancelSetBeforeStartSendsNothing();

private:
    TestServer m_server;
};

// Qt Test runs this once before the first test function and runs none of them if it fails, so the
// tests need not check that the server is up.
void ManifestFetchTest::initTestCase()
{
    QString error;
    QVERIFY2(m_server.start(&error), qPrintable(error));
    m_server.trustCertificate();
}

void ManifestFetchTest::success_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("200 over TLS") << true << 200 << QByteArray("{\"files\":[]}");
    QTest::newRow("200 plain") << false << 200 << QByteArray("{\"a\":1}");
    QTest::newRow("204 is an empty success") << true << 204 << QByteArray();
    QTest::newRow("203 counts as success") << false << 203 << QByteArray("x");
    // The row name is used as a switch: success() sets up a redirect when the name starts with
    // "redirect", so renaming this row would silently drop that case.
    QTest::newRow("redirect within TLS followed") << true << 200 << QByteArray("moved");
}

void ManifestFetchTest::success()
{
    QFETCH(bool, tls);
    QFETCH(int, status);
    QFETCH(QByteArray, body);

    // Building the path from the row name gives each row its own entry on the shared server, so
    // the request count below is not disturbed by other rows.
    const QString path = QStringLiteral("/ok/%1.json").arg(QTest::currentDataTag());
    TestResponse response = TestResponse::ok(body, "application/json");
    response.status = status;
    m_server.setResponse(path, response);

    QString requested = path;
    if (QByteArray(QTest::currentDataTag()).startsWith("redirect")) {
        requested = path + QStringLiteral(".moved");
        // The first request goes to the ".moved" path and gets a 301 to the real one, which holds
        // the body. Counting requests for the real path below therefore shows that the redirect
        // was followed exactly once.
        m_server.setResponse(requested, TestResponse::redirect(m_server.httpsUrl(path), 301));
    }

    // The buffer starts filled so that the 204 row proves something: an empty success must replace
    // the old content, not leave it.
    QByteArray bytes("stale");
    QString error;
    const QUrl url = tls ? m_server.httpsUrl(requested) : m_server.httpUrl(requested);
    QVERIFY2(fetchUpdateManifest(nullptr, url.toString(), &bytes, &error), qPrintable(error));
    QCOMPARE(bytes, body);

    const QList<RecordedRequest> requests = m_server.requests(path);
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().method, QByteArray("GET"));
    QCOMPARE(requests.first().header("User-Agent"), QByteArray("devezudaruru/1.0 (+QtNetwork)"));
    QVERIFY(requests.first().header("Range").isEmpty());
}

void ManifestFetchTest::failures_data()
{
    QTest::addColumn<QString>("url");       // "@s" / "@p": the server's TLS / plain address prefix
    QTest::addColumn<QString>("expected");  // exact message, or its prefix when ending in '…'
    QTest::addColumn<QString>("unrequested"); // a path the server must not have seen

    QTest::newRow("empty address") << QString() << QStringLiteral("更新清单地址无效。") << QString();
    QTest::newRow("no scheme") << QStringLiteral("cdn.example/manifest.json") << QStringLiteral("更新清单地址无效。")
                               << QString();
    // Addresses with a scheme other than http or https get the same message as an empty one.
    QTest::newRow("local file") << QStringLiteral("file:///etc/hostname") << QStringLiteral("更新清单地址无效。")
                                << QString();
    QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1/m.json") << QStringLiteral("更新清单地址无效。") << QString();
    QTest::newRow("not found") << QStringLiteral("@s/missing.json") << QStringLiteral("获取更新清单失败：…") << QString();
    QTest::newRow("server error") << QStringLiteral("@p/broken.json") << QStringLiteral("获取更新清单失败：…") << QString();
    // A 300 answer built as an error response, not as a redirect: a 3xx status that leads nowhere
    // must end as a failure and not pass its body on as a manifest.
    QTest::newRow("3xx that is not followed") << QStringLiteral("@p/choices.json") << QStringLiteral("获取更新清单失败：…")
                                              << QString();
    // Going from TLS to plain http must stop before the target is contacted, so this row also
    // names the path that has to stay unrequested.
    QTest::newRow("redirect to plain http refused")
        << QStringLiteral("@s/down.json") << QStringLiteral("获取更新清单失败：Insecure redirect")
        << QStringLiteral("/target.json");
}

void ManifestFetchTest::failures()
{
    QFETCH(QString, url);
    QFETCH(QString, expected);
    QFETCH(QString, unrequested);

    m_server.setResponse(QStringLiteral("/broken.json"), TestResponse::error(500, "oops"));
    m_server.setResponse(QStringLiteral("/choices.json"), TestResponse::error(300, "{}"));
    m_server.setResponse(QStringLiteral("/target.json"), TestResponse::ok("{}"));
    m_server.setResponse(QStringLiteral("/down.json"), TestResponse::redirect(m_server.httpUrl(QStringLiteral("/target.json"))));
    // The log is cleared after the setup and before the fetch, so the count for the unrequested
    // path covers this row alone.
    m_server.clearRecords();

    // An empty path yields just the scheme, host and port, so "@s/down.json" turns into a full
    // address on the TLS port. Rows without a placeholder pass through unchanged.
    url.replace(QStringLiteral("@s"), m_server.httpsUrl(QString()).toString());
    url.replace(QStringLiteral("@p"), m_server.httpUrl(QString()).toString());

    QByteArray bytes("untouched");
    QString error;
    QVERIFY(!fetchUpdateManifest(nullptr, url, &bytes, &error));
    // U+2026 is the '…' that marks a prefix. It is cut off, and the message must then be longer
    // than the rest, so a failure that gives no reason after the colon does not pass.
    if (expected.endsWith(QChar(0x2026))) {
        expected.chop(1);
        QVERIFY2(error.startsWith(expected) && error.size() > expected.size(), qPrintable(error));
    } else {
        QCOMPARE(error, expected);
    }
    QCOMPARE(bytes, QByteArray("untouched"));
    if (!unrequested.isEmpty())
        QCOMPARE(m_server.requestCount(unrequested), 0);
}

void ManifestFetchTest::bodyIsBounded_data()
{
    QTest::addColumn<int>("bodySize");
    QTest::addColumn<bool>("deflated"); // sent with Content-Encoding: deflate, inflated by the client
    QTest::addColumn<bool>("accepted");
    // The limit is inclusive: 1048576 bytes pass and 1048577 are refused.
    const int limit = 1024 * 1024;
    QTest::newRow("at the limit") << limit << false << true;
    QTest::newRow("one byte past the limit") << limit + 1 << false << false;
    QTest::newRow("far past the limit") << 16 * limit << false << false;
    QTest::newRow("compressed, inflates to the limit") << limit << true << true;
    // 64 MiB of blanks deflate to far less than 1 MiB, so only a check on the inflated size can
    // refuse this row.
    QTest::newRow("compressed, inflates past the limit") << 64 * limit << true << false;
}

void ManifestFetchTest::bodyIsBounded()
{
    QFETCH(int, bodySize);
    QFETCH(bool, deflated);
    QFETCH(bool, accepted);
    const QByteArray body(bodySize, ' ');
    TestResponse response;
    if (deflated) {
        // qCompress gives a zlib stream behind a 4-byte length: the "deflate" coding.
        response.body = qCompress(body, 9).mid(4);
        response.headers << qMakePair(QByteArray("Content-Encoding"), QByteArray("deflate"));
    } else {
        response.body = body;
    }
    const QString path = QStringLiteral("/bounded/%1.json").arg(QTest::currentDataTag());
    m_server.setResponse(path, response);

    ManifestFetchTimings timings;
    // Set here and not left to the default, because the expected message below contains this
    // number.
    timings.maxBodyBytes = 1024 * 1024;
    QByteArray bytes("untouched");
    QString error;
    const bool ok = fetchUpdateManifest(nullptr, m_server.httpUrl(path).toString(), &bytes, &error, timings);
    if (accepted) {
        QVERIFY2(ok, qPrintable(error));
        QCOMPARE(bytes.size(), bodySize);
    } else {
        QVERIFY(!ok);
        QCOMPARE(error, QStringLiteral("更新清单过大：超过 1048576 字节。"));
        QCOMPARE(bytes, QByteArray("untouched"));
    }
}

void ManifestFetchTest::heldConnectionTimesOut()
{
    TestResponse held;
    held.holdOpen = true;
    m_server.setResponse(QStringLiteral("/held.json"), held);

    ManifestFetchTimings timings;
    timings.timeoutMs = 600;
    QElapsedTimer clock;
    clock.start();
    QString error;
    QByteArray bytes;
    QVERIFY(!fetchUpdateManifest(nullptr, m_server.httpsUrl(QStringLiteral("/held.json")).toString(), &bytes,
                                 &error, timings));
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(error, QStringLiteral("获取更新清单超时。"));
    // The lower bound, 50 ms under the timeout, shows that the call really waited and did not fail
    // early for another reason. The upper bound leaves room for a slow machine.
    QVERIFY2(elapsed >= 550 && elapsed < 5000, qPrintable(QString::number(elapsed)));
    // A count of one also shows that a timeout is not followed by a second attempt.
    QCOMPARE(m_server.requestCount(QStringLiteral("/held.json")), 1);
}

void ManifestFetchTest::cancelEndsWithinOnePoll()
{
    TestResponse held;
    held.holdOpen = true;
    m_server.setResponse(QStringLiteral("/held-cancel.json"), held);

    std::atomic<int> cancel{0};
    std::atomic<qint64> setAtMs{0};
    QElapsedTimer clock;
    clock.start();
    // Another thread raises the flag, as the runner's owner does.
    std::thread canceller([&]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The time is stored before the flag is raised. In the other order the fetch could end
        // before the time was written, and the difference below would be wrong.
        setAtMs = clock.elapsed();
        cancel = 1;
    });

    QString error;
    QByteArray bytes;
    const bool ok = fetchUpdateManifest(&cancel, m_server.httpUrl(QStringLiteral("/held-cancel.json")).toString(),
                                        &bytes, &error);
    const qint64 endedAtMs = clock.elapsed();
    // Join before any check: a failing QVERIFY returns from the function, and destroying a thread
    // that is still joinable terminates the program.
    canceller.join();

    QVERIFY(!ok);
    QCOMPARE(error, QStringLiteral("增量更新已取消。"));
    // The default poll is 200 ms; allow generous scheduling slack on top.
    const qint64 afterFlag = endedAtMs - setAtMs;
    // With the flag raised at about 300 ms, the call has to be back by about 1300 ms.
    QVERIFY2(afterFlag >= 0 && afterFlag <= 200 + 800, qPrintable(QString::number(afterFlag)));
}

void ManifestFetchTest::cancelSetBeforeStartSendsNothing()
{
    m_server.setResponse(QStringLiteral("/never.json"), TestResponse::ok("{}"));
    m_server.clearRecords();
    std::atomic<int> cancel{1};
    QString error;
    QByteArray bytes;
    QVERIFY(!fetchUpdateManifest(&cancel, m_server.httpUrl(QStringLiteral("/never.json")).toString(), &bytes, &error));
    QCOMPARE(error, QStringLiteral("增量更新已取消。"));
    // The message alone could also come from a request that was sent and then aborted; the zero
    // count rules that out.
    QCOMPARE(m_server.requestCount(QStringLiteral("/never.json")), 0);
}

LOOM_TEST_MAIN(ManifestFetchTest)
#include "tst_manifestfetch.moc"
