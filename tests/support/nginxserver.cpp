/*
 * Runs a private nginx on the loopback address that serves one folder, with its configuration,
 * logs and temporary files under a prefix folder of its own. start() picks or checks a port,
 * writes the configuration, launches nginx and polls until a reply carries the token made for this
 * call. Only that reply counts as success, since an accepted connection could belong to another
 * program. A failed attempt goes through stop() before the next one, and the destructor calls
 * stop() too.
 */
#include "tests/support/nginxserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUuid>

namespace {

quint16 freeLoopbackPort()
{
    // The probe closes when the function returns, which frees the port for nginx but also leaves
    // it open to others. 0 means that no port could be had.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

bool answers(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
}

// The path at which our own nginx answers with its token: a probed port may
// be taken by another program before nginx binds it, and while nginx retries
// the bind that program would answer in its place.
const char kTokenPath[] = "/.loom-nginx-token";

bool servesToken(quint16 port, const QByteArray &token)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(200))
        return false;
    // An HTTP/1.0 request without keep-alive makes nginx close the connection after its reply,
    // which ends the loop below before its two seconds are up. nginx still answers with HTTP/1.1
    // in the status line, as the check expects.
    socket.write(QByteArray("GET ") + kTokenPath + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray reply;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 2000 && socket.state() == QAbstractSocket::ConnectedState) {
        socket.waitForReadyRead(100);
        reply += socket.readAll();
    }
    // The last bytes can arrive together with the disconnect that ends the loop.
    reply += socket.readAll();
    // The token must follow the blank line after the headers and end the reply, so a page that
    // merely contains it does not match.
    return reply.startsWith("HTTP/1.1 200") && reply.endsWith("\r\n\r\n" + token);
}

} // namespace

NginxServer::~NginxServer() { stop(); }

QString NginxServer::executable()
{
    const QString found = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    if (!found.isEmpty())
        return found;
    // The sbin folders are often missing from an ordinary user's PATH, so they are searched
    // separately; the result is empty if nginx is not there either.
    return QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
}

QString NginxServer::baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

bool NginxServer::start(const QString &rootDir, QString *errorText, quint16 port)
{
    const QString nginx = executable();
    if (nginx.isEmpty()) {
        *errorText = QStringLiteral("nginx is not installed");
        return false;
    }
    if (!m_prefix.isValid()) {
        *errorText = QStringLiteral("cannot create a folder for the nginx configuration");
        return false;
    }
    const QDir prefix(m_prefix.path());
    prefix.mkpath(QStringLiteral("logs"));
    prefix.mkpath(QStringLiteral("temp"));

    // Another process may take a probed port before nginx binds it; try a few.
    if (port != 0 && answers(port)) {
        *errorText = QStringLiteral("port %1 is already in use").arg(port);
        return false;
    }
    // The Id128 form is 32 hexadecimal digits without braces or dashes, so it fits into the quoted
    // string of the configuration as it is.
    const QByteArray token = QUuid::createUuid().toByteArray(QUuid::Id128);
    // A port named by the caller is tried once, since another would not be the one asked for; with
    // port 0 each of up to five attempts probes a new one.
    const int attempts = port == 0 ? 5 : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        m_port = port == 0 ? freeLoopbackPort() : port;
        QFile conf(prefix.filePath(QStringLiteral("nginx.conf")));
        if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *errorText = conf.errorString();
            return false;
        }
        const QString temp = prefix.filePath(QStringLiteral("temp"));
        // With daemon and master process off, nginx stays the very process that m_process started,
        // so stop() reaches it directly. The arg() calls must keep their order, as each fills the
        // lowest markers left: %1 and %2 first, then the port as %3, then %4 to %6.
        conf.write(QStringLiteral(
            "daemon off;\n"
            "master_process off;\n"
            "worker_processes 1;\n"
            "pid %1/nginx.pid;\n"
            "error_log %1/logs/error.log warn;\n"
            "events { worker_connections 1024; }\n"
            "http {\n"
            "  access_log off;\n"
            "  default_type application/octet-stream;\n"
            "  sendfile on;\n"
            "  client_body_temp_path %2/body;\n"
            "  proxy_temp_path %2/proxy;\n"
            "  fastcgi_temp_path %2/fastcgi;\n"
            "  uwsgi_temp_path %2/uwsgi;\n"
            "  scgi_temp_path %2/scgi;\n"
            "  server {\n"
            "    listen 127.0.0.1:%3;\n"
            "    root %4;\n"
            "    location / { try_files $uri =404; }\n"
            "    location = %5 { default_type text/plain; return 200 \"%6\"; }\n"
            "  }\n"
            "}\n")
                       .arg(prefix.path(), temp)
                       .arg(m_port)
                       .arg(QDir(rootDir).absolutePath(), QLatin1String(kTokenPath), QString::fromLatin1(token))
                       .toUtf8());
        conf.close();

        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(nginx, {QStringLiteral("-p"), prefix.path(), QStringLiteral("-c"), conf.fileName()});
        if (!m_process.waitForStarted(5000)) {
            *errorText = m_process.errorString();
            return false;
        }
        QElapsedTimer timer;
        timer.start();
        bool ours = false;
        // The token is asked for again every 20 ms for up to five seconds, because nginx needs a
        // moment to bind after its process has started.
        while (timer.elapsed() < 5000 && m_process.state() == QProcess::Running
               && !(ours = servesToken(m_port, token)))
            QThread::msleep(20);
        if (ours && m_process.state() == QProcess::Running)
            return true;
        // nginx goes on retrying a bind that failed: it must end before the next attempt.
        stop();
    }
    // nginx appends to its error log, so the text can hold the messages of several attempts.
    QFile log(prefix.filePath(QStringLiteral("logs/error.log")));
    log.open(QIODevice::ReadOnly);
    *errorText = QStringLiteral("nginx did not start: %1").arg(QString::fromUtf8(log.readAll()).trimmed());
    return false;
}

void NginxServer::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // On Unix this sends SIGTERM, on which nginx shuts down quickly; it is killed only if it has
    // not ended after five seconds.
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}
