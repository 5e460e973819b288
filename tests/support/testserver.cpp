#include "tests/support/testserver.h"

#include <QThread>

// Server implementation follows; for now only the interface compiles.
class TestServerWorker
{
};

TestResponse TestResponse::ok(const QByteArray &body, const QByteArray &contentType)
{
    TestResponse r;
    r.body = body;
    r.headers.append({QByteArrayLiteral("Content-Type"), contentType});
    return r;
}

TestResponse TestResponse::file(const QString &path, const QByteArray &contentType)
{
    TestResponse r;
    r.bodyFile = path;
    r.headers.append({QByteArrayLiteral("Content-Type"), contentType});
    return r;
}

TestResponse TestResponse::error(int status, const QByteArray &body)
{
    TestResponse r;
    r.status = status;
    r.body = body;
    return r;
}

TestResponse TestResponse::redirect(const QUrl &location, int status)
{
    TestResponse r;
    r.status = status;
    r.headers.append({QByteArrayLiteral("Location"), location.toEncoded()});
    return r;
}

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

TestServer::TestServer() = default;
TestServer::~TestServer() { stop(); }
bool TestServer::start(QString *errorText) { return start(Options(), errorText); }
bool TestServer::start(const Options &, QString *errorText)
{
    if (errorText)
        *errorText = QStringLiteral("test server not available yet");
    return false;
}
void TestServer::stop() {}
quint16 TestServer::httpPort() const { return 0; }
quint16 TestServer::httpsPort() const { return 0; }
QUrl TestServer::httpUrl(const QString &path) const { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(httpPort()).arg(path)); }
QUrl TestServer::httpsUrl(const QString &path) const { return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(httpsPort()).arg(path)); }
void TestServer::setResponse(const QString &, const TestResponse &) {}
void TestServer::setResponses(const QString &, const QList<TestResponse> &) {}
void TestServer::removeResponse(const QString &) {}
void TestServer::setDefaultResponse(const TestResponse &) {}
void TestServer::serveDirectory(const QString &, const QString &) {}
void TestServer::setFaults(const TestFaults &) {}
void TestServer::clearFaults() {}
QList<RecordedRequest> TestServer::requests() const { return {}; }
QList<RecordedRequest> TestServer::requests(const QString &) const { return {}; }
int TestServer::requestCount(const QString &) const { return 0; }
QList<RecordedConnection> TestServer::connections() const { return {}; }
void TestServer::clearRecords() {}
bool TestServer::waitForRequests(const QString &, int, int) const { return false; }
QSslCertificate TestServer::certificate() const { return QSslCertificate(); }
void TestServer::trustCertificate() const {}
