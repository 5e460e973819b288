#include "platform/processes.h"
#include "tests/support/nginxserver.h"
#include "tests/support/testmain.h"
#include "tests/support/testtools.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QtTest>

// The test web server ends with the test that started it, also when that
// test is killed and runs no clean-up of its own.
class NginxServerTest : public QObject
{
    Q_OBJECT

private slots:
    void endsWithItsKilledOwner();
};

void NginxServerTest::endsWithItsKilledOwner()
{
    if (NginxServer::executable().isEmpty())
        QSKIP("nginx is not installed");
    QProcess owner;
    owner.start(toolPath(QStringLiteral("loom-test-nginx-owner")), QStringList());
    QVERIFY2(owner.waitForStarted(10000), qPrintable(owner.errorString()));
    QByteArray line;
    while (!line.contains('\n') && owner.state() == QProcess::Running && owner.waitForReadyRead(30000))
        line += owner.readAllStandardOutput();
    const QRegularExpressionMatch started =
        QRegularExpression(QStringLiteral("^nginx pid=(\\d+) port=(\\d+)\n")).match(QString::fromLatin1(line));
    QVERIFY2(started.hasMatch(), line.constData());
    const qint64 pid = started.captured(1).toLongLong();
    const quint16 port = quint16(started.captured(2).toUInt());

    ProcessHandle nginx;
    QVERIFY(nginx.open(pid));
    QVERIFY(nginx.isRunning());
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(probe.waitForConnected(5000));
    probe.abort();

    // No destructor, no clean-up: the way a ctest timeout ends a test.
    owner.kill();
    QVERIFY(owner.waitForFinished(10000));
    const bool ended = nginx.waitForExit(10000);
    if (!ended) {
        (void)nginx.terminate();
        nginx.waitForExit(5000);
    }
    QVERIFY2(ended, "the nginx of a killed test kept running");
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!late.waitForConnected(2000));
}

LOOM_TEST_MAIN(NginxServerTest)
#include "tst_nginxserver.moc"
