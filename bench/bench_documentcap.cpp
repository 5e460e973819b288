// How much memory an endless document costs: a loopback server answers
// with a body that never ends, and the blocking fetch and the download
// manager's in-memory fetch must stop at their limit with a peak well under
// twice it. Prints the growth of the peak resident size against the limit.
//
//   build/bin/bench_documentcap [fetch|manager]   (both, each in its own process, by default)

#include "net/downloadmanager.h"
#include "net/networkfetch.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <sys/resource.h>

namespace {

constexpr qint64 kMiB = 1024 * 1024;

qint64 peakResidentBytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_maxrss) * 1024;
}

// Answers every request with headers and then bytes for ever.
class EndlessServer : public QTcpServer
{
protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            socket->readAll();
            if (socket->property("answered").toBool())
                return;
            socket->setProperty("answered", true);
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");
            const auto more = [socket] {
                static const QByteArray chunk(256 * 1024, ' ');
                while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 4 * kMiB)
                    socket->write(chunk);
            };
            connect(socket, &QTcpSocket::bytesWritten, socket, more);
            more();
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
};

// The goal: refused, with a peak well under twice the limit.
bool report(const char *what, qint64 limit, qint64 before, bool accepted, const QString &outcome)
{
    const qint64 growth = peakResidentBytes() - before;
    const double ratio = double(growth) / double(limit);
    std::printf("%-28s limit %4lld MiB  peak growth %6.1f MiB  ratio %.2f  (%s)\n", what, limit / kMiB,
                double(growth) / kMiB, ratio, outcome.left(80).toUtf8().constData());
    return !accepted && ratio < 2.0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString mode = app.arguments().value(1);
    if (mode.isEmpty()) {
        // Each fetch in a fresh process: the peak of one would hide the other's.
        int missed = 0;
        for (const QString &each : {QStringLiteral("fetch"), QStringLiteral("manager")})
            missed += QProcess::execute(app.applicationFilePath(), {each}) == 0 ? 0 : 1;
        return missed == 0 ? 0 : 2;
    }
    QThread serverThread;
    EndlessServer server;
    if (!server.listen(QHostAddress::LocalHost)) {
        std::fprintf(stderr, "cannot listen on loopback\n");
        return 1;
    }
    server.moveToThread(&serverThread);
    serverThread.start();
    const QUrl address(QStringLiteral("http://127.0.0.1:%1/endless.json").arg(server.serverPort()));
    bool met = false;

    if (mode == QLatin1String("fetch")) {
        const qint64 before = peakResidentBytes();
        NetworkFetchTimings timings;
        timings.requestTimeoutMs = 120000;
        QByteArray body;
        QString error;
        const bool ok = fetchUrl(address, nullptr, &body, &error, timings);
        met = report("fetchUrl (document)", timings.maxBodyBytes, before, ok, ok ? QStringLiteral("accepted!") : error);
    }
    if (mode == QLatin1String("manager")) {
        const qint64 before = peakResidentBytes();
        DownloadManager manager;
        DownloadManager::Timing timing;
        timing.requestTimeoutMs = 120000;
        manager.setTiming(timing);
        QEventLoop loop;
        QString outcome;
        bool accepted = false;
        QObject::connect(&manager, &DownloadManager::dataFailed, &loop, [&](const QString &, const QString &error) {
            outcome = error;
            loop.quit();
        });
        QObject::connect(&manager, &DownloadManager::dataReady, &loop, [&] {
            outcome = QStringLiteral("accepted!");
            accepted = true;
            loop.quit();
        });
        manager.fetchData(address.toString());
        loop.exec();
        met = report("DownloadManager::fetchData", timing.maxDataBytes, before, accepted, outcome);
    }
    QMetaObject::invokeMethod(&server, [&server] { server.close(); }, Qt::BlockingQueuedConnection);
    serverThread.quit();
    serverThread.wait();
    return met ? 0 : 2;
}
