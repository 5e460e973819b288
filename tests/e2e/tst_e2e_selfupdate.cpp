#include "tests/e2e/buildcontentserver.h"
#include "tests/e2e/functioninstall.h"
#include "tests/support/boundprocess.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"
#include "tests/support/testtools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <memory>

namespace {

const QString kApp = QStringLiteral("TandrelLoom");
const QString kExecutable = QStringLiteral("TandrelLoomDownloader");
const int kRunTimeoutMs = 120000;

} // namespace

// The downloader replacing itself through the real programs: an older build
// started from a temporary copy, a newer build published with loom-publish
// and served by nginx on the build's own content address.
//
// The old copy starts the new one detached, out of this test's reach unless
// the test adopts what its children leave behind; and a relaunched copy
// whose run failed keeps its window open for good. So the test adopts them,
// ends the old copy before it looks for the new one (a hand-over can come
// until then), and gives the programs a log file rather than its own output,
// which ctest waits on until every holder has gone. The old copy also ends
// with a killed test.
class EndToEndSelfUpdateTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase() { m_server.stop(); }
    void init();
    void cleanup();
    void tamperedDownloaderIsNeverStarted();
    void olderDownloaderReplacesItselfAndTheNewOneSyncs();

private:
    bool publish(const QString &downloaderFile)
    {
        const ToolRun result = runTool(
            QStringLiteral("loom-publish"),
            {QStringLiteral("--release"), m_release, QStringLiteral("--out"), m_server.manifestDir(), QStringLiteral("--pool-url"),
             m_server.poolUrl(), QStringLiteral("--app"), kApp, QStringLiteral("--release-id"), QStringLiteral("5"),
             QStringLiteral("--version"), QStringLiteral("5.0"), QStringLiteral("--downloader-file"), downloaderFile},
            kRunTimeoutMs);
        if (result.exitCode != 0)
            qWarning().noquote() << "loom-publish failed:" << result.err;
        return result.exitCode == 0;
    }
    // Where the pool serves the published downloader, from the manifest's own fields.
    QString servedDownloader() const
    {
        const QJsonObject entry = QJsonDocument::fromJson(readFile(m_server.manifestDir() + QStringLiteral("/update-manifest.json")))
                                      .object()
                                      .value(QStringLiteral("apps"))
                                      .toObject()
                                      .value(kApp)
                                      .toObject();
        const QString address = entry.value(QStringLiteral("DownloaderURL")).toString() + kExecutable;
        return m_server.wwwDir() + QUrl(address).path(QUrl::FullyDecoded);
    }
    // The product starts the downloader from a copy outside its installation.
    QProcess *startOldCopy()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("LOOM_E2E_MARKER"), m_function.marker());
        m_oldCopy.reset(new BoundProcess);
        m_oldCopy->setProcessEnvironment(environment);
        m_oldCopy->setProcessChannelMode(QProcess::MergedChannels);
        m_oldCopy->setStandardOutputFile(programOutput());
        m_oldCopy->start(m_copy, {kApp, m_function.base(), QStringLiteral("zh_CN")});
        return m_oldCopy.get();
    }
    QString programOutput() const { return m_function.filePath(QStringLiteral("programs-output.txt")); }
    // Programs this test started, directly or not, that still run from the installation.
    int runningFromInstallation() const
    {
        const QString prefix = QDir(m_function.install()).canonicalPath() + QLatin1Char('/');
        int count = 0;
        for (const ChildProcess &child : runningChildProcesses())
            count += prefix.size() > 1 && child.imagePath.startsWith(prefix) ? 1 : 0;
        return count;
    }
    QString installedDownloader() const { return m_function.install() + QLatin1Char('/') + kExecutable; }

    QTemporaryDir m_work;
    FunctionInstall m_function;
    std::unique_ptr<BoundProcess> m_oldCopy;
    BuildContentServer m_server;
    QString m_release;
    QString m_copy;
    QByteArray m_old;
    QByteArray m_newer;
};

void EndToEndSelfUpdateTest::initTestCase()
{
    QVERIFY(m_work.isValid());
    QVERIFY2(adoptDetachedDescendants(), "cannot adopt the programs the downloader starts");
    QString error;
    QVERIFY2(m_server.start(m_work.filePath(QStringLiteral("www")), &error), qPrintable(error));

    m_old = readFile(toolPath(kExecutable));
    m_newer = readFile(QStringLiteral(LOOM_NEWER_DOWNLOADER));
    QVERIFY(!m_old.isEmpty() && !m_newer.isEmpty() && m_old != m_newer);
    m_copy = m_work.filePath(QStringLiteral("copy/") + kExecutable);
    QVERIFY(writeFile(m_copy, m_old));
    QVERIFY(QFile::setPermissions(m_copy, QFile::permissions(m_copy) | QFileDevice::ExeOwner));
    m_release = m_work.filePath(QStringLiteral("release"));
    QVERIFY(writeFile(m_release + QStringLiteral("/Tandrel Loom.exe"), "#!/bin/sh\npwd > \"$LOOM_E2E_MARKER\"\n"));
    QVERIFY(writeFile(m_release + QStringLiteral("/bin/engine.dll"), QByteArray(200000, 'e')));
}

void EndToEndSelfUpdateTest::init()
{
    QVERIFY(m_function.start(kApp));
}

void EndToEndSelfUpdateTest::cleanup()
{
    if (m_oldCopy) {
        m_oldCopy->kill();
        m_oldCopy->waitForFinished(10000);
        m_oldCopy.reset();
    }
    const int ended = endChildProcessesIn(m_function.install());
    if (QTest::currentTestFailed() || ended > 0)
        qWarning().noquote() << "programs ended:" << ended << "their output:\n" << readFile(programOutput());
    m_function.stop();
}

void EndToEndSelfUpdateTest::tamperedDownloaderIsNeverStarted()
{
    QVERIFY(publish(QStringLiteral(LOOM_NEWER_DOWNLOADER)));
    // What the pool serves is no longer what the manifest vouches for.
    const QString served = servedDownloader();
    QCOMPARE(readFile(served), m_newer);
    QByteArray tampered = m_newer;
    tampered[tampered.size() / 2] = char(tampered.at(tampered.size() / 2) ^ 0x20);
    QVERIFY(writeFile(served, tampered));
    QVERIFY(writeFile(installedDownloader(), m_old));

    QProcess *process = startOldCopy();
    QVERIFY(process->waitForStarted());
    // The full window shows the failure and waits for the user; the run log says why.
    const QString expected = QStringLiteral("下载器更新文件 SHA-256 校验失败，未替换旧下载器。");
    QTRY_VERIFY2_WITH_TIMEOUT(downloadFolderRunLogs().contains(expected), qPrintable(downloadFolderRunLogs().right(2000)),
                              kRunTimeoutMs);
    QVERIFY(process->state() == QProcess::Running);
    process->kill();
    QVERIFY(process->waitForFinished(10000));

    QCOMPARE(readFile(installedDownloader()), m_old);
    QVERIFY(!QFileInfo::exists(installedDownloader() + QStringLiteral(".downloading")));
    QVERIFY(!QFileInfo::exists(installedDownloader() + QStringLiteral(".selfupdate.backup")));
    // Nothing ran and nothing was synced.
    QTest::qWait(500);
    QVERIFY(!QFileInfo::exists(m_function.marker()));
    QCOMPARE(QDir(m_function.install()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{kExecutable});
}

void EndToEndSelfUpdateTest::olderDownloaderReplacesItselfAndTheNewOneSyncs()
{
    QVERIFY(publish(QStringLiteral(LOOM_NEWER_DOWNLOADER)));
    QCOMPARE(readFile(servedDownloader()), m_newer);
    QVERIFY(writeFile(installedDownloader(), m_old));
    QFile::remove(m_function.marker());

    QProcess *process = startOldCopy();
    QVERIFY(process->waitForStarted());
    // The old downloader hands over and quits.
    QVERIFY2(process->waitForFinished(kRunTimeoutMs), "the old downloader did not end after the hand-over");
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 0);
    QCOMPARE(readFile(installedDownloader()), m_newer);
    QVERIFY(QFileInfo(installedDownloader()).isExecutable());

    // The new one, started with the same command line from the installation
    // folder, drops the old copy's backup once it runs, syncs the folder and
    // starts the product.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(m_function.marker()).size() > 0, kRunTimeoutMs);
    QVERIFY(!QFileInfo::exists(installedDownloader() + QStringLiteral(".selfupdate.backup")));
    QCOMPARE(readFile(m_function.marker()).trimmed(), QDir(m_function.install()).absolutePath().toUtf8());
    QCOMPARE(readFile(m_function.install() + QStringLiteral("/bin/engine.dll")), QByteArray(200000, 'e'));
    QVERIFY(QFileInfo::exists(m_function.install() + QStringLiteral("/.update/installed-manifest.json")));
    QCOMPARE(readFile(installedDownloader()), m_newer);
    // Having started the product, the new copy ends by itself.
    QTRY_COMPARE_WITH_TIMEOUT(runningFromInstallation(), 0, kRunTimeoutMs);
}

LOOM_TEST_MAIN(EndToEndSelfUpdateTest)
#include "tst_e2e_selfupdate.moc"
