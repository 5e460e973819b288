/*
 * Runs single downloads against a local test server and checks what is left on disk, what error
 * text comes back and how the failure is classed. A test registers a scripted reply, sends the
 * blocking transfer helper to its address with a staged path inside a fresh temporary folder, and
 * reads the returned Outcome. The bytes go to a ".downloading" neighbour first and reach the
 * staged path only on success, so the tests look at both paths. Where a transfer must be paused or
 * stopped midway, a second thread watches that neighbour grow and then sets the atomic flags the
 * transfer polls. The last tests call the staged-file check directly, with and without a digest
 * taken during the write.
 */
#include "sync/stagingtransfer.h"
#include "sync/updatemanifest.h"
#include "tests/support/filesizelimit.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"
#include "tests/support/testfiles.h"
#include "tests/support/testserver.h"
#include "tests/support/testtools.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <thread>

namespace {

// Makes bytes that depend on their position, so lost or misplaced pieces show up in a comparison.
// With seed 7 the body starts 7, 38, 69. As 31 is odd, each run of 256 bytes holds every value
// once and then repeats, so a shift by a multiple of 256 shows only in the length. The int product
// i * 31 limits the size to about 69 million bytes.
QByteArray patternBody(int size, char seed = 0)
{
    // The loop below writes each byte, so filling the array first would be wasted work.
    QByteArray body(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        body[i] = char((i * 31 + seed) & 0xff);
    return body;
}

// Returns -1 for a path that does not exist, which keeps it apart from an empty file with size 0.
// The controller threads poll for a size above 0, so neither an absent nor a still empty temporary
// file counts as started. A new QFileInfo per call avoids reading a cached size.
qint64 fileSize(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() ? info.size() : -1;
}

// Holds what a test needs after the network objects are gone. The defaults describe a failure that
// is neither retryable nor a storage problem.
struct Outcome
{
    bool ok = false;
    QString error;
    bool retryable = false;
    bool storageFailure = false;
    WrittenFileDigest written;
    // Wall time from just before the StagingTransfer is built until its result has been copied.
    // Tests compare it with the inactivity limit to tell which mechanism ended a transfer.
    qint64 elapsedMs = 0;
};

// One transfer on the calling thread with its own network manager.
Outcome transfer(const QUrl &url, const QString &stagedPath, const StagingTransferFlags &flags = {},
                 qint64 maxBytes = -1, const StagingTransferTimings &timings = {})
{
    // QNetworkAccessManager belongs to the thread that creates it, so it is made here, where the
    // transfer runs. Being declared before the StagingTransfer that points to it, it is also
    // destroyed after it.
    QNetworkAccessManager manager;
    Outcome outcome;
    QElapsedTimer timer;
    timer.start();
    StagingTransfer staging(&manager, flags, timings);
    // The call blocks until the transfer has ended, which is why tests that step in midway need a
    // second thread. The ".downloading" suffix is chosen here and the tests rebuild the same name
    // to look for leftovers. The relative path is only a label: it comes back in the size error,
    // not in the address.
    const StagingTransferResult result = staging.downloadToStaging(url, stagedPath, stagedPath + QStringLiteral(".downloading"),
                                                                   QStringLiteral("rel/path.bin"), maxBytes);
    outcome.ok = result.ok;
    outcome.error = result.error;
    outcome.retryable = result.retryable;
    outcome.storageFailure = result.storageFailure;
    outcome.written = result.written;
    outcome.elapsedMs = timer.elapsed();
    return outcome;
}

// Shortens the poll interval to 20 ms so that a changed flag or a passed limit is noticed quickly.
// Each test picks the inactivity limit to suit its server script: below a stall that must time
// out, above any gap that must be survived.
StagingTransferTimings fastTimings(int inactivityMs = 2000)
{
    // Starting from the default timings keeps every setting that is not overridden below.
    StagingTransferTimings timings;
    timings.inactivityTimeoutMs = inactivityMs;
    timings.pollIntervalMs = 20;
    return timings;
}

} // namespace

// Qt Test runs the private slots in the order they are declared and pairs each one with the slot
// of the same name plus "_data", whose rows it runs one after the other. The init and cleanup
// slots surround each row, so rows share the running server but neither folder nor recorded
// requests.
class StagingTransferTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fileUrlText_data();
    void fileUrlText();
    void encodedPathReachesServer();
    void successCommitsByRenameAndReplacesOldFile();
    void invalidUrlIsFinal_data();
    void invalidUrlIsFinal();
    void refusedRepliesEndAtTheirHeaders_data();
    void refusedRepliesEndAtTheirHeaders();
    void httpFailureIsRetryableAndKeepsOldFile_data();
    void httpFailureIsRetryableAndKeepsOldFile();
    void stallPastInactivityLimitTimesOut();
    void slowServerThatKeepsSendingNeverTimesOut();
    void holdOutlastsLimitAndWritesHeldDataAtRelease_data();
    void holdOutlastsLimitAndWritesHeldDataAtRelease();
    void stopDuringTransferEndsPromptly_data();
    void stopDuringTransferEndsPromptly();
    void oversizedBodyIsStoppedEarly();
    void localFolderProblemsAreStorageFailures_data();
    void localFolderProblemsAreStorageFailures();
    void writeFailureIsStorageFailure();
    void digestIsTakenWhileWriting();
    void writtenDigestStandsInOnlyForTheSameFile_data();
    void writtenDigestStandsInOnlyForTheSameFile();
    void verifyStagedFile_data();
    void verifyStagedFile();

private:
    TestFunctionHome m_home;
    // Started once and used by all tests. Two tests serve "/f.bin", and both set its reply again
    // before they fetch it.
    TestServer m_server;
    // A pointer, because every row needs a new folder and a QTemporaryDir deletes its folder only
    // when it is destroyed.
    QScopedPointer<QTemporaryDir> m_dir;
    // Only builds the path. The folders "staging/sub" do not exist at first, so a transfer to the
    // default name also has to create its parents.
    QString staged(const QString &name = QStringLiteral("staging/sub/file.bin")) const
    {
        return m_dir->path() + QLatin1Char('/') + name;
    }
};

// Runs once before all tests. If the server cannot start, Qt Test skips the rest instead of
// letting each transfer fail by itself.
void StagingTransferTest::initTestCase()
{
    QString error;
    QVERIFY2(m_server.start(&error), qPrintable(error));
}

// Runs before each data row. Clearing the records makes request counts start at zero, on which the
// checks for exactly one or no request depend.
void StagingTransferTest::init()
{
    QVERIFY(m_home.start());
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_server.clearRecords();
    m_server.clearFaults();
}

// Runs after each row, also after a failed one, so a half-finished staging folder never reaches
// the next row.
void StagingTransferTest::cleanup()
{
    m_dir.reset();
    m_home.stop();
}

// Each row gives a base address, a relative path and the exact address expected. Together they say
// that only letters, digits and "-", "_", ".", "~" pass through unchanged, while "/" separates
// segments.
void StagingTransferTest::fileUrlText_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");

    QTest::newRow("slash added") << "https://cdn.example/pool" << "a/b.txt" << "https://cdn.example/pool/a/b.txt";
    QTest::newRow("slash not doubled, base trimmed")
        << "  https://cdn.example/pool/ " << "a.txt" << "https://cdn.example/pool/a.txt";
    // Splitting "/a//b/" at the slashes gives "", "a", "", "b", "". The empty parts go, which
    // leaves "a/b" after the base's own slash.
    QTest::newRow("empty segments dropped") << "https://h/p/" << "/a//b/" << "https://h/p/a/b";
    QTest::newRow("unreserved kept") << "https://h/" << "A-z_0.9~x" << "https://h/A-z_0.9~x";
    // The percent sign must itself become "%25". Left alone, "c%d.bin" would hold a broken escape,
    // and "#" or "?" would cut the path off and start a fragment or a query.
    QTest::newRow("space hash question percent")
        << "https://h/" << "dir one/a#b?c%d.bin" << "https://h/dir%20one/a%23b%3Fc%25d.bin";
    QTest::newRow("reserved and sub-delims encoded")
        << "https://h/" << "a+b&c=d;e,f!g'h(i)*j:k@l$m" << "https://h/a%2Bb%26c%3Dd%3Be%2Cf%21g%27h%28i%29%2Aj%3Ak%40l%24m";
    // Each UTF-8 byte is escaped on its own, so "é" becomes two escapes, "%C3%A9", and each of the
    // two Chinese characters becomes three.
    QTest::newRow("non-ASCII as UTF-8 bytes")
        << "https://h/" << QStringLiteral("资源/é.bin") << "https://h/%E8%B5%84%E6%BA%90/%C3%A9.bin";
    QTest::newRow("backslash encoded, not a separator") << "https://h/" << "a\\b" << "https://h/a%5Cb";
}

void StagingTransferTest::fileUrlText()
{
    QFETCH(QString, base);
    QFETCH(QString, path);
    QFETCH(QString, expected);
    // The "::" is needed because the test slot has the same name and would hide the free function
    // here.
    QCOMPARE(::fileUrlText(base, path), expected);
    // The user-input parser must keep the encoding exactly as built.
    QCOMPARE(QString::fromLatin1(fileUrl(base, path).toEncoded()), expected);
}

// Follows one awkward name from the manifest's spelling to the request line. The reply is
// registered under the plain name, so the body arrives only if the server's decoding gives back
// exactly that name.
void StagingTransferTest::encodedPathReachesServer()
{
    const QString relative = QStringLiteral("dir with space/a#b?c%d 资源é.bin");
    const QByteArray body = patternBody(5000);
    m_server.setResponse(QStringLiteral("/pool/") + relative, TestResponse::ok(body));

    // The base has no trailing slash here, so the separator before the relative path must come
    // from fileUrl.
    const QUrl url = fileUrl(m_server.httpUrl(QStringLiteral("/pool")).toString(), relative);
    const Outcome outcome = transfer(url, staged(), {}, body.size(), fastTimings());
    QVERIFY2(outcome.ok, qPrintable(outcome.error));
    QCOMPARE(readFile(staged()), body);

    const QList<RecordedRequest> requests = m_server.requests();
    // One request per call: the transfer itself does not try again.
    QCOMPARE(requests.size(), 1);
    // The target as it went over the wire. Comparing the escaped form catches an encoding that the
    // server would decode to the same name but that is spelled differently.
    QCOMPARE(requests.first().target,
             QByteArray("/pool/dir%20with%20space/a%23b%3Fc%25d%20%E8%B5%84%E6%BA%90%C3%A9.bin"));
    QCOMPARE(requests.first().header("User-Agent"), QByteArray("devezudaruru/1.0 (+QtNetwork)"));
}

// Places a file at the staged path and another at the temporary path before the transfer. Both
// must give way: the first is replaced by the new body, the second must be neither kept nor
// appended to.
void StagingTransferTest::successCommitsByRenameAndReplacesOldFile()
{
    // The seed and the length differ from both earlier files, so any remains of them would break
    // the comparison below.
    const QByteArray body = patternBody(300000, 7);
    m_server.setResponse(QStringLiteral("/f.bin"), TestResponse::ok(body));
    QVERIFY(writeFile(staged(), "older attempt"));
    QVERIFY(writeFile(staged() + QStringLiteral(".downloading"), "left over"));

    const Outcome outcome = transfer(m_server.httpUrl(QStringLiteral("/f.bin")), staged(), {}, body.size(), fastTimings());
    QVERIFY2(outcome.ok, qPrintable(outcome.error));
    QVERIFY(!outcome.retryable);
    QVERIFY(!outcome.storageFailure);
    QCOMPARE(readFile(staged()), body);
    QVERIFY(!QFileInfo::exists(staged() + QStringLiteral(".downloading")));
}

void StagingTransferTest::invalidUrlIsFinal_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("no scheme") << "no-scheme/file.bin";
    // Only the web: a pool address must never copy local files in.
    QTest::newRow("local file") << "file:///etc/hostname";
    QTest::newRow("ftp") << "ftp://127.0.0.1/file.bin";
}

// No reply is registered, as these addresses must be turned down before anything is fetched. The
// result is not retryable, since the same address would fail the same way again, and the message
// quotes the address exactly as given.
void StagingTransferTest::invalidUrlIsFinal()
{
    QFETCH(QString, address);
    const Outcome outcome = transfer(QUrl(address), staged());
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.error, QStringLiteral("文件下载地址无效：%1").arg(address));
    QVERIFY(!outcome.retryable);
    QVERIFY(!outcome.storageFailure);
    QVERIFY(!QFileInfo::exists(staged() + QStringLiteral(".downloading")));
}

// The kind numbers select the scripted reply in the test below; 2 has no branch of its own there
// and takes the final else. The sizes are passed as the byte cap of the transfer.
void StagingTransferTest::httpFailureIsRetryableAndKeepsOldFile_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<qint64>("fileSize"); // what the manifest promises
    QTest::newRow("404") << 0 << qint64(100000);
    QTest::newRow("500") << 1 << qint64(100000);
    QTest::newRow("connection dropped mid-body") << 2 << qint64(100000);
    // An error page is not the file: its length says nothing about the file's size.
    QTest::newRow("404 page longer than the file") << 3 << qint64(10);
    // With a promised size of 0, any byte of the error page exceeds the cap. The result must still
    // be the HTTP failure and not a size mismatch.
    QTest::newRow("503 page for an empty file") << 4 << qint64(0);
}

// A failed attempt must leave the staged path as it was, because a complete copy from an earlier
// attempt can lie there. The five replies fail at different points, yet all must give the same
// kind of retryable error.
void StagingTransferTest::httpFailureIsRetryableAndKeepsOldFile()
{
    QFETCH(int, kind);
    QFETCH(qint64, fileSize);
    const QString path = QStringLiteral("/bad.bin");
    TestResponse response;
    if (kind == 0) {
        response = TestResponse::error(404, "missing");
    } else if (kind == 1) {
        response = TestResponse::error(500, "broken");
    } else if (kind == 3) {
        // This page is 2026 bytes long against a promised 10, so a size check that ran before the
        // status check would report the wrong reason.
        response = TestResponse::error(404, "<html><body>" + QByteArray(2000, 'x') + "</body></html>");
    } else if (kind == 4) {
        response = TestResponse::error(503, "try again later");
    } else {
        response = TestResponse::ok(patternBody(100000));
        // The connection ends after 40000 of 100000 bytes. Part of the body has been sent by then,
        // so this row also covers the removal of a partly written temporary file.
        response.dropAfterBytes = 40000;
    }
    m_server.setResponse(path, response);
    QVERIFY(writeFile(staged(), "complete older copy"));

    const QUrl url = m_server.httpUrl(path);
    const Outcome outcome = transfer(url, staged(), {}, fileSize, fastTimings());
    QVERIFY(!outcome.ok);
    QVERIFY(outcome.retryable);
    QVERIFY(!outcome.storageFailure);
    const QString prefix = QStringLiteral("下载文件失败：%1（").arg(url.toString());
    QVERIFY2(outcome.error.startsWith(prefix) && outcome.error.endsWith(QStringLiteral("）")),
             qPrintable(outcome.error));
    // The text has the form prefix, reason, closing bracket. Being longer than the prefix plus
    // that one bracket proves that the reason is not empty.
    QVERIFY(outcome.error.size() > prefix.size() + 1);
    QVERIFY(!QFileInfo::exists(staged() + QStringLiteral(".downloading")));
    QCOMPARE(readFile(staged()), QByteArray("complete older copy"));
}

// Two ways to be refused on the headers alone: an error status, or a body that is declared as
// compressed. The reason is compared as the end of the message, so whatever the network library
// puts before it does not matter.
void StagingTransferTest::refusedRepliesEndAtTheirHeaders_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("encoding");
    QTest::addColumn<QString>("reason"); // what the failure text says after the address
    QTest::newRow("endless 404 page") << 404 << QByteArray() << "server replied: Not Found";
    QTest::newRow("endless 500 page") << 500 << QByteArray() << "server replied: Internal Server Error";
    QTest::newRow("gzip reply") << 200 << QByteArray("gzip") << "compressed reply refused (Content-Encoding: gzip)";
    QTest::newRow("deflate reply") << 200 << QByteArray("deflate") << "compressed reply refused (Content-Encoding: deflate)";
}

// The body would last for many seconds, so a quick end shows that the decision was taken without
// waiting for it. The message then tells this refusal from the size cap and the timeout, which
// would also stop the transfer but with other texts.
void StagingTransferTest::refusedRepliesEndAtTheirHeaders()
{
    QFETCH(int, status);
    QFETCH(QByteArray, encoding);
    QFETCH(QString, reason);
    // A body that keeps coming for 20 s; each piece would restart the inactivity limit.
    TestResponse response = TestResponse::ok(QByteArray(2 * 1000 * 1000, 'e'));
    response.status = status;
    // 2,000,000 bytes at 100,000 per second make the 20 s. The cap of 100000 bytes would be
    // reached after about one second, but would end in the size error.
    response.dripBytesPerSecond = 100 * 1000;
    if (!encoding.isEmpty())
        response.headers << qMakePair(QByteArray("Content-Encoding"), encoding);
    // The row's name is part of the path, so the request looked up at the end is the one this row
    // made.
    const QString path = QStringLiteral("/refused/%1").arg(QTest::currentDataTag());
    m_server.setResponse(path, response);

    const QUrl url = m_server.httpUrl(path);
    // The limit of 3000 ms lies above the 2000 ms allowed below, so a timeout can never pass as a
    // quick refusal.
    const Outcome outcome = transfer(url, staged(), {}, 100000, fastTimings(3000));
    QVERIFY(!outcome.ok);
    QVERIFY2(outcome.elapsedMs < 2000, qPrintable(QString::number(outcome.elapsedMs)));
    QVERIFY(outcome.retryable);
    QVERIFY(!outcome.storageFailure);
    QVERIFY2(outcome.error.startsWith(QStringLiteral("下载文件失败：%1（").arg(url.toString()))
                 && outcome.error.endsWith(reason + QStringLiteral("）")),
             qPrintable(outcome.error));
    QVERIFY(!QFileInfo::exists(staged()));
    QVERIFY(!QFileInfo::exists(staged() + QStringLiteral(".downloading")));
    // The client asked for the file as stored.
    QCOMPARE(m_server.requests(path).first().header("Accept-Encoding"), QByteArray("identity"));
}

// The server sends 10000 of 50000 bytes and then falls silent with the connection open. Only the
// inactivity limit can end this, and it must clear away the part already received.
void StagingTransferTest::stallPastInactivityLimitTimesOut()
{
    TestResponse response = TestResponse::ok(patternBody(50000));
    response.stallAfterBytes = 10000;
    // A negative stall never ends, so the rest of the body cannot arrive late and let the transfer
    // succeed.
    response.stallMs = -1;
    m_server.setResponse(QStringLiteral("/stall.bin"), response);

    const QUrl url = m_server.httpUrl(QStringLiteral("/stall.bin"));
    const Outcome outcome = transfer(url, staged(), {}, 50000, fastTimings(400));
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.error, QStringLiteral("下载文件超时：%1").arg(url.toString()));
    QVERIFY(outcome.retryable);
    QVERIFY(!outcome.storageFailure);
    // Never before the limit.
    QVERIFY2(outcome.elapsedMs >= 400 && outcome.elapsedMs < 5000, qPrintable(QString::number(outcome.elapsedMs)));
    QVERIFY(!QFileInfo::exists(staged() + QStringLiteral(".downloading")));
    QVERIFY(!QFileInfo::exists(staged()));
}

void StagingTransferTest::slowServerThatKeepsSendingNeverTimesOut()
{
    // About 1.5 s in total at an even rate, three times the inactivity limit.
    const QByteArray body = patternBody(6000);
    TestResponse response = TestResponse::ok(body);
    // 6000 bytes at 4000 per second take 1.5 s against a limit of 500 ms. The transfer succeeds
    // only if each arrival of data restarts the limit; a limit on the total time would end it
    // after a third.
    response.dripBytesPerSecond = 4000;
    m_server.setResponse(QStringLiteral("/slow.bin"), response);

    const Outcome outcome = transfer(m_server.httpUrl(QStringLiteral("/slow.bin")), staged(), {}, body.size(),
                                     fastTimings(500));
    QVERIFY2(outcome.ok, qPrintable(outcome.error));
    // Guards the test itself: had the body arrived within the limit, success would prove nothing
    // about restarting it.
    QVERIFY2(outcome.elapsedMs > 500, "the body came faster than the limit; the test shows nothing");
    QCOMPARE(readFile(staged()), body);
}

// The two ways to hold a transfer are separate flags, but must behave alike, so one test runs with
// each.
void StagingTransferTest::holdOutlastsLimitAndWritesHeldDataAtRelease_data()
{
    QTest::addColumn<bool>("byPrompt");
    QTest::newRow("paused") << false;
    QTest::newRow("download-issue prompt open") << true;
}

// The main thread runs the transfer while the controller holds and releases it. Two things are
// checked: time spent held does not count as inactivity, and data that arrives meanwhile reaches
// the disk only after the release.
void StagingTransferTest::holdOutlastsLimitAndWritesHeldDataAtRelease()
{
    QFETCH(bool, byPrompt);
    // The first part arrives, the transfer is held, the rest arrives while held.
    // The limit also covers the wait for the first byte, which on a busy
    // machine (a loaded Wine, say) takes some hundred milliseconds: it is set
    // well above that.
    const int limitMs = 1000;
    const QByteArray body = patternBody(200000, 3);
    TestResponse response = TestResponse::ok(body);
    // The first 20000 bytes go out at once, and the other 180000 follow after a stall of 1000 ms.
    // By then the hold is on, so they arrive in the middle of it.
    response.stallAfterBytes = 20000;
    response.stallMs = limitMs;
    m_server.setResponse(QStringLiteral("/held.bin"), response);

    std::atomic<int> paused{0};
    DownloadIssueFlag issue{DownloadIssueState::None};
    StagingTransferFlags flags;
    // The flags struct stores only pointers. The atomics are locals of this function and outlive
    // both the transfer and the controller thread.
    flags.pausedFlag = &paused;
    flags.issueState = &issue;
    const auto setHold = [&](bool held) {
        if (byPrompt)
            issue.store(held ? DownloadIssueState::PromptOpen : DownloadIssueState::None);
        else
            paused.store(held ? 1 : 0);
    };

    const QString temporary = staged() + QStringLiteral(".downloading");
    qint64 sizeAtHold = -1;
    qint64 sizeBeforeRelease = -1;
    bool sawFirstPart = false;
    std::thread controller([&]() {
        // Waits for bytes on disk, so that the hold starts in the middle of the body and not
        // before the reply. It gives up after 5 s, and the hold is then still set and released, so
        // the transfer is not left waiting for ever.
        sawFirstPart = waitFor([&]() { return fileSize(temporary) > 0; }, 5000);
        setHold(true);
        QThread::msleep(100); // let the transfer notice the hold
        sizeAtHold = fileSize(temporary);
        // This comes to 2500 ms, more than twice the limit and well after the 1000 ms stall. If
        // the hold did not suspend the limit, the transfer would time out here.
        QThread::msleep(2 * limitMs + 500); // well past the limit, and the rest of the body has been sent
        sizeBeforeRelease = fileSize(temporary);
        setHold(false);
    });
    const Outcome outcome = transfer(m_server.httpUrl(QStringLiteral("/held.bin")), staged(), flags, body.size(),
                                     fastTimings(limitMs));
    // The join must come before the checks. A failing QVERIFY returns at once, and destroying a
    // thread that is still joinable ends the program. It also makes the plain variables written by
    // the controller readable here.
    controller.join();

    QVERIFY(sawFirstPart);
    QVERIFY2(outcome.ok, qPrintable(outcome.error));
    // A size between the two ends proves that the hold really fell in the middle of the body. At 0
    // or at the full 200000 the next comparison would hold for the wrong reason.
    QVERIFY2(sizeAtHold > 0 && sizeAtHold < body.size(), qPrintable(QString::number(sizeAtHold)));
    // Nothing is written while held, although data was arriving.
    QCOMPARE(sizeBeforeRelease, sizeAtHold);
    // The bytes held back must follow the first part in order, with none lost or written twice.
    QCOMPARE(readFile(staged()), body);
}

void StagingTransferTest::stopDuringTransferEndsPromptly_data()
{
    QTest::addColumn<bool>("byFailedFlag");
    QTest::newRow("cancel") << false;
    QTest::newRow("another file failed") << true;
}

// The server stalls for ever after 10000 bytes, so no new data wakes the transfer. It has to
// notice the flag by polling, and both flags must end it with the same cancelled result.
void StagingTransferTest::stopDuringTransferEndsPromptly()
{
    QFETCH(bool, byFailedFlag);
    TestResponse response = TestResponse::ok(patternBody(100000));
    response.stallAfterBytes = 10000;
    response.stallMs = -1;
    m_server.setResponse(QStringLiteral("/cancel.bin"), response);

    std::atomic<int> cancel{0};
    std::atomic<int> failed{0};
    StagingTransferFlags flags;
    flags.cancelFlag = &cancel;
    flags.failedFlag = &failed;
    const QString temporary = staged() + QStringLiteral(".downloading");
    QElapsedTimer sinceStop;
    std::atomic<qint64> stoppedAt{-1};
    // Started before the controller thread, so both threads only read it and their times can be
    // compared directly.
    QElapsedTimer clock;
    clock.start();
    std::thread controller([&]() {
        if (waitFor([&]() { return fileSize(temporary) > 0; }, 5000)) {
            stoppedAt = clock.elapsed();
            (byFailedFlag ? failed : cancel).store(1);
        }
    });
    // Default poll interval: the flags are looked at every 200 ms; a long limit so only the stop can end it.
    StagingTransferTimings timings;
    // Far beyond the 5 s that the controller waits for the first bytes, so the inactivity limit
    // cannot end the transfer before the stop does.
    timings.inactivityTimeoutMs = 30000;
    const Outcome outcome = transfer(m_server.httpUrl(QStringLiteral("/cancel.bin")), staged(), flags, -1, timings);
    // Taken before the join, so that the controller's own running time does not count towards the
    // delay.
    const qint64 endedAt = clock.elapsed();
    controller.join();

    // Still -1 if no byte reached the disk within 5 s. The stop was then never requested, and the
    // checks below would mean nothing.
    QVERIFY(stoppedAt >= 0);
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.error, QStringLiteral("更新已取消。"));
    QVERIFY(!outcome.retryable);
    QVERIFY(!outcome.storageFailure);
    // One poll interval of 200 ms in the worst case, plus 300 ms of slack for ending the request
    // and for a busy machine.
    QVERIFY2(endedAt - stoppedAt <= 200 + 300, qPrintable(QString::number(endedAt - stoppedAt)));
    QVERIFY(!QFileInfo::exists(temporary));
    QVERIFY(!QFileInfo::exists(staged()));
}

void StagingTransferTest::oversizedBodyIsStoppedEarly()
{
    // A server that keeps a 4 MiB body coming for a file the manifest says has 1000 bytes;
    // after the first part it would never finish, so only the size cap can end this quickly.
    TestResponse response = TestResponse::ok(patternBody(4 * 1024 * 1024));
    // The first 262144 bytes already exceed the promised 1000 many times over, so the cap has to
    // act on the part received and cannot wait for the end of the body.
    response.stallAfterBytes = 256 * 1024;
    response.stallMs = -1;
    m_server.setResponse(QStringLiteral("/huge.bin"), response);

    // The limit of 20 s lies above the 5 s allowed below, which rules out the timeout as the cause
    // of a quick end.
    const Outcome outcome = transfer(m_server.httpUrl(QStringLiteral("/huge.bin")), staged(), {}, 1000,
                                     fastTimings(20000));
    QVERIFY(!outcome.ok);
    QVERIFY(outcome.retryable);
    QVERIFY(!outcome.storageFailure);
    // The prefix stops before the actual count, because that depends on how much had arrived when
    // the cap was checked.
    QVERIFY2(outcome.error.startsWith(QStringLiteral("文件大小校验失败：rel/path.bin，期望 1000 字节，实际 ")),
             qPrintable(outcome.error));
    QVERIFY2(outcome.elapsedMs < 5000, qPrintable(QString::number(outcome.elapsedMs)));
    QVERIFY(!QFileInfo::exists(staged() + QStringLiteral(".downloading")));
    QVERIFY(!QFileInfo::exists(staged()));
}

// The first two obstacles show before any request is made, the third only when the finished file
// is to be moved into place. The last column records this.
void StagingTransferTest::localFolderProblemsAreStorageFailures_data()
{
    QTest::addColumn<QString>("obstacle"); // what is in the way, relative to the staged path
    QTest::addColumn<QString>("expectedPrefix");
    QTest::addColumn<bool>("requested"); // whether the file was fetched before the problem showed
    QTest::newRow("parent folder is a file") << QStringLiteral("parent") << QStringLiteral("无法创建父目录：") << false;
    QTest::newRow("temporary file cannot be cleared")
        << QStringLiteral("temporary") << QStringLiteral("无法清理暂存临时文件：") << false;
    QTest::newRow("old staged file cannot be replaced")
        << QStringLiteral("staged") << QStringLiteral("无法替换旧暂存文件：") << true;
}

// Blocks one path per row and expects the same class of failure: a storage problem that is not
// retryable, since fetching again would meet the same obstacle. The message must name the path
// that is in the way.
void StagingTransferTest::localFolderProblemsAreStorageFailures()
{
    QFETCH(QString, obstacle);
    QFETCH(QString, expectedPrefix);
    QFETCH(bool, requested);
    const QByteArray body = patternBody(3000, 2);
    m_server.setResponse(QStringLiteral("/f.bin"), TestResponse::ok(body));

    // Folders that are not empty cannot be deleted as files, even by root.
    const QString parent = QFileInfo(staged()).absolutePath();
    QString expectedPath;
    if (obstacle == QLatin1String("parent")) {
        // With a plain file at the path of "staging/sub", the folder for the temporary file cannot
        // be made.
        QVERIFY(writeFile(parent, "a file where the folder belongs"));
        expectedPath = parent;
    } else if (obstacle == QLatin1String("temporary")) {
        expectedPath = staged() + QStringLiteral(".downloading");
        // Writing "inner" below the temporary path turns that path into a folder with content, and
        // writeFile creates it on the way.
        QVERIFY(writeFile(expectedPath + QStringLiteral("/inner"), "x"));
    } else {
        expectedPath = staged();
        QVERIFY(writeFile(expectedPath + QStringLiteral("/inner"), "x"));
    }

    const Outcome outcome = transfer(m_server.httpUrl(QStringLiteral("/f.bin")), staged(), {}, body.size(), fastTimings());
    QVERIFY(!outcome.ok);
    QVERIFY(outcome.storageFailure);
    QVERIFY(!outcome.retryable);
    QCOMPARE(outcome.error, expectedPrefix + expectedPath);
    // The count starts at zero in init, so it shows whether this row went to the network at all.
    QCOMPARE(m_server.requestCount(QStringLiteral("/f.bin")), requested ? 1 : 0);
    // In the "temporary" row the obstacle itself lies at that path and stays there, so its absence
    // can be asked only of the others.
    if (obstacle != QLatin1String("temporary"))
        QVERIFY(!QFileInfo::exists(staged() + QStringLiteral(".downloading")));
}

// Makes the system refuse further bytes in the middle of the body. The failure has to be reported
// as a storage problem with the system's own reason, and the partly written file has to go.
void StagingTransferTest::writeFailureIsStorageFailure()
{
    LOOM_RUN_WITH_FILE_SIZE_LIMIT(128);

    // In the child: at most 128 blocks (64 KiB with 512-byte blocks) may be written to a file.
    const QByteArray body = patternBody(2 * 1024 * 1024);
    m_server.setResponse(QStringLiteral("/big.bin"), TestResponse::ok(body));
    const Outcome outcome = transfer(m_server.httpUrl(QStringLiteral("/big.bin")), staged(), {}, body.size(),
                                     fastTimings());
    QVERIFY(!outcome.ok);
    QVERIFY(outcome.storageFailure);
    QVERIFY(!outcome.retryable);
    // The system's reason, not "Unknown error" (a short write sets none).
    QCOMPARE(outcome.error, QStringLiteral("写入暂存文件失败：") + QString::fromLocal8Bit(std::strerror(EFBIG)));
    QVERIFY(!QFileInfo::exists(staged() + QStringLiteral(".downloading")));
    QVERIFY(!QFileInfo::exists(staged()));
}

// The digest has to cover bytes that reach the file by two routes: written as they arrive, and
// written in one go after a hold. Skipping either, or hashing in another order than writing, would
// change it.
void StagingTransferTest::digestIsTakenWhileWriting()
{
    // Held half-way, so part of the body is written at the release of the hold.
    const QByteArray body = patternBody(300000, 3);
    TestResponse response = TestResponse::ok(body);
    // 300000 bytes at 400000 per second last 750 ms. The hold runs from about 200 to 500 ms, so
    // data arrives before, during and after it.
    response.dripBytesPerSecond = 400000;
    m_server.setResponse(QStringLiteral("/hashed.bin"), response);
    std::atomic<int> paused{0};
    StagingTransferFlags flags;
    flags.pausedFlag = &paused;
    std::thread controller([&]() {
        QThread::msleep(200);
        paused = 1;
        // Longer than the default poll interval of 200 ms, which this transfer uses, so the hold
        // cannot pass between two polls unnoticed.
        QThread::msleep(300);
        paused = 0;
    });
    const Outcome outcome = transfer(m_server.httpUrl(QStringLiteral("/hashed.bin")), staged(), flags, body.size());
    controller.join();
    QVERIFY2(outcome.ok, qPrintable(outcome.error));
    QCOMPARE(outcome.written.sha256, sha256(body));
    QVERIFY(outcome.written.identity.valid);
    // Compared with the file at its final path, so the recorded identity must still hold after the
    // rename.
    QVERIFY(outcome.written.identity == fileIdentity(staged()));
    QCOMPARE(outcome.written.identity.size, qint64(body.size()));
    // And the first bytes, which tell a program from data without another read.
    QVERIFY(outcome.written.headKnown);
    QCOMPARE(outcome.written.head, body.left(WrittenFileDigest::kHeadBytes));
}

void StagingTransferTest::writtenDigestStandsInOnlyForTheSameFile_data()
{
    QTest::addColumn<QString>("change"); // what happens to the staged file after the write
    QTest::addColumn<bool>("digestUsed");
    QTest::newRow("untouched") << "" << true;
    QTest::newRow("rewritten with the same size") << "rewrite" << false;
    QTest::newRow("replaced by another file") << "replace" << false;
    QTest::newRow("modification time changed") << "touch" << false;
}

// Passes the check a wrong digest on purpose, which turns its choice into a visible result:
// failure means that it believed the recorded digest, success means that it read the file again.
// The content stays correct in all rows; only the file's identity changes.
void StagingTransferTest::writtenDigestStandsInOnlyForTheSameFile()
{
    QFETCH(QString, change);
    QFETCH(bool, digestUsed);
    const QByteArray body = patternBody(5000, 9);
    QVERIFY(writeFile(staged(), body));
    WrittenFileDigest written;
    written.identity = fileIdentity(staged());
    // A digest the bytes do not have: used, it fails the check; re-read, the bytes pass.
    written.sha256 = sha256("not the body");
    QThread::msleep(20); // a later write gets a later modification time
    if (change == QLatin1String("rewrite")) {
        QVERIFY(writeFile(staged(), body));
    } else if (change == QLatin1String("replace")) {
        QVERIFY(writeFile(staged() + QStringLiteral(".new"), body));
        // The new file is written under another name and moved in, so path, size and content match
        // while the file behind them is another one.
        QVERIFY(QFile::remove(staged()) && QFile::rename(staged() + QStringLiteral(".new"), staged()));
    } else if (change == QLatin1String("touch")) {
        QFile file(staged());
        // ReadWrite keeps the content, whereas opening with WriteOnly alone would empty the file
        // and change its size too.
        QVERIFY(file.open(QIODevice::ReadWrite));
        // The time moves one hour back. A check for "newer than recorded" would miss this, so any
        // difference in time has to count.
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    }
    ManifestFileEntry entry;
    entry.path = QStringLiteral("sub/file.bin");
    entry.size = body.size();
    entry.sha256 = sha256(body);
    QString error;
    bool retryable = false;
    const bool ok = ::verifyStagedFile(staged(), entry, nullptr, &error, &retryable, &written);
    // The result is the reverse of digestUsed, because the recorded digest is the wrong one.
    QCOMPARE(ok, !digestUsed);
    if (digestUsed)
        QCOMPARE(error, QStringLiteral("文件 SHA-256 校验失败：sub/file.bin"));
}

// Covers the order of the checks: a difference in size is reported with both numbers before any
// digest matters, and the digest decides only between files of equal size.
void StagingTransferTest::verifyStagedFile_data()
{
    QTest::addColumn<QByteArray>("content"); // what is on disk; "<dir>" for a directory, "<none>" for nothing
    QTest::addColumn<QByteArray>("expected"); // what the manifest describes
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("cancelled");

    const QByteArray good = patternBody(3000, 9);
    QByteArray flipped = good;
    // Changes one bit in the middle, so the length stays at 3000 and only the digest can show the
    // difference.
    flipped[1500] = char(flipped[1500] ^ 1);
    QTest::newRow("match") << good << good << true << QString() << false;
    QTest::newRow("empty file matches") << QByteArray("") << QByteArray("") << true << QString() << false;
    QTest::newRow("short body") << good.left(2999) << good << false
                                << QStringLiteral("文件大小校验失败：pool/a.bin，期望 3000 字节，实际 2999 字节") << false;
    QTest::newRow("long body") << good + "x" << good << false
                               << QStringLiteral("文件大小校验失败：pool/a.bin，期望 3000 字节，实际 3001 字节") << false;
    QTest::newRow("missing") << QByteArray("<none>") << good << false
                             << QStringLiteral("文件大小校验失败：pool/a.bin，期望 3000 字节，实际 -1 字节") << false;
    // A directory is reported like a missing file, with size -1, and not with whatever size the
    // system gives for it.
    QTest::newRow("directory") << QByteArray("<dir>") << good << false
                               << QStringLiteral("文件大小校验失败：pool/a.bin，期望 3000 字节，实际 -1 字节") << false;
    QTest::newRow("same size, other digest") << flipped << good << false
                                             << QStringLiteral("文件 SHA-256 校验失败：pool/a.bin") << false;
    // Hashing errors are returned as they are and are not retryable.
    QTest::newRow("cancelled while hashing") << good << good << false << QStringLiteral("更新已取消。") << true;
}

// Puts the row's content on disk and checks it against an entry built from the expected bytes. A
// bad file is retryable, since another download may cure it, while a cancelled check is not.
void StagingTransferTest::verifyStagedFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, expected);
    QFETCH(bool, ok);
    QFETCH(QString, error);
    QFETCH(bool, cancelled);

    const QString path = staged(QStringLiteral("a.bin"));
    if (content == "<dir>")
        QVERIFY(QDir().mkpath(path));
    else if (content != "<none>")
        QVERIFY(writeFile(path, content));

    ManifestFileEntry entry;
    entry.path = QStringLiteral("pool/a.bin");
    entry.size = expected.size();
    entry.sha256 = sha256(expected);
    // Set before the call. Size and digest would both match in the cancelled row, so only the flag
    // can make it fail.
    const std::atomic<int> cancel{cancelled ? 1 : 0};
    QString errorText;
    // This start value is the opposite of the expected one in every row but the cancelled one, so
    // an output left untouched would be noticed there.
    bool retryable = ok; // must be set by the call
    QCOMPARE(::verifyStagedFile(path, entry, &cancel, &errorText, &retryable), ok);
    QCOMPARE(errorText, error);
    QCOMPARE(retryable, !ok && !cancelled);
    // The retryable output may be left out.
    QCOMPARE(::verifyStagedFile(path, entry, &cancel, nullptr), ok);
}

// Must name the class above. The generated moc file is included after it because a class with
// Q_OBJECT that is defined in a .cpp file needs its meta-object code in the same file.
LOOM_TEST_MAIN(StagingTransferTest)
#include "tst_stagingtransfer.moc"
