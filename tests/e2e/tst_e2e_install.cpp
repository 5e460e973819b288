/*
 * Runs the downloader as a separate process with --install and judges it by its exit code, its
 * output and the files it leaves. initTestCase() prepares and serves the content once for the
 * whole class. Registry, cache, USB tree and target folder of a run lie below the run's name in
 * one temporary directory, so differently named runs do not see each other's state. The served
 * tree is shared, though, and unavailablePackFails() takes a pack out of it, which is why the slot
 * order matters.
 */
#include "app/productprofile.h"
#include "tests/e2e/democontent.h"
#include "tests/support/nginxserver.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"
#include "tests/support/testtools.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

// The unattended install through the real downloader, without a window,
// against the demo's content on the build's content address: the core
// software and one pack per device, the exit codes, and rejected command
// lines that install nothing.

namespace {

// Milliseconds, for preparing the content as well as for an install run.
const int kRunTimeoutMs = 120000;

} // namespace

class EndToEndInstallTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void installsCoreAndPacks_data();
    void installsCoreAndPacks();
    // Qt Test runs the slots in declaration order. This one does not put the deleted pack back, so
    // a test that installs Loom_H2 has to stand before it.
    void unavailablePackFails();
    void rejectedCommandLinesInstallNothing_data();
    void rejectedCommandLinesInstallNothing();

private:
    // A fresh registry store, resource cache and USB tree for one run.
    QProcessEnvironment environment(const QString &run) const
    {
        // The rest of the system environment is passed on; just the places where a run keeps its
        // state, and the display, are replaced.
        QProcessEnvironment result = QProcessEnvironment::systemEnvironment();
        result.insert(QStringLiteral("TANDREL_REGISTRY_DIR"), m_work.filePath(run + QStringLiteral("/registry")));
        result.insert(QStringLiteral("APPDATA"), m_work.filePath(run + QStringLiteral("/appdata")));
        result.insert(QStringLiteral("LOOM_TEST_USB_SYSFS_ROOT"), m_work.filePath(run + QStringLiteral("/sysfs")));
        // Without a display and with a platform name that Qt has no plugin for, a run that created
        // a GUI application would abort at start-up, so a passing run shows that none was needed.
        result.remove(QStringLiteral("DISPLAY"));
        result.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("none-needed"));
        return result;
    }
    QString cache(const QString &run) const
    {
        // Has to follow the APPDATA folder set in environment(). With a wrong path the checks that
        // something is absent from the cache would pass without looking at anything.
        return m_work.filePath(run + QStringLiteral("/appdata/Norwick/TandrelDownLoader/zirIviri"));
    }

    // Declared before the server, so it is destroyed after it and the served files outlast the
    // server object.
    QTemporaryDir m_work;
    NginxServer m_nginx;
    QString m_www;
    QString m_releases;
};

void EndToEndInstallTest::initTestCase()
{
    QVERIFY(m_work.isValid());
    m_www = m_work.filePath(QStringLiteral("www"));
    m_releases = m_work.filePath(QStringLiteral("releases"));
    QString error;
    QVERIFY2(serveDemoContent(&m_nginx, m_www, m_releases, kRunTimeoutMs, &error), qPrintable(error));
}

void EndToEndInstallTest::installsCoreAndPacks_data()
{
    QTest::addColumn<QStringList>("deviceArguments");
    QTest::addColumn<QStringList>("packs"); // folders the packs put into the cache
    // The lower-case loomm3 still has to bring Loom_M3: ids are matched without regard to case.
    QTest::newRow("by catalog id") << QStringList{QStringLiteral("--devices"), QStringLiteral("loomm3,LoomK87")}
                                   << QStringList{QStringLiteral("Loom_M3"), QStringLiteral("Loom_K87")};
    QTest::newRow("the connected ones") << QStringList{QStringLiteral("--detect")}
                                        << QStringList{QStringLiteral("Loom_K87")};
    // The K87 is plugged in for this row too, so packs=0 in the result also shows that a connected
    // device brings no pack without --detect.
    QTest::newRow("core only") << QStringList() << QStringList();
}

void EndToEndInstallTest::installsCoreAndPacks()
{
    QFETCH(QStringList, deviceArguments);
    QFETCH(QStringList, packs);
    // The row's name becomes a folder name, for example "by catalog id" gives by-catalog-id. Two
    // rows with the same name would share their state.
    const QString run = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    // A Loom K87 plugged in.
    QVERIFY(writeFakeUsbDevice(m_work.filePath(run + QStringLiteral("/sysfs")), QStringLiteral("1-1"), "3f1a", "0102"));
    const QString base = m_work.filePath(run + QStringLiteral("/programs"));

    const ToolRun result = runTool(QStringLiteral("TandrelLoomDownloader"),
                                   QStringList{QStringLiteral("--install"), QStringLiteral("--dir"), base}
                                       + deviceArguments,
                                   kRunTimeoutMs, environment(run));
    QVERIFY2(result.exitCode == 0, qPrintable(result.err + result.out));
    // Also ensures that there is at least one line, which last() below relies on.
    QVERIFY2(result.lines.contains(QStringLiteral("progress 100")), qPrintable(result.out));
    // The wizard's folder rule: the product's folder below the one given.
    const QString folder = base + QStringLiteral("/") + ProductProfile::productAppName();
    // For the row with two ids the line has to end in packs=2. The whole line is compared, so a
    // further word in it fails the test.
    QVERIFY2(result.lines.last() == QStringLiteral("installed folder=%1 packs=%2").arg(folder).arg(packs.size()),
             qPrintable(result.out));
    const QString release = m_releases + QStringLiteral("/release-1");
    // Walks the release and not the installation, so files the installer adds on its own account
    // do not count as differences.
    QDirIterator it(release, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString relative = QDir(release).relativeFilePath(file);
        QCOMPARE(readFile(folder + QLatin1Char('/') + relative), readFile(file));
    }
    for (const QString &pack : packs)
        QVERIFY2(QFileInfo::exists(cache(run) + QLatin1Char('/') + pack + QStringLiteral("/profile.json")),
                 qPrintable(pack));
    // Archives and partial downloads have to be gone once the packs are unpacked. This looks at
    // the top level of the cache and not into the pack folders.
    const QStringList leftovers = QDir(cache(run)).entryList({QStringLiteral("*.downloading"), QStringLiteral("*.zip")},
                                                             QDir::Files);
    QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(QLatin1Char(' '))));
}

void EndToEndInstallTest::unavailablePackFails()
{
    // The configuration names a pack the server no longer has: the core is
    // still installed, but the run fails with the reason on the error stream.
    const QString packs = QFileInfo(m_www + QUrl(ProductProfile::profileDataUrl()).path()).path();
    // The path part of the profile data address, put below the served root, leads to the folder
    // that holds packs/. Removing a file that is not there returns false, so the test cannot pass
    // merely because the pack never existed.
    QVERIFY(QFile::remove(packs + QStringLiteral("/packs/Loom_H2.zip")));
    const QString run = QStringLiteral("unavailable");
    const QString base = m_work.filePath(run + QStringLiteral("/programs"));
    const ToolRun result = runTool(QStringLiteral("TandrelLoomDownloader"),
                                   {QStringLiteral("--install"), QStringLiteral("--dir"), base,
                                    QStringLiteral("--devices"), QStringLiteral("LoomH2")},
                                   kRunTimeoutMs, environment(run));
    // 1 stands for a run that failed, while a command line that is refused gives 2.
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains(QStringLiteral("下载失败：")), qPrintable(result.err));
    QVERIFY(QFileInfo::exists(base + QLatin1Char('/') + ProductProfile::productAppName()
                              + QStringLiteral("/Tandrel Loom.exe")));
}

void EndToEndInstallTest::rejectedCommandLinesInstallNothing_data()
{
    QTest::addColumn<QStringList>("arguments"); // "<dir>" stands for the folder
    QTest::newRow("no folder") << QStringList{QStringLiteral("--install"), QStringLiteral("--detect")};
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--install"), QStringLiteral("--dir"),
                                                   QStringLiteral("<dir>"), QStringLiteral("--quiet")};
    // The first id is valid; one unknown id has to reject the whole list and not just its own
    // entry.
    QTest::newRow("unknown device id")
        << QStringList{QStringLiteral("--install"), QStringLiteral("--dir"), QStringLiteral("<dir>"),
                       QStringLiteral("--devices"), QStringLiteral("LoomM3,NoSuchModel")};
    QTest::newRow("ids and detection") << QStringList{QStringLiteral("--install"), QStringLiteral("--dir"),
                                                      QStringLiteral("<dir>"), QStringLiteral("--devices"),
                                                      QStringLiteral("LoomM3"), QStringLiteral("--detect")};
}

void EndToEndInstallTest::rejectedCommandLinesInstallNothing()
{
    QFETCH(QStringList, arguments);
    // The rows can share one run name because none of them may create anything. What one row left
    // behind would fail the rows after it as well.
    const QString run = QStringLiteral("rejected");
    const QString base = m_work.filePath(run + QStringLiteral("/programs"));
    // Works inside each argument and leaves a row without the placeholder as it is.
    arguments.replaceInStrings(QStringLiteral("<dir>"), base);
    const ToolRun result = runTool(QStringLiteral("TandrelLoomDownloader"), arguments, 30000, environment(run));
    QCOMPARE(result.exitCode, 2);
    QVERIFY(!result.err.trimmed().isEmpty());
    // Even an empty target folder counts as a failure, so the command line has to be judged before
    // anything is created.
    QVERIFY(!QFileInfo::exists(base));
    QVERIFY(!QFileInfo::exists(cache(run)));
}

LOOM_TEST_MAIN(EndToEndInstallTest)
#include "tst_e2e_install.moc"
