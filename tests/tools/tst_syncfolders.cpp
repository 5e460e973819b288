#include "tests/support/temporaryhome.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"
#include "tests/support/testserver.h"
#include "tests/support/testtools.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// Whole loom-sync runs into folders that hold files this program never put
// there: a folder picked by hand, and names no manifest could carry.
namespace {

const QByteArray kApp("the application, release 1");
const QByteArray kPlugin("a plugin of release 1");

} // namespace

class SyncFoldersTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup() { m_server.reset(); }

    void handPickedFolderKeepsTheUsersFiles();
    void namesNoManifestCanHoldAreLeftAlone();
    void fileSystemWithoutMarks();

private:
    void serveRelease(int releaseId, const QList<QPair<QString, QByteArray>> &files);
    ToolRun sync(const QString &install) const
    {
        return runTool(QStringLiteral("loom-sync"),
                       {QStringLiteral("--manifest"), m_server->httpUrl(QStringLiteral("/m.json")).toString(),
                        QStringLiteral("--install"), install, QStringLiteral("--app"), QStringLiteral("FolderTest"),
                        QStringLiteral("--quiet"), QStringLiteral("--verbose")},
                       120000);
    }

    std::unique_ptr<TestServer> m_server;
};

void SyncFoldersTest::init()
{
    m_server.reset(new TestServer);
    QString error;
    QVERIFY2(m_server->start(&error), qPrintable(error));
    serveRelease(3, {{QStringLiteral("app.bin"), kApp}, {QStringLiteral("plugins/core.dll"), kPlugin}});
}

void SyncFoldersTest::serveRelease(int releaseId, const QList<QPair<QString, QByteArray>> &files)
{
    QJsonArray entries;
    for (const auto &file : files) {
        entries.append(QJsonObject{{QStringLiteral("path"), file.first},
                                   {QStringLiteral("size"), file.second.size()},
                                   {QStringLiteral("sha256"), sha256Hex(file.second)}});
        m_server->setResponse(QStringLiteral("/pool/%1/").arg(releaseId) + file.first, TestResponse::ok(file.second));
    }
    const QJsonObject manifest{
        {QStringLiteral("files"), entries},
        {QStringLiteral("managedRoots"), QJsonArray{QStringLiteral("plugins")}},
        {QStringLiteral("releaseId"), releaseId},
        {QStringLiteral("manifestVersion"), 1},
        {QStringLiteral("LatestVersion"), QStringLiteral("1.0")},
        {QStringLiteral("downURL"), m_server->httpUrl(QStringLiteral("/pool/%1/").arg(releaseId)).toString()}};
    m_server->setResponse(QStringLiteral("/m.json"), TestResponse::ok(QJsonDocument(manifest).toJson()));
}

void SyncFoldersTest::handPickedFolderKeepsTheUsersFiles()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString folder = home.path();
    const QStringList own{QStringLiteral(".ssh/id_ed25519"), QStringLiteral("Documents/letter.txt"),
                          QStringLiteral("plugins/my-own.dll"), QStringLiteral(".profile")};
    for (const QString &path : own)
        QVERIFY(writeFile(folder + QLatin1Char('/') + path, "the user's " + path.toUtf8()));

    const ToolRun run = sync(folder);

    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QCOMPARE(run.lines, QStringList{QStringLiteral("updated=1 version=1.0")});
    for (const QString &path : own)
        QCOMPARE(readFile(folder + QLatin1Char('/') + path), "the user's " + path.toUtf8());
    QCOMPARE(readFile(folder + QStringLiteral("/app.bin")), kApp);
    QCOMPARE(readFile(folder + QStringLiteral("/plugins/core.dll")), kPlugin);
    QVERIFY2(run.err.contains(QStringLiteral("[保留非本程序文件]")) && run.err.contains(QStringLiteral("kept= 4")),
             qPrintable(run.err));

    // The next release drops the plugin and changes the application. The
    // folder is ours now as well, yet still the user's: only the dropped
    // plugin goes.
    const QByteArray app2("the application, release 4");
    serveRelease(4, {{QStringLiteral("app.bin"), app2}});
    const ToolRun next = sync(folder);
    QVERIFY2(next.exitCode == 0, qPrintable(next.err));
    QCOMPARE(readFile(folder + QStringLiteral("/app.bin")), app2);
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/plugins/core.dll")));
    for (const QString &path : own)
        QCOMPARE(readFile(folder + QLatin1Char('/') + path), "the user's " + path.toUtf8());
}

void SyncFoldersTest::namesNoManifestCanHoldAreLeftAlone()
{
    QTemporaryDir install;
    QVERIFY(install.isValid());
    const QString folder = install.path();
    ToolRun run = sync(folder);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));

#ifdef Q_OS_WIN
    // Names Windows itself would change (a trailing dot or blank) or take as a
    // device: a user makes them through the "\\?\" form, which passes them on
    // as they are. (A backslash separates folders there, and "a:b" is a
    // stream of the file "a".)
    const QStringList odd{QStringLiteral("ends with a dot."), QStringLiteral("plugins/ends with a blank "),
                          QStringLiteral("plugins/aux.txt")};
    QVERIFY(QDir(folder).mkpath(QStringLiteral("plugins")));
#else
    // Written by hand into the installed folder: one name the manifest rules
    // refuse outright, one that would read as another path, and more.
    const QStringList odd{QStringLiteral("notes:today.txt"), QStringLiteral("plugins/back\\slash.dll"),
                          QStringLiteral("ends with a dot."), QStringLiteral("plugins/ends with a blank ")};
#endif
    for (const QString &path : odd)
        QVERIFY(writeFileVerbatim(folder + QLatin1Char('/') + path, "odd"));
    QVERIFY(writeFile(folder + QStringLiteral("/stray.txt"), "a plain stray"));

    // Neither run fails, neither reports an update made for those names, and
    // both leave them as they are; the plain stray goes on the first.
    for (int round = 0; round < 2; ++round) {
        run = sync(folder);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(run.lines, QStringList{QStringLiteral("updated=%1 version=1.0").arg(round == 0 ? 1 : 0)});
        QCOMPARE(run.err.count(QStringLiteral("[跳过无法表示的名称]")), odd.size());
        for (const QString &path : odd)
            QCOMPARE(readFileVerbatim(folder + QLatin1Char('/') + path), QByteArray("odd"));
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/stray.txt")));
    }
}

void SyncFoldersTest::fileSystemWithoutMarks()
{
    // ramfs keeps no user extended attributes, like vfat or exfat: the
    // hidden/system marks of .update cannot be stored, and the sync runs anyway.
#ifdef Q_OS_WIN
    QSKIP("every Windows file system keeps the hidden and system attributes");
#endif
    RamfsVolume volume;
    QVERIFY(volume.isValid());
    if (!volume.mount())
        QSKIP("cannot mount a ramfs here (needs root)");
    const QString folder = volume.path() + QStringLiteral("/Loom");

    for (int round = 0; round < 2; ++round) {
        const ToolRun run = sync(folder);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(run.lines, QStringList{QStringLiteral("updated=%1 version=1.0").arg(round == 0 ? 1 : 0)});
        QCOMPARE(run.err.count(QStringLiteral("不能保存 .update 目录的隐藏和系统标记")), 1);
    }
    QCOMPARE(readFile(folder + QStringLiteral("/app.bin")), kApp);
}

LOOM_TEST_MAIN(SyncFoldersTest)
#include "tst_syncfolders.moc"
