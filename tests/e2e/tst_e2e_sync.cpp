/*
 * Drives loom-publish, nginx and loom-sync as separate programs and compares the installed folder
 * with the release it came from. A release is built in memory as a Tree, written to a folder,
 * published under a name of its own and synced by that name. The server starts once, before the
 * tests, because its address goes into what is published, while the home is renewed around each
 * test. releaseLifecycle() works in m_install and the other two tests in folders of their own, so
 * that none starts from another's installation.
 */
#include "sync/installedstate.h"
#include "tests/support/nginxserver.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"
#include "tests/support/testfiles.h"
#include "tests/support/testtools.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using Tree = QMap<QString, QByteArray>; // relative path -> content

// Used for publishing and for the registry key that registryQuery() reads, so both have to name
// the same application.
const QString kApp = QStringLiteral("TandrelLoom");

// A whole release over the local server, generous for a slow machine.
const int kToolTimeoutMs = 180000;

// Gives pseudo-random bytes that repeat within a run: the same label, release and size yield the
// same content. The label is just a seed, and callers also pass short ones such as "d3". With the
// same label and release, a smaller size gives the beginning of the larger content.
QByteArray content(const QString &path, int release, int size)
{
    // The release changes the seed, so one label gives unrelated streams for release 1 (7919) and
    // release 2 (15838). Such content shares no long runs and hardly compresses, which the patch
    // test depends on.
    QRandomGenerator generator(qHash(path) ^ quint32(release * 7919));
    // The bytes may start uninitialized because the loop overwrites each of them.
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

// Relative path -> SHA-256 of every regular file below root, without .update and the skipped paths.
QMap<QString, QByteArray> hashTree(const QString &root, const QStringList &skipped)
{
    QMap<QString, QByteArray> result;
    const QDir base(root);
    // Hidden and system files are included so that a leftover dot file shows up as extra. Folders
    // are not listed, so an empty one needs a check of its own.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = base.relativeFilePath(it.next());
        // The skipped entries are exact relative paths, not patterns, and .update/ is left out at
        // the root only.
        if (path.startsWith(QLatin1String(".update/")) || skipped.contains(path))
            continue;
        // In hex, as the expected side is built; the two maps are compared value by value.
        result.insert(path, sha256(readFile(it.filePath())).toHex());
    }
    return result;
}

QString describeDifference(const QMap<QString, QByteArray> &actual, const QMap<QString, QByteArray> &expected)
{
    QStringList lines;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (!actual.contains(it.key()))
            lines << QStringLiteral("missing: ") + it.key();
        else if (actual.value(it.key()) != it.value())
            lines << QStringLiteral("differs: ") + it.key();
    }
    for (auto it = actual.cbegin(); it != actual.cend(); ++it) {
        if (!expected.contains(it.key()))
            lines << QStringLiteral("extra: ") + it.key();
    }
    // Missing and differing files come first and extra ones last, so with more than 20 differences
    // the extra ones are the first to be cut off.
    return lines.mid(0, 20).join(QLatin1Char('\n'));
}

} // namespace

class EndToEndSyncTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void releaseLifecycle();
    void terminationStopsTheSyncCleanly();
    void updateThroughPatches();

private:
    TestFunctionHome m_home;
    // Publishes the release folder under /<name>/ of the served tree.
    bool publish(const QString &name, const QString &releaseDir, int releaseId, const QString &version,
                 const QStringList &extra = QStringList())
    {
        // The name r1 puts the manifest at /r1/update-manifest.json and the pool at /r1/files/, so
        // several releases stay available side by side. The preserve rules have to cover the user
        // files that releaseLifecycle() writes, and plugins is the managed root it puts a stray
        // file into.
        const ToolRun result = runTool(
            QStringLiteral("loom-publish"),
            QStringList{QStringLiteral("--release"), releaseDir, QStringLiteral("--out"), m_www + QLatin1Char('/') + name,
             QStringLiteral("--pool-url"), m_nginx.baseUrl() + QLatin1Char('/') + name + QStringLiteral("/files/"),
             QStringLiteral("--app"), kApp, QStringLiteral("--release-id"), QString::number(releaseId),
             QStringLiteral("--version"), version, QStringLiteral("--managed-root"), QStringLiteral("plugins"),
             QStringLiteral("--preserve"), QStringLiteral("logs/**"), QStringLiteral("--preserve"),
             QStringLiteral("config/user.cfg")} + extra, kToolTimeoutMs);
        // The error text is logged here because callers see just the bool.
        if (result.exitCode != 0)
            qWarning().noquote() << "loom-publish failed:" << result.err;
        return result.exitCode == 0;
    }
    QString manifestUrl(const QString &name) const
    {
        return m_nginx.baseUrl() + QLatin1Char('/') + name + QStringLiteral("/update-manifest.json");
    }
    ToolRun sync(const QString &name, const QString &installDirectory = QString(), const QStringList &extra = QStringList()) const
    {
        // The application is written with a space here but published as kApp; verifyRecorded()
        // finds the result under kApp's key, so both spellings have to lead to the same place. The
        // current version stays 0.9 even when a newer release is installed, so whether there is
        // something to update cannot be decided by this argument alone.
        return runTool(QStringLiteral("loom-sync"),
                       QStringList{QStringLiteral("--manifest"), manifestUrl(name), QStringLiteral("--install"),
                                   installDirectory.isEmpty() ? m_install : installDirectory, QStringLiteral("--app"),
                                   QStringLiteral("Tandrel Loom"), QStringLiteral("--current-version"),
                                   QStringLiteral("0.9")}
                           + extra,
                       kToolTimeoutMs);
    }
    QString registryQuery() const
    {
        // The exit code is not looked at: a failed query gives text in which the callers' patterns
        // find nothing, and their checks print that text.
        const ToolRun result = runTool(QStringLiteral("loom-reg"),
                                       {QStringLiteral("query"), QStringLiteral("HKLM\\") + updaterRegistrySubKey(kApp)},
                                       kToolTimeoutMs);
        return result.lines.join(QLatin1Char('\n'));
    }
    // Checks the record of an installation in m_install. A failing QVERIFY2 leaves this method but
    // not the calling test, which runs on and is still reported as failed; the same goes for
    // verifyMatches().
    void verifyRecorded(const QString &version, int releaseId)
    {
        const QString recorded = registryQuery();
        QVERIFY2(recorded.contains(QRegularExpression(QStringLiteral("InstalledVersion\\s+REG_SZ\\s+%1\\b")
                                                          .arg(QRegularExpression::escape(version)))),
                 qPrintable(recorded));
        // The id is matched in hex, so release 10 would be 0xa. The word boundary keeps release 1
        // from matching 0x10.
        QVERIFY2(recorded.contains(QRegularExpression(QStringLiteral("ReleaseId\\s+REG_QWORD\\s+0x%1\\b")
                                                          .arg(releaseId, 0, 16))),
                 qPrintable(recorded));
        QVERIFY2(recorded.contains(QRegularExpression(QStringLiteral("UpdateState\\s+REG_SZ\\s+Complete\\b"))),
                 qPrintable(recorded));
        // The lines were joined with line feeds, so the multiline option lets the dollar sign
        // match at the end of the path's line, and a longer path that merely begins like m_install
        // is refused.
        QVERIFY2(recorded.contains(QRegularExpression(QStringLiteral("InstallPath\\s+REG_SZ\\s+%1$")
                                                          .arg(QRegularExpression::escape(m_install)),
                                                      QRegularExpression::MultilineOption)),
                 qPrintable(recorded));
    }
    // The maps have to be equal, so a missing, a changed and an extra file each fail. A preserved
    // path must not be part of the release, since it is left out of the actual side and would be
    // reported as missing.
    void verifyMatches(const Tree &release, const QStringList &preserved)
    {
        const QMap<QString, QByteArray> actual = hashTree(m_install, preserved);
        QMap<QString, QByteArray> expected;
        for (auto it = release.cbegin(); it != release.cend(); ++it)
            expected.insert(it.key(), sha256(it.value()).toHex());
        QVERIFY2(actual == expected, qPrintable(describeDifference(actual, expected)));
    }

    // Comes before the server so that it is destroyed after it.
    QTemporaryDir m_work;
    NginxServer m_nginx;
    QString m_www;
    QString m_install;
};

void EndToEndSyncTest::initTestCase()
{
    QVERIFY(m_work.isValid());
    m_www = m_work.filePath(QStringLiteral("www"));
    // Just the path is set; the first sync has to create the folder. The space in the name is
    // passed through to the programs, the registry and the shortcuts.
    m_install = m_work.filePath(QStringLiteral("install/Tandrel Loom"));
    QVERIFY(QDir().mkpath(m_www));
    QString error;
    QVERIFY2(m_nginx.start(m_www, &error), qPrintable(error));
}

void EndToEndSyncTest::init()
{
    QVERIFY(m_home.start());
}

// Qt Test calls this after a failed test too, so the home does not stay in place for the next one.
void EndToEndSyncTest::cleanup()
{
    m_home.stop();
}

void EndToEndSyncTest::cleanupTestCase() { m_nginx.stop(); }

// A termination request while the install waits for a file another program
// holds open: loom-sync cancels, and the first release stays as it was.
void EndToEndSyncTest::terminationStopsTheSyncCleanly()
{
    // A folder of its own; m_install may hold the result of releaseLifecycle().
    const QString install = m_work.filePath(QStringLiteral("install-terminated/Tandrel Loom"));
    // Kept apart from sync(), which returns when the program has ended; the second run here has to
    // be watched while it works.
    const auto syncArguments = [&](const QString &name) {
        return QStringList{QStringLiteral("--manifest"),
                           m_nginx.baseUrl() + QLatin1Char('/') + name + QStringLiteral("/update-manifest.json"),
                           QStringLiteral("--install"), install, QStringLiteral("--app"), kApp};
    };
    Tree release1;
    release1.insert(QStringLiteral("Tandrel Loom.exe"), QByteArray("#!/bin/sh\nexit 0\n"));
    release1.insert(QStringLiteral("data/a.txt"), QByteArray("first"));
    release1.insert(QStringLiteral("data/b.txt"), QByteArray("kept"));
    const QString release1Dir = m_work.filePath(QStringLiteral("term-release1"));
    QVERIFY(writeTree(release1Dir, release1));
    QVERIFY(publish(QStringLiteral("term1"), release1Dir, 1, QStringLiteral("1.0")));
    const ToolRun first = runTool(QStringLiteral("loom-sync"), syncArguments(QStringLiteral("term1")), kToolTimeoutMs);
    QVERIFY2(first.exitCode == 0, qPrintable(first.err));
    // Taken between the two syncs, as the state that the cancelled update has to leave behind.
    const QMap<QString, QByteArray> before = hashTree(install, {});

    Tree release2 = release1;
    // The one file that differs between the releases, and so the one the update has to replace.
    release2.insert(QStringLiteral("data/a.txt"), QByteArray("second"));
    const QString release2Dir = m_work.filePath(QStringLiteral("term-release2"));
    QVERIFY(writeTree(release2Dir, release2));
    QVERIFY(publish(QStringLiteral("term2"), release2Dir, 2, QStringLiteral("2.0")));

    QProcess holder;
    // Reading its input from the file makes sleep hold it open without changing it. The 600
    // seconds outlast the longest wait below.
    holder.setStandardInputFile(install + QStringLiteral("/data/a.txt"));
    holder.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    QVERIFY(holder.waitForStarted());

    QProcess sync;
    sync.start(toolPath(QStringLiteral("loom-sync")), syncArguments(QStringLiteral("term2")));
    QVERIFY(sync.waitForStarted());
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    // The output is gathered over all reads because the status line can arrive in pieces. The loop
    // also ends on the time limit or when the program quits early, so the line is checked again
    // after it.
    while (!out.contains("当前状态: 正在等待相关程序退出") && clock.elapsed() < kToolTimeoutMs
           && sync.state() == QProcess::Running) {
        sync.waitForReadyRead(200);
        out += sync.readAllStandardOutput();
    }
    QVERIFY2(out.contains("当前状态: 正在等待相关程序退出"), out.constData());
    // Sends SIGTERM, the signal 15 that the output has to name below.
    sync.terminate();
    QVERIFY2(sync.waitForFinished(30000), "loom-sync did not end after the termination request");
    // The file is released only after loom-sync has ended; earlier, the update could have stopped
    // waiting and gone on to install.
    holder.kill();
    holder.waitForFinished();
    // Picks up what was written after the loop's last read, the cancelling message included.
    out += sync.readAllStandardOutput();
    // A program that the signal itself had ended would be reported as CrashExit. A normal exit
    // with code 1 shows that loom-sync took the request and ended on its own.
    QCOMPARE(sync.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sync.exitCode(), 1);
    QVERIFY2(out.contains("terminated (signal 15): cancelling"), out.constData());

    QVERIFY2(hashTree(install, {}) == before, qPrintable(describeDifference(hashTree(install, {}), before)));
    // After the cancelled run, no entry below HostChanges may still name this installation.
    const ToolRun hostChanges = runTool(QStringLiteral("loom-reg"),
                                        {QStringLiteral("query"), QStringLiteral("HKLM\\Software\\Tandrel\\HostChanges")},
                                        kToolTimeoutMs);
    QVERIFY2(!hostChanges.out.contains(install), qPrintable(hostChanges.out));
    // Checked here and not with verifyRecorded(), which expects m_install as the path. The record
    // has to be that of the finished first release, not of an update under way.
    const QString recorded = registryQuery();
    QVERIFY2(recorded.contains(QRegularExpression(QStringLiteral("UpdateState\\s+REG_SZ\\s+Complete\\b"))),
             qPrintable(recorded));
    QVERIFY2(recorded.contains(QRegularExpression(QStringLiteral("InstalledVersion\\s+REG_SZ\\s+1\\.0\\b"))),
             qPrintable(recorded));
}

void EndToEndSyncTest::releaseLifecycle()
{
    // Release 1: a few hundred files, some names with spaces and non-ASCII characters.
    Tree release1;
    // The sizes run from 100 to 11643 bytes. With the groups below, the release comes to 293
    // files.
    for (int i = 0; i < 120; ++i)
        release1.insert(QStringLiteral("bin/module_%1.dll").arg(i), content(QString::number(i), 1, 100 + 97 * i));
    // The folder follows from the number, so 8 gives "data/level 2/Ärger ümlaut 8.dat" with 2248
    // bytes. The removal for release 2 has to build the names in the same way.
    for (int i = 0; i < 90; ++i)
        release1.insert(QStringLiteral("data/level %1/Ärger ümlaut %2.dat").arg(i % 6).arg(i),
                        content(QStringLiteral("d%1").arg(i), 1, 2000 + 31 * i));
    for (int i = 0; i < 60; ++i)
        release1.insert(QStringLiteral("资源/图片 %1.png").arg(i), content(QStringLiteral("p%1").arg(i), 1, 500 + i));
    for (int i = 0; i < 20; ++i)
        release1.insert(QStringLiteral("plugins/plugin %1.so").arg(i), content(QStringLiteral("g%1").arg(i), 1, 4096));
    release1.insert(QStringLiteral("Tandrel Loom.exe"), content(QStringLiteral("exe"), 1, 700000));
    // A file without content still has to be created.
    release1.insert(QStringLiteral("empty.txt"), QByteArray());
    // A percent sign, a hash, a plus and spaces mean something else in an address unless they are
    // escaped on the way to the server.
    release1.insert(QStringLiteral("odd/50% #hash &amp; +plus.txt"), QByteArray("odd name"));
    const QString release1Dir = m_work.filePath(QStringLiteral("release1"));
    QVERIFY(writeTree(release1Dir, release1));
    // An empty folder cannot be part of a Tree, which holds files, and hashTree() does not see it
    // either, so it is made here and looked for separately after the sync.
    QVERIFY(QDir().mkpath(release1Dir + QStringLiteral("/cache/空")));
    QVERIFY(publish(QStringLiteral("r1"), release1Dir, 1, QStringLiteral("1.0")));

    // Fresh install into a folder that does not exist yet.
    ToolRun result = sync(QStringLiteral("r1"));
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    QCOMPARE(result.lines.last(), QStringLiteral("updated=1 version=1.0"));
    QVERIFY(result.lines.contains(QStringLiteral("当前状态: 正在下载更新文件")));
    QVERIFY(result.lines.contains(QStringLiteral("progress 100")));
    verifyMatches(release1, {});
    QVERIFY(QFileInfo(m_install + QStringLiteral("/cache/空")).isDir());
    verifyRecorded(QStringLiteral("1.0"), 1);
    // The product is registered, with its shortcuts.
    const ToolRun command = runTool(QStringLiteral("loom-reg"),
                                    {QStringLiteral("query"), QStringLiteral("HKCR\\TandrelLoom\\shell\\open\\command"),
                                     QStringLiteral("/ve")},
                                    30000);
    QCOMPARE(command.exitCode, 0);
    const QString exe = QDir::toNativeSeparators(QDir::cleanPath(m_install + QStringLiteral("/Tandrel Loom.exe")));
    // No arg() is applied to this text, so the %1 is literal. The path contains a space, so it has
    // to stand in quotes, as does the placeholder for the opened file.
    QVERIFY2(command.out.contains(QLatin1Char('"') + exe + QStringLiteral("\" \"%1\"")), qPrintable(command.out));
    for (QStandardPaths::StandardLocation location : {QStandardPaths::DesktopLocation, QStandardPaths::ApplicationsLocation})
        QVERIFY(QFileInfo(QStandardPaths::writableLocation(location) + QStringLiteral("/Tandrel Loom.desktop")).isFile());

    // Files of the user's own that the releases must keep, and strays they must clean.
    const Tree userFiles{{QStringLiteral("logs/today.log"), QByteArray("log line\n")},
                         {QStringLiteral("config/user.cfg"), QByteArray("volume=7\n")}};
    QVERIFY(writeTree(m_install, userFiles));
    // One stray lies in the managed root and one outside it. Both have to go with the next update,
    // since neither is in the preserved list.
    QVERIFY(writeTree(m_install, {{QStringLiteral("plugins/stray plugin.so"), QByteArray("stray")},
                                  {QStringLiteral("bin/leftover.tmp"), QByteArray("left")}}));
    // The exact paths, because hashTree() does not understand the patterns given to loom-publish.
    const QStringList preserved = userFiles.keys();

    // Release 2: changed, added and removed files; one plugin dropped from the managed root.
    Tree release2 = release1;
    // Every sixth module, 20 in all, gets new bytes and 50 bytes more than before.
    for (int i = 0; i < 120; i += 6)
        release2.insert(QStringLiteral("bin/module_%1.dll").arg(i), content(QString::number(i), 2, 150 + 97 * i));
    for (int i = 0; i < 30; ++i)
        release2.insert(QStringLiteral("新增/文件 %1 é.bin").arg(i), content(QStringLiteral("n%1").arg(i), 2, 1000 + i));
    // Takes out 23 of the 90 files; i % 6 leads back to the folder each was put into.
    for (int i = 0; i < 90; i += 4)
        release2.remove(QStringLiteral("data/level %1/Ärger ümlaut %2.dat").arg(i % 6).arg(i));
    release2.remove(QStringLiteral("plugins/plugin 3.so"));
    release2.insert(QStringLiteral("Tandrel Loom.exe"), content(QStringLiteral("exe"), 2, 710000));
    const QString release2Dir = m_work.filePath(QStringLiteral("release2"));
    QVERIFY(writeTree(release2Dir, release2));
    QVERIFY(publish(QStringLiteral("r2"), release2Dir, 2, QStringLiteral("2.0")));

    result = sync(QStringLiteral("r2"));
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    QCOMPARE(result.lines.last(), QStringLiteral("updated=1 version=2.0"));
    // Covers the changed, added, removed and stray files in one comparison, bin/leftover.tmp among
    // them. The user's files are left out of it and checked by content next.
    verifyMatches(release2, preserved);
    for (auto it = userFiles.cbegin(); it != userFiles.cend(); ++it)
        QCOMPARE(readFile(m_install + QLatin1Char('/') + it.key()), it.value());
    QVERIFY(!QFileInfo::exists(m_install + QStringLiteral("/plugins/stray plugin.so")));
    QVERIFY(!QFileInfo::exists(m_install + QStringLiteral("/plugins/plugin 3.so")));
    // The staging folder carries the release id. hashTree() skips .update, so leftovers there
    // would go unnoticed without this check.
    QVERIFY(!QFileInfo::exists(m_install + QStringLiteral("/.update/staging/2")));
    verifyRecorded(QStringLiteral("2.0"), 2);

    // The same release again changes nothing.
    const QDateTime exeTime = QFileInfo(m_install + QStringLiteral("/Tandrel Loom.exe")).lastModified();
    result = sync(QStringLiteral("r2"));
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    QCOMPARE(result.lines.last(), QStringLiteral("updated=0 version=2.0"));
    verifyMatches(release2, preserved);
    QCOMPARE(QFileInfo(m_install + QStringLiteral("/Tandrel Loom.exe")).lastModified(), exeTime);
    verifyRecorded(QStringLiteral("2.0"), 2);

    // Release 3 with one file damaged in the pool: the sync fails and release 2 stays.
    Tree release3 = release2;
    // Changes modules 1, 11, 21 and so on up to 111. Number 51 has to be among them, because the
    // sync has to fetch that file to come across the damage done below.
    for (int i = 1; i < 120; i += 10)
        release3.insert(QStringLiteral("bin/module_%1.dll").arg(i), content(QString::number(i), 3, 300 + 97 * i));
    release3.remove(QStringLiteral("empty.txt"));
    release3.insert(QStringLiteral("资源/新 图片.png"), content(QStringLiteral("new"), 3, 800));
    const QString release3Dir = m_work.filePath(QStringLiteral("release3"));
    QVERIFY(writeTree(release3Dir, release3));
    QVERIFY(publish(QStringLiteral("r3"), release3Dir, 3, QStringLiteral("3.0")));
    {
        // The block closes the file at its end, so the changed bytes are written out before the
        // server reads them.
        QFile damaged(m_www + QStringLiteral("/r3/files/bin/module_51.dll"));
        QVERIFY(damaged.open(QIODevice::ReadWrite));
        QByteArray bytes = damaged.readAll();
        // An XOR with a value other than zero always changes the byte, while the size stays the
        // same, so the damage shows in the content and not in the length.
        bytes[bytes.size() / 2] = char(bytes.at(bytes.size() / 2) ^ 0x5a);
        // Reading moved the position to the end; without going back the bytes would be appended
        // instead of replacing the old ones.
        QVERIFY(damaged.seek(0));
        QCOMPARE(damaged.write(bytes), qint64(bytes.size()));
    }

    result = sync(QStringLiteral("r3"));
    QCOMPARE(result.exitCode, 1);
    qInfo().noquote() << "damaged pool file:" << result.err.trimmed() << "/" << result.lines.last();
    QVERIFY2(!result.err.trimmed().isEmpty(), "the failure text goes to standard error");
    QVERIFY(!result.lines.isEmpty() && !result.lines.last().startsWith(QLatin1String("updated=")));
    // One bad file has to hold back the whole release: the other changed modules must still be
    // those of release 2, and empty.txt, which release 3 drops, must still be there.
    verifyMatches(release2, preserved);
    for (auto it = userFiles.cbegin(); it != userFiles.cend(); ++it)
        QCOMPARE(readFile(m_install + QLatin1Char('/') + it.key()), it.value());
    QVERIFY(!QFileInfo::exists(m_install + QStringLiteral("/.update/staging/3")));
    verifyRecorded(QStringLiteral("2.0"), 2);
}

// Release 2 published with patches from release 1 (its manifest taken from the
// server): the update fetches the patches of the changed files, the whole file
// where no patch pays, and ends with the folder byte for byte release 2.
void EndToEndSyncTest::updateThroughPatches()
{
    const QByteArray plugin = content(QStringLiteral("plugin"), 1, 3 * 1024 * 1024);
    Tree release1;
    release1.insert(QStringLiteral("Tandrel Loom.exe"), content(QStringLiteral("exe"), 1, 900000));
    release1.insert(QStringLiteral("plugins/Weaver Core.dll"), plugin);
    release1.insert(QStringLiteral("data/levels.dat"), content(QStringLiteral("levels"), 1, 400000));
    release1.insert(QStringLiteral("data/cache.bin"), content(QStringLiteral("cache"), 1, 500000));
    release1.insert(QStringLiteral("data/replaced.bin"), content(QStringLiteral("replaced"), 1, 200000));
    release1.insert(QStringLiteral("resources/about.json"), QByteArray("{\"version\": \"1.0.0\"}\n"));
    release1.insert(QStringLiteral("resources/theme-classic.json"), QByteArray("{\"theme\": \"classic\"}\n"));
    for (int i = 0; i < 12; ++i)
        release1.insert(QStringLiteral("resources/icons/icon_%1.bin").arg(i), content(QString::number(i), 1, 32768));
    const QString release1Dir = m_work.filePath(QStringLiteral("patch-release1"));
    QVERIFY(writeTree(release1Dir, release1));
    QVERIFY(publish(QStringLiteral("p1"), release1Dir, 1, QStringLiteral("1.0.0")));
    // A fresh folder, so that the files on disk are those of the release the patches start from.
    const QString installDirectory = m_work.filePath(QStringLiteral("install/Patched Loom"));
    ToolRun result = sync(QStringLiteral("p1"), installDirectory);
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));

    Tree release2 = release1;
    QByteArray exe = release1.value(QStringLiteral("Tandrel Loom.exe"));
    // Replaces 200 bytes by 200 others, so the size stays at 900000 and the rest is shared with
    // release 1.
    exe.replace(300000, 200, content(QStringLiteral("exe fix"), 2, 200));
    release2.insert(QStringLiteral("Tandrel Loom.exe"), exe);
    QByteArray pluginFixed = plugin;
    pluginFixed.replace(1024 * 1024, 4096, content(QStringLiteral("plugin fix"), 2, 4096));
    release2.insert(QStringLiteral("plugins/Weaver Core.dll"), pluginFixed);
    // Grows at the end, from 400000 to 450000 bytes; the next file is cut from 500000 to 300000.
    // Both keep a long common beginning that a patch can refer to.
    release2.insert(QStringLiteral("data/levels.dat"),
                    release1.value(QStringLiteral("data/levels.dat")) + content(QStringLiteral("more"), 2, 50000));
    release2.insert(QStringLiteral("data/cache.bin"), release1.value(QStringLiteral("data/cache.bin")).left(300000));
    // The same label with another release gives unrelated bytes, so a patch would have to carry
    // about the whole file.
    release2.insert(QStringLiteral("data/replaced.bin"), content(QStringLiteral("replaced"), 2, 200000));
    // One digit changes, but the file is so small that it is expected to come whole.
    release2.insert(QStringLiteral("resources/about.json"), QByteArray("{\"version\": \"1.1.0\"}\n"));
    release2.remove(QStringLiteral("resources/theme-classic.json"));
    // Has no counterpart of this name in release 1 and so nothing to patch from.
    release2.insert(QStringLiteral("resources/theme-dusk.json"), QByteArray("{\"theme\": \"dusk\"}\n"));
    const QString release2Dir = m_work.filePath(QStringLiteral("patch-release2"));
    QVERIFY(writeTree(release2Dir, release2));
    QVERIFY(publish(QStringLiteral("p2"), release2Dir, 2, QStringLiteral("1.1.0"),
                    {QStringLiteral("--previous-manifest"), manifestUrl(QStringLiteral("p1")),
                     QStringLiteral("--previous-pool"), m_www + QStringLiteral("/p1/files"), QStringLiteral("--jobs"),
                     QStringLiteral("2")}));

    // The lines parsed below are taken from the error stream of this verbose run.
    result = sync(QStringLiteral("p2"), installDirectory, {QStringLiteral("--verbose")});
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    QCOMPARE(result.lines.last(), QStringLiteral("updated=1 version=1.1.0"));

    // Which way each changed file came, and what it cost.
    const QRegularExpression done(QStringLiteral("\\[文件更新\\]\\[下载并校验完成\\] (.+) transfer= (patch|full) bytes= (\\d+)$"));
    QMap<QString, QString> how;
    qint64 patchBytes = 0;
    for (const QString &line : result.err.split(QLatin1Char('\n'))) {
        // The groups are the path, which may contain spaces, the way it came and the bytes
        // transferred. Lines of another form are passed over.
        const QRegularExpressionMatch match = done.match(line);
        if (!match.hasMatch())
            continue;
        how.insert(match.captured(1), match.captured(2));
        if (match.captured(2) == QLatin1String("patch"))
            patchBytes += match.captured(3).toLongLong();
    }
    // The maps have to be equal, so this also shows that the 12 unchanged icons were not fetched
    // again. The removed theme-classic.json does not appear either.
    const QMap<QString, QString> expectedHow{
        {QStringLiteral("Tandrel Loom.exe"), QStringLiteral("patch")},
        {QStringLiteral("plugins/Weaver Core.dll"), QStringLiteral("patch")},
        {QStringLiteral("data/levels.dat"), QStringLiteral("patch")},
        {QStringLiteral("data/cache.bin"), QStringLiteral("patch")},
        {QStringLiteral("data/replaced.bin"), QStringLiteral("full")},
        {QStringLiteral("resources/about.json"), QStringLiteral("full")},
        {QStringLiteral("resources/theme-dusk.json"), QStringLiteral("full")},
    };
    QCOMPARE(how, expectedHow);
    // A patch that failed and was replaced by the whole file would still end in the right content,
    // so that case is ruled out by the log.
    QVERIFY2(!result.err.contains(QStringLiteral("[文件更新][delta fallback]")), qPrintable(result.err));
    // The patched files together cost a small part of what they weigh.
    const qint64 patchedSize = exe.size() + pluginFixed.size() + release2.value(QStringLiteral("data/levels.dat")).size()
        + release2.value(QStringLiteral("data/cache.bin")).size();
    // The four files weigh 4795728 bytes together, so the patches may cost at most 239786. The
    // bytes that are really new come to 54296: 200, 4096 and 50000.
    QVERIFY2(patchBytes * 20 < patchedSize, qPrintable(QStringLiteral("%1 of %2").arg(patchBytes).arg(patchedSize)));

    // verifyMatches() looks at m_install, so the comparison is made here for this folder, with
    // nothing skipped but .update.
    const QMap<QString, QByteArray> actual = hashTree(installDirectory, {});
    QMap<QString, QByteArray> expected;
    for (auto it = release2.cbegin(); it != release2.cend(); ++it)
        expected.insert(it.key(), sha256(it.value()).toHex());
    QVERIFY2(actual == expected, qPrintable(describeDifference(actual, expected)));
    // The folders the update worked in have to be gone; the comparison above does not look below
    // .update.
    QVERIFY(!QFileInfo::exists(installDirectory + QStringLiteral("/.update/staging/2")));
    QVERIFY(!QFileInfo::exists(installDirectory + QStringLiteral("/.update/transfer")));
}

LOOM_TEST_MAIN(EndToEndSyncTest)
#include "tst_e2e_sync.moc"
