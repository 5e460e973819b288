/*
 * Runs the downloader as a child process and judges it from outside: by its exit code, by whether
 * it keeps running, by its standard error and by the log it writes into the download folder. Tests
 * that read the log create a LogWatch before they start the process, because it prepares and opens
 * the files the program may choose as its log. They copy the text out, wait for or kill the
 * process, and then call removeUnused(), which closes the readers, so nothing can be read through
 * the watch afterwards. m_home is started before and stopped after each test run.
 */
#include "tests/support/deletablereader.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"
#include "tests/support/testtools.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

QString downloaderPath() { return toolPath(QStringLiteral("TandrelLoomDownloader")); }

// A function and not a constant, so that the home folder is asked for at each call, after init()
// has run, and not once while the test program loads.
QString downloadDir() { return QDir::homePath() + QStringLiteral("/Downloads"); }

// The log is written in text mode: its lines end in CR LF on Windows.
#ifdef Q_OS_WIN
const QString kLineEnd = QStringLiteral("\r\n");
#else
const QString kLineEnd = QStringLiteral("\n");
#endif

// The program names its log after the second it starts in. Creating the
// candidates first and holding them open lets the test read a log that the
// program deletes at exit.
struct LogWatch
{
    std::vector<std::unique_ptr<DeletableReader>> files;

    // The program has to start within the given seconds to be found. With 30 and a present second
    // of 1000, the files app_1000.log to app_1029.log are made; a log named after a later second
    // would not be watched.
    explicit LogWatch(int seconds)
    {
        QDir().mkpath(downloadDir());
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        for (qint64 t = now; t < now + seconds; ++t) {
            const QString path = QDir(downloadDir()).filePath(QStringLiteral("app_%1.log").arg(t));
            // Opening for writing creates the file empty, which is how content() later tells an
            // unused candidate from the log. A candidate that cannot be created or opened is left
            // out.
            QFile create(path);
            if (!create.open(QIODevice::WriteOnly))
                continue;
            create.close();
            auto file = std::make_unique<DeletableReader>();
            if (file->open(path))
                files.push_back(std::move(file));
        }
    }

    // Content of the one candidate the program wrote to, and its path.
    QString content(QString *path = nullptr) const
    {
        // An empty result means that nothing has been written so far, and *path then keeps its old
        // value. Tests can therefore poll this, or take an empty path as a sign that no log was
        // written.
        for (const auto &file : files) {
            const QByteArray bytes = file->readAll();
            if (!bytes.isEmpty()) {
                if (path)
                    *path = file->fileName();
                return QString::fromUtf8(bytes);
            }
        }
        return QString();
    }

    // Candidates nobody wrote to are removed, so they do not look like kept
    // logs, and every handle is closed (a file deleted on Windows goes with
    // its last one).
    void removeUnused()
    {
        for (const auto &file : files) {
            // Relies on readAll() giving the whole content again, although content() may have read
            // the same file before; a used log must not look empty here and be removed.
            if (file->readAll().isEmpty())
                QFile::remove(file->fileName());
            file->close();
        }
        files.clear();
    }
};

} // namespace

class EntryPointTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void noArgumentsOpensWizardAndLogsIdentity();
    void rejectedCommandLine_data();
    void rejectedCommandLine();
    void acceptedCommandLine_data();
    void acceptedCommandLine();
    void uncreatableDownloadFolderStillRuns();

private:
    TestFunctionHome m_home;
};

// QtTest calls this before each test function and each data row; when it fails, that run is
// skipped.
void EntryPointTest::init()
{
    QVERIFY(m_home.start());
}

void EntryPointTest::cleanup()
{
    m_home.stop();
}

void EntryPointTest::noArgumentsOpensWizardAndLogsIdentity()
{
    LogWatch watch(60);
    QProcess process;
    process.start(downloaderPath(), QStringList());
    QVERIFY(process.waitForStarted());
    // Taken while the process is running, since processId() returns 0 after it has ended.
    const qint64 pid = process.processId();

    QString log;
    QString logPath;
    // The assignment within the condition reads the log anew at each poll, so log and logPath hold
    // what the last poll found.
    QTRY_VERIFY_WITH_TIMEOUT((log = watch.content(&logPath)).contains(QStringLiteral("argv[0]")), 20000);
    // Still running: the wizard window keeps the event loop alive.
    QVERIFY(!process.waitForFinished(300));
    // A killed program does not reach its normal exit, where it would delete its log, so the test
    // removes the file itself below.
    process.kill();
    process.waitForFinished();
    watch.removeUnused();
    QFile::remove(logPath);

    // The log is checked only after the clean-up, because a failing check returns at once and
    // would leave the files behind.
    QVERIFY2(log.contains(QStringLiteral("[DEBUG] Application version: \"2026.07.09.08\"")), qPrintable(log));
    // The line end makes the number complete: without it, process id 123 would also match a logged
    // 1234.
    QVERIFY(log.contains(QStringLiteral("[DEBUG] [启动] 进程 ID： %1").arg(pid) + kLineEnd));
    QVERIFY(log.contains(QStringLiteral("[DEBUG] [日志] 本次运行日志文件： ") + QDir::toNativeSeparators(logPath)));
    QVERIFY(log.contains(QStringLiteral("[DEBUG] [启动参数] 业务参数数量：0") + kLineEnd));
    // As the command line gives it: QProcess writes the native path on Windows.
    QVERIFY(log.contains(QStringLiteral("[DEBUG] [启动参数] argv[0]：") + QDir::toNativeSeparators(downloaderPath())));
    QVERIFY(!log.contains(QStringLiteral("argv[1]")));
    QVERIFY(!log.contains(QStringLiteral("删除本次运行日志")));
}

void EntryPointTest::rejectedCommandLine_data()
{
    // Every row must lead to exit code 2, and every row needs at least one argument, because
    // rejectedCommandLine() looks for the first one in the log.
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("one argument") << QStringList{QStringLiteral("TandrelLoom")};
    QTest::newRow("unknown product") << QStringList{QStringLiteral("Other"), QStringLiteral("/opt")};
    QTest::newRow("option twice") << QStringList{QStringLiteral("TandrelLoom"), QStringLiteral("/opt"),
                                                 QStringLiteral("--Simplicity"), QStringLiteral("--Simplicity")};
    QTest::newRow("option in lower case")
        << QStringList{QStringLiteral("TandrelLoom"), QStringLiteral("/opt"), QStringLiteral("--simplicity")};
    QTest::newRow("dot base") << QStringList{QStringLiteral("TandrelLoom"), QStringLiteral(".")};
    QTest::newRow("four arguments") << QStringList{QStringLiteral("TandrelLoom"), QStringLiteral("/opt"),
                                                   QStringLiteral("en"), QStringLiteral("extra")};
}

void EntryPointTest::rejectedCommandLine()
{
    QFETCH(QStringList, arguments);
    LogWatch watch(30);
    QProcess process;
    process.start(downloaderPath(), arguments);
    QVERIFY(process.waitForFinished(20000));
    // The exit code has a meaning only after a normal exit, so a crash is ruled out first.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 2);

    QString logPath;
    const QString log = watch.content(&logPath);
    // Has to stand between reading the log and the exists() check: it closes the readers, and an
    // open one could keep the deleted file present on Windows.
    watch.removeUnused();
    QVERIFY2(!logPath.isEmpty(), "the run wrote no log");
    QVERIFY2(!QFile::exists(logPath), "a rejected command line alone must not keep the log");
    QVERIFY(log.contains(QStringLiteral("[启动参数] 业务参数数量：%1").arg(arguments.size())));
    QVERIFY(log.contains(QStringLiteral("[启动参数] argv[1]：") + arguments.first()));
    QVERIFY(log.contains(QStringLiteral("[CRITICAL] ")));
    // The deletion line is the last thing written before the file goes.
    QVERIFY2(log.trimmed().endsWith(QStringLiteral("[DEBUG] [日志] 下载器正常退出，删除本次运行日志。")), qPrintable(log));
    QVERIFY(!log.contains(QStringLiteral("本次运行日志文件：") + kLineEnd));
}

void EntryPointTest::acceptedCommandLine_data()
{
    // "<work>" is a temporary folder, also the program's working directory, so
    // whatever the update window does stays inside it.
    QTest::addColumn<QStringList>("arguments");
    // Looked for as a part of the log, so a row can list just the neighbouring fields it is about.
    QTest::addColumn<QString>("expectedLine");
    // The values change on their way: the backslash is expected as a forward slash, zh-TW as
    // zh_HK, and the product name is added to the base path to form the installation folder.
    QTest::newRow("compact window, traditional chinese")
        << QStringList{QStringLiteral("TandrelLoom"), QStringLiteral("C:\\Program Files"), QStringLiteral("zh-TW"),
                       QStringLiteral("--Simplicity")}
        << QStringLiteral("appName=TandrelLoom installBasePath=C:/Program Files installDirectory=C:/Program "
                          "Files/TandrelLoom languageCode=zh_HK currentLanguage=zh_HK currentVersion=0.0.0 "
                          "simplicity=true allowSelfUpdate=true");
    QTest::newRow("full window, german")
        << QStringList{QStringLiteral("TandrelLoom"), QStringLiteral("<work>/apps"), QStringLiteral("de")}
        << QStringLiteral("installDirectory=<work>/apps/TandrelLoom languageCode=de currentLanguage=de "
                          "currentVersion=0.0.0 simplicity=false");
    // The arguments do not name the product by itself, yet the log must show it, both as appName
    // and as the last part of the installation folder.
    QTest::newRow("legacy form")
        << QStringList{QStringLiteral("https://cdn.example.com/Loom/update-manifest.json"), QStringLiteral("<work>/srv"),
                       QStringLiteral("1.1.1")}
        << QStringLiteral("appName=TandrelLoom installBasePath=<work>/srv installDirectory=<work>/srv/TandrelLoom");
}

void EntryPointTest::acceptedCommandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, expectedLine);
    // Declared before the process, so it is destroyed after it: when a check returns early, the
    // program is ended before its working directory is deleted.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    // The folder's name is known only at run time, so the rows carry a placeholder, and both the
    // arguments and the expected text receive the same path.
    arguments.replaceInStrings(QStringLiteral("<work>"), work.path());
    expectedLine.replace(QStringLiteral("<work>"), work.path());

    LogWatch watch(30);
    QProcess process;
    process.setWorkingDirectory(work.path());
    process.start(downloaderPath(), arguments);
    QVERIFY(process.waitForStarted());
    QString logPath;
    QString log;
    QTRY_VERIFY_WITH_TIMEOUT((log = watch.content(&logPath)).contains(QStringLiteral("[启动参数] 重启参数：")), 20000);
    // The update window keeps the process running.
    const bool stillRunning = !process.waitForFinished(300);
    process.kill();
    process.waitForFinished();
    watch.removeUnused();
    QFile::remove(logPath);
    QVERIFY2(stillRunning, "the update window should keep the event loop running");

    QVERIFY2(log.contains(QStringLiteral("[启动参数] 更新参数：")), qPrintable(log));
    QVERIFY2(log.contains(expectedLine), qPrintable(log));
    // The built-in manifest address is blanked like every address in the log.
    QVERIFY(log.contains(QStringLiteral("manifestSource=<URL已隐藏>")));
    // Nothing went wrong before the window took over (what the update does next is its own business).
    QVERIFY(!log.left(log.indexOf(QStringLiteral("[启动参数] 重启参数："))).contains(QStringLiteral("[CRITICAL] ")));
}

void EntryPointTest::uncreatableDownloadFolderStillRuns()
{
#ifdef Q_OS_WIN
    // QSKIP returns from the function, so on Windows nothing below it is run.
    QSKIP("the download folder is the user's Downloads known folder on Windows, which no environment of one run "
          "can move; moving it in the registry would move it for every program of the user");
#endif
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile blocker(dir.filePath(QStringLiteral("file")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString configHome = dir.filePath(QStringLiteral("config"));
    QVERIFY(QDir().mkpath(configHome));
    QFile userDirs(configHome + QStringLiteral("/user-dirs.dirs"));
    QVERIFY(userDirs.open(QIODevice::WriteOnly));
    // On Linux, Qt takes the download folder from this file in the configuration folder. The path
    // names a folder below the blocking file.
    userDirs.write(QStringLiteral("XDG_DOWNLOAD_DIR=\"%1/sub\"\n").arg(blocker.fileName()).toUtf8());
    userDirs.close();

    // A copy of the test's own environment, in which only the configuration folder is replaced for
    // the child.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(downloaderPath(), {QStringLiteral("TandrelLoom")});
    QVERIFY(process.waitForFinished(20000));
    // The lone argument is the "one argument" case of rejectedCommandLine_data(), so exit code 2
    // shows that the program went on to check its arguments in spite of the missing folder. The
    // message is read from standard error, as the log's folder cannot be created.
    QCOMPARE(process.exitCode(), 2);
    const QString errors = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(errors.contains(QStringLiteral("无法创建系统下载目录：%1/sub").arg(blocker.fileName())), qPrintable(errors));
    // QDir::exists() is true for folders only, so this confirms that the program did not replace
    // the file with a folder.
    QCOMPARE(QDir(blocker.fileName()).exists(), false);
}

LOOM_TEST_MAIN(EntryPointTest)
#include "tst_entrypoint.moc"
