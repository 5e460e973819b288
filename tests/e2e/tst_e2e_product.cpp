#include "tests/e2e/buildcontentserver.h"
#include "tests/e2e/democontent.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"
#include "tests/support/testtools.h"
#include "tests/support/xvfbdisplay.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

// The demo's whole road through the real programs: the downloader installs
// the sample product's first release through its full window and starts it;
// the product's own update path then brings the second release through the
// compact window, whose finish button starts the product again.

namespace {

using Tree = QMap<QString, QByteArray>; // relative path -> content

const int kRunTimeoutMs = 120000;

// The downloader's .update and the user's settings (written by the product
// itself) are not part of a release.
const QStringList kNotReleased = {QStringLiteral(".update/"), QStringLiteral("settings/")};

QString registryValue(const QString &name)
{
    const ToolRun run = runTool(QStringLiteral("loom-reg"),
                                {QStringLiteral("query"),
                                 QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Tandrel\\TandrelLoom\\Updater"),
                                 QStringLiteral("/v"), name},
                                20000);
    for (const QString &line : run.lines) {
        const QStringList fields = line.simplified().split(QLatin1Char(' '));
        if (fields.size() == 3 && fields.first() == name)
            return fields.last();
    }
    return QString();
}

} // namespace

class EndToEndProductTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void installThenUpdateFromTheProduct();

private:
    bool publish(int release) { return publishDemoContent(m_www, m_releases, release, kRunTimeoutMs); }
    QString record() const { return QString::fromUtf8(readFile(m_record)); }
    bool productStarted(int release) const
    {
        return record().contains(
            QRegularExpression(QStringLiteral("^started pid=\\d+ version=\\S+ release=%1 ").arg(release),
                               QRegularExpression::MultilineOption));
    }
    // Every product this test started that still runs gets the close request.
    void closeProducts()
    {
        const QRegularExpression started(QStringLiteral("^started pid=(\\d+) "), QRegularExpression::MultilineOption);
        for (auto it = started.globalMatch(record()); it.hasNext();) {
            const QString pid = it.next().captured(1);
            const QByteArray commandLine = readFile(QStringLiteral("/proc/%1/cmdline").arg(pid));
            if (commandLine.startsWith(QFile::encodeName(m_install + QStringLiteral("/Tandrel Loom.exe"))))
                ::kill(pid.toInt(), SIGTERM);
        }
    }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment result = QProcessEnvironment::systemEnvironment();
        result.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        result.insert(QStringLiteral("LOOM_SAMPLE_PRODUCT_RECORD"), m_record);
        return result;
    }
    void verifyInstalled(int release, const QString &version)
    {
        const Tree expected = readTree(m_releases + QStringLiteral("/release-%1").arg(release), kNotReleased);
        QVERIFY(expected.contains(QStringLiteral("Tandrel Loom.exe")));
        const Tree installed = readTree(m_install, kNotReleased);
        QCOMPARE(installed.keys(), expected.keys());
        QVERIFY2(installed == expected, "an installed file differs from the release");
        QVERIFY(QFileInfo(m_install + QStringLiteral("/Tandrel Loom.exe")).isExecutable());
        QCOMPARE(registryValue(QStringLiteral("UpdateState")), QStringLiteral("Complete"));
        QCOMPARE(registryValue(QStringLiteral("InstalledVersion")), version);
        QCOMPARE(registryValue(QStringLiteral("ReleaseId")), QStringLiteral("0x%1").arg(release));
        for (const auto location : {QStandardPaths::DesktopLocation, QStandardPaths::ApplicationsLocation}) {
            const QString entry = QStandardPaths::writableLocation(location) + QStringLiteral("/Tandrel Loom.desktop");
            QVERIFY2(readFile(entry).contains("Tandrel Loom.exe"), qPrintable(entry));
        }
        QCOMPARE(QDir(QDir::homePath() + QStringLiteral("/Downloads"))
                     .entryList({QStringLiteral("app_*.log")}, QDir::Files),
                 QStringList());
    }

    QTemporaryDir m_work;
    BuildContentServer m_server;
    QString m_www;
    QString m_releases;
    QString m_install;
    QString m_record;
};

void EndToEndProductTest::initTestCase()
{
    QVERIFY(m_work.isValid());
    m_www = m_work.filePath(QStringLiteral("www"));
    m_releases = m_work.filePath(QStringLiteral("releases"));
    QVERIFY(publish(1));
    QString error;
    QVERIFY2(m_server.start(m_www, &error), qPrintable(error));
}

void EndToEndProductTest::cleanup()
{
    closeProducts();
    // The product leaves the downloader's temporary copy behind, as a real one would.
    const QRegularExpression copy(QStringLiteral("^update started copy=(.*/tandrel-loom-update-[^/]+)/"),
                                  QRegularExpression::MultilineOption);
    for (auto it = copy.globalMatch(record()); it.hasNext();)
        QDir(it.next().captured(1)).removeRecursively();
}

void EndToEndProductTest::installThenUpdateFromTheProduct()
{
    const QString base = m_work.filePath(QStringLiteral("home programs"));
    m_install = base + QStringLiteral("/TandrelLoom");
    m_record = m_work.filePath(QStringLiteral("product-record.txt"));

    // First install, as the README's demo does it: a copy of the downloader
    // outside the installation, full window.
    const QString copy = m_work.filePath(QStringLiteral("copy/TandrelLoomDownloader"));
    QVERIFY(QDir().mkpath(QFileInfo(copy).path()));
    QVERIFY(QFile::copy(toolPath(QStringLiteral("TandrelLoomDownloader")), copy));
    QProcess downloader;
    downloader.setProcessEnvironment(environment());
    downloader.setProcessChannelMode(QProcess::ForwardedChannels);
    downloader.start(copy, {QStringLiteral("TandrelLoom"), base, QStringLiteral("en")});
    QVERIFY2(downloader.waitForFinished(kRunTimeoutMs), "the full window did not end after the install");
    QCOMPARE(downloader.exitStatus(), QProcess::NormalExit);
    QCOMPARE(downloader.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(productStarted(1), 20000);
    verifyInstalled(1, QStringLiteral("1.0.0"));
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_install + QStringLiteral("/settings/user.ini")),
                              QByteArray("[General]\nlaunches=1\n"), 20000);
    closeProducts();
    QTRY_VERIFY_WITH_TIMEOUT(record().contains(QLatin1String("\nclosed\n")), 20000);

    // The second release comes through the product's own update path.
    QVERIFY(publish(2));
    XvfbDisplay display;
    QString error;
    QVERIFY2(display.start(&error), qPrintable(error));
    QProcessEnvironment windowed = environment();
    display.applyTo(&windowed);
    QProcess product;
    product.setProcessEnvironment(windowed);
    product.setProcessChannelMode(QProcess::ForwardedChannels);
    product.start(m_install + QStringLiteral("/Tandrel Loom.exe"),
                  {QStringLiteral("--update-compact"), QStringLiteral("--language"), QStringLiteral("en")});
    QVERIFY(product.waitForFinished(20000));
    QCOMPARE(product.exitCode(), 0);
    QVERIFY2(record().contains(QLatin1String("update started copy=")), qPrintable(record()));

    // The compact window ends with its finish button, which starts the product.
    const QString window = display.findWindow(QStringLiteral("^Tandrel Loom Software Update$"), kRunTimeoutMs);
    QVERIFY2(!window.isEmpty(), "the compact window did not appear");
    QElapsedTimer timer;
    timer.start();
    while (!productStarted(2) && timer.elapsed() < kRunTimeoutMs) {
        // Clicks before the button shows land on the plain card and do nothing.
        display.xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window, QStringLiteral("376"),
                         QStringLiteral("197"), QStringLiteral("click"), QStringLiteral("1")});
        QTest::qWait(300);
    }
    QVERIFY2(productStarted(2), qPrintable(record()));
    verifyInstalled(2, QStringLiteral("1.1.0"));
    if (QTest::currentTestFailed())
        return;
    // The user's settings file is not the release's and stays.
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_install + QStringLiteral("/settings/user.ini")),
                              QByteArray("[General]\nlaunches=2\n"), 20000);
    // Closed while its display still runs.
    closeProducts();
    QTRY_COMPARE_WITH_TIMEOUT(record().count(QLatin1String("\nclosed\n")), 2, 20000);
}

LOOM_TEST_MAIN(EndToEndProductTest)
#include "tst_e2e_product.moc"
