#include "app/productprofile.h"
#include "tests/e2e/democontent.h"
#include "tests/support/nginxserver.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"
#include "tests/support/testtools.h"
#include "tests/support/xvfbdisplay.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <csignal>

// The install wizard through the real downloader under Xvfb: one device
// plugged in (a fake sysfs tree), one picked by hand, the core software
// installed through the manifest sync, one pack per device extracted into
// the resource cache, and "Open Program" starting the product.

namespace {

using Tree = QMap<QString, QByteArray>;
const int kRunTimeoutMs = 60000;

// Where the wizard's buttons and cards sit in its fixed 1136 x 780 window.
const QPoint kStartButton(757, 697);
const QPoint kLoomM3Card(791, 432); // second row: the plugged-in card fills the first
const QPoint kNextButton(1037, 732); // also Cancel and then "Open Program" on the download page

// The downloader's .update and the product's own settings are not part of a release.
const QStringList kNotReleased = {QStringLiteral(".update/"), QStringLiteral("settings/")};

} // namespace

class EndToEndWizardTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void installThroughTheWizard();

private:
    QString record() const { return QString::fromUtf8(readFile(m_record)); }
    bool productStarted() const
    {
        return record().contains(QRegularExpression(QStringLiteral("^started pid=\\d+ "),
                                                    QRegularExpression::MultilineOption));
    }
    // The window is laid out in device-independent pixels; the X server's
    // resolution may scale it.
    void measureScale(const XvfbDisplay &display, const QString &window)
    {
        const ToolRun run = display.xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window});
        for (const QString &line : run.lines) {
            if (line.startsWith(QLatin1String("WIDTH=")))
                m_scale = line.mid(6).trimmed().toDouble() / 1136.0;
        }
    }
    bool click(const XvfbDisplay &display, const QString &window, const QPoint &at)
    {
        const ToolRun run = display.xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window,
                                             QString::number(qRound(at.x() * m_scale)),
                                             QString::number(qRound(at.y() * m_scale)),
                                             QStringLiteral("click"), QStringLiteral("1")});
        QTest::qWait(400);
        return run.exitCode == 0;
    }
    bool packsExtracted() const
    {
        return QFileInfo::exists(m_cache + QStringLiteral("/Loom_K87/profile.json"))
               && QFileInfo::exists(m_cache + QStringLiteral("/Loom_M3/profile.json"));
    }

    QTemporaryDir m_work;
    NginxServer m_nginx;
    QString m_www;
    QString m_releases;
    QString m_install;
    QString m_record;
    QString m_cache;
    double m_scale = 1.0;
};

void EndToEndWizardTest::initTestCase()
{
    QVERIFY(m_work.isValid());
    m_www = m_work.filePath(QStringLiteral("www"));
    m_releases = m_work.filePath(QStringLiteral("releases"));
    QString error;
    QVERIFY2(serveDemoContent(&m_nginx, m_www, m_releases, kRunTimeoutMs, &error), qPrintable(error));
}

void EndToEndWizardTest::cleanup()
{
    const QRegularExpression started(QStringLiteral("^started pid=(\\d+) "), QRegularExpression::MultilineOption);
    for (auto it = started.globalMatch(record()); it.hasNext();) {
        const QString pid = it.next().captured(1);
        if (readFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).startsWith(QFile::encodeName(m_install)))
            ::kill(pid.toInt(), SIGTERM);
    }
}

void EndToEndWizardTest::installThroughTheWizard()
{
    const QString base = m_work.filePath(QStringLiteral("home programs"));
    m_install = base + QStringLiteral("/TandrelLoom");
    m_record = m_work.filePath(QStringLiteral("product-record.txt"));
    const QString appData = m_work.filePath(QStringLiteral("appdata"));
    m_cache = appData + QStringLiteral("/Norwick/TandrelDownLoader/zirIviri");

    // A Loom K87 plugged in.
    const QString sysfs = m_work.filePath(QStringLiteral("sysfs"));
    QVERIFY(writeFakeUsbDevice(sysfs, QStringLiteral("1-1"), "3f1a", "0102"));
    {
        // The folder the user chose last time, and the language.
        QSettings settings(QStringLiteral("Tandrel"), ProductProfile::downloaderApplicationName());
        settings.setValue(QStringLiteral("Install/TargetPath"), base);
        settings.setValue(QStringLiteral("Language/Selected"), QStringLiteral("en"));
        settings.sync();
    }

    XvfbDisplay display;
    QString error;
    QVERIFY2(display.start(&error), qPrintable(error));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    display.applyTo(&environment);
    environment.insert(QStringLiteral("LOOM_SAMPLE_PRODUCT_RECORD"), m_record);
    environment.insert(QStringLiteral("LOOM_TEST_USB_SYSFS_ROOT"), sysfs);
    environment.insert(QStringLiteral("APPDATA"), appData);
    // Under AddressSanitizer: what the X platform plugin keeps until exit is
    // suppressed by library name, which only the full unwinder finds for its
    // frames; this one process can afford it.
    if (environment.contains(QStringLiteral("ASAN_OPTIONS")))
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":fast_unwind_on_malloc=0"));
    // The downloader a user receives is one file: a lone copy, with no
    // companion program beside it, must install the packs too.
    const QString lone = m_work.filePath(QStringLiteral("received/TandrelLoomDownloader"));
    QVERIFY(QDir().mkpath(QFileInfo(lone).path()));
    QVERIFY(QFile::copy(toolPath(QStringLiteral("TandrelLoomDownloader")), lone));
    QVERIFY(QFile::setPermissions(lone, QFile::permissions(lone) | QFileDevice::ExeOwner));
    QCOMPARE(QDir(QFileInfo(lone).path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("TandrelLoomDownloader")});
    QProcess downloader;
    downloader.setProcessEnvironment(environment);
    downloader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    downloader.setStandardOutputFile(QProcess::nullDevice());
    downloader.start(lone, QStringList());
    QVERIFY(downloader.waitForStarted(10000));
    const QString window = display.findWindow(QStringLiteral("^Tandrel Loom$"), 30000, &downloader);
    QVERIFY2(!window.isEmpty(), "the wizard did not appear");
    QTest::qWait(500);
    measureScale(display, window);
    QVERIFY2(m_scale > 0.5 && m_scale < 4, qPrintable(QString::number(m_scale)));

    QVERIFY(click(display, window, kStartButton));
    QVERIFY(click(display, window, kLoomM3Card));
    QVERIFY(click(display, window, kNextButton));
    // Next is enabled once the pack configuration has been read and matched.
    QTRY_VERIFY2_WITH_TIMEOUT(downloadFolderRunLogs().contains(QStringLiteral("[安装内容] 安装内容已确定 packs= 2 ")),
                              qPrintable(downloadFolderRunLogs().right(2000)), kRunTimeoutMs);
    QVERIFY(click(display, window, kNextButton));

    QTRY_VERIFY_WITH_TIMEOUT(packsExtracted(), kRunTimeoutMs);
    const Tree expected = readTree(m_releases + QStringLiteral("/release-1"), kNotReleased);
    QTRY_VERIFY_WITH_TIMEOUT(readTree(m_install, kNotReleased) == expected, kRunTimeoutMs);
    QCOMPARE(readFile(m_cache + QStringLiteral("/Loom_M3/lighting/default.json")),
             readFile(m_releases + QStringLiteral("/packs/Loom_M3/Loom_M3/lighting/default.json")));
    // Nothing of the transfers stays in the cache.
    const QStringList leftovers = QDir(m_cache).entryList({QStringLiteral("*.downloading")}, QDir::Files);
    QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(QLatin1Char(' '))));

    // "Open Program" takes Cancel's place once the whole job is done, the
    // product registered too; until then the button there still cancels.
    QTRY_VERIFY2_WITH_TIMEOUT(downloadFolderRunLogs().contains(QStringLiteral("[安装内容] 安装任务完成 program= found")),
                              qPrintable(downloadFolderRunLogs().right(2000)), kRunTimeoutMs);
    QVERIFY(click(display, window, kNextButton));
    QTRY_VERIFY_WITH_TIMEOUT(productStarted(), 20000);
    // It may have ended already while the checks above waited.
    QVERIFY(downloader.state() == QProcess::NotRunning || downloader.waitForFinished(20000));
    QCOMPARE(downloader.exitStatus(), QProcess::NormalExit);
    QCOMPARE(downloader.exitCode(), 0);
}

LOOM_TEST_MAIN(EndToEndWizardTest)
#include "tst_e2e_wizard.moc"
