#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <memory>

// A scripted HTTP/1.1 server on 127.0.0.1 for network tests: one plain port
// and one TLS port, both served from the same response table. It runs on its
// own thread with its own event loop, so blocking fetches on the test thread
// (or on any worker thread) reach it, and it serves many clients at once.
//
// Every response ends with "Connection: close" (no keep-alive). Paths are
// matched exactly on the percent-decoded path of the request target, query
// excluded; an unmatched path gets the default response (404 unless set).
// All methods are thread-safe and may be called while the server runs; a
// change applies to requests that arrive afterwards.
//
// The TLS port uses a self-signed certificate made for this server instance
// at start (valid for 127.0.0.1 and localhost). It is untrusted by default;
// trustCertificate() adds it to the process-wide default SSL configuration for
// tests that need a successful handshake.

using TestHeaders = QList<QPair<QByteArray, QByteArray>>;

// One scripted answer. Defaults: 200, empty body, answered at once.
struct TestResponse
{
    int status = 200;
    TestHeaders headers;        // extra headers; Content-Length is added unless given here
    QByteArray body;            // body from memory ...
    QString bodyFile;           // ... or, when set, streamed from this file in chunks

    // A Range "bytes=a-b" / "bytes=a-" / "bytes=-n" on a 200 answer gives 206 with
    // Content-Range; an unsatisfiable range gives 416 with "Content-Range: bytes */size".
    bool honourRange = true;

    int headerDelayMs = 0;      // wait before anything is sent
    qint64 stallAfterBytes = -1; // pause once after this many body bytes ...
    int stallMs = 0;            // ... for this long (-1: never continue, hold the connection)
    int dripBytesPerSecond = 0; // > 0: send the body at about this rate
    qint64 dropAfterBytes = -1; // close the connection after this many body bytes (0: before the headers)
    bool holdOpen = false;      // read the request, never answer, keep the connection open
    bool corruptBody = false;   // the first body byte sent is changed (the length stays right)

    static TestResponse ok(const QByteArray &body, const QByteArray &contentType = "application/octet-stream");
    static TestResponse file(const QString &path, const QByteArray &contentType = "application/octet-stream");
    static TestResponse error(int status, const QByteArray &body = QByteArray());
    static TestResponse redirect(const QUrl &location, int status = 302);
};

// A request as the server received it.
struct RecordedRequest
{
    QByteArray method;
    QByteArray target;          // raw request target as sent (percent-encoding and query kept)
    QString path;               // percent-decoded path without query (the matching key)
    TestHeaders headers;        // in the order received, names as sent
    bool tls = false;           // arrived on the TLS port
    qint64 receivedAtMs = 0;    // QDateTime::currentMSecsSinceEpoch() when the header was complete
    char fault = 0;             // the seeded fault it got: 'D' drop, 'S' stall, 'E' error, 'C' corrupt; 0 none

    QByteArray header(const QByteArray &name) const; // case-insensitive; empty when absent
};

// A connection the server accepted (TLS handshakes that fail leave no request).
struct RecordedConnection
{
    bool tls = false;
    qint64 acceptedAtMs = 0;    // QDateTime::currentMSecsSinceEpoch()
};

// Random faults from a seeded generator. The fault of a request depends only
// on the fault seed, its path and how many times that path was requested before,
// so a run with many parallel clients is reproducible whatever the order of
// arrival. Percentages are per request, checked in the order drop, stall, error,
// corrupt.
struct TestFaults
{
    quint32 seed = 1;
    int dropPercent = 0;        // connection closed after about half of the body (or before headers when empty)
    int stallPercent = 0;       // pause of stallMs in the middle of the body
    int errorPercent = 0;       // 500 instead of the scripted answer
    int corruptPercent = 0;     // the scripted answer with one wrong byte
    int stallMs = 500;
    // When false, requests carrying a Range header are left alone (size probes stay clean).
    bool faultRangeRequests = true;
};

class TestServerWorker;
class QThread;

class TestServer
{
public:
    struct Options
    {
        bool expiredCertificate = false; // certificate valid until yesterday (two errors: self-signed, expired)
    };

    TestServer();
    ~TestServer(); // stops the server

    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    // Binds both ports on 127.0.0.1 (free ports chosen by the system) and starts the thread.
    bool start(QString *errorText = nullptr);
    bool start(const Options &options, QString *errorText = nullptr);
    // Closes every connection, held ones included; idempotent. The old ports
    // then refuse connections; start() again binds new ones.
    void stop();

    quint16 httpPort() const;
    quint16 httpsPort() const;
    // "http://127.0.0.1:<port>" + path; path should start with '/' and is used as given (raw).
    QUrl httpUrl(const QString &path) const;
    QUrl httpsUrl(const QString &path) const;

    // Responses by decoded path. setResponses: the n-th request of the path gets
    // the n-th entry, the last one repeats.
    void setResponse(const QString &path, const TestResponse &response);
    void setResponses(const QString &path, const QList<TestResponse> &responses);
    void removeResponse(const QString &path);
    void setDefaultResponse(const TestResponse &response);
    // Serves files below dir for paths under prefix ("/pool/" + relative path);
    // explicit responses take precedence. Missing files give 404.
    void serveDirectory(const QString &prefix, const QString &dir);

    void setFaults(const TestFaults &faults);
    void clearFaults();

    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> requests(const QString &path) const;
    int requestCount(const QString &path) const;
    QList<RecordedConnection> connections() const;
    void clearRecords();
    // Waits (without an event loop on the caller's thread) until path has been
    // requested at least count times; false on time-out.
    bool waitForRequests(const QString &path, int count, int timeoutMs) const;

    QSslCertificate certificate() const;
    // Adds this server's certificate to QSslConfiguration::defaultConfiguration()
    // of the current process, so later handshakes with it succeed.
    void trustCertificate() const;

private:
    std::unique_ptr<QThread> m_thread;
    TestServerWorker *m_worker = nullptr; // lives on m_thread
};
