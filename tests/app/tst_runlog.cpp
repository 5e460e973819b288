/*
 * Checks the log file of one program run: URLs are hidden in it, lines have a fixed format, and
 * the file is deleted when the run ends unless something asked to keep it. A RunLog opens its file
 * and takes over Qt's messages when constructed, and decides about the file when destroyed, so the
 * braces around the logs below are part of the tests. What asks to keep a file is either keepLog()
 * on the object or markRunLogProblem(), which needs no object and may come from another thread.
 * When the file can't be made, the log stays inactive and the program goes on.
 */
#include "app/runlog.h"
#include "tests/support/deletablereader.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

namespace {

// Waits for the start of a fresh second, so two logs opened right after share a name.
void alignToSecondStart()
{
    // Lets go within about the first 50 ms of a second, which leaves some 950 ms for both logs. At
    // 340 ms past the second, for example, it sleeps in steps of 5 ms for about 660 ms.
    while (QDateTime::currentMSecsSinceEpoch() % 1000 > 50)
        QThread::msleep(5);
}

// The file's lines: they end in CR LF on Windows (the file is written in
// text mode), in LF elsewhere.
QStringList lines(const QByteArray &content)
{
#ifdef Q_OS_WIN
    const QString lineEnd = QStringLiteral("\r\n");
#else
    const QString lineEnd = QStringLiteral("\n");
#endif
    // The last line has a line end too, which would add an empty piece to the list; skipping it
    // keeps the line count exact.
    return QString::fromUtf8(content).split(lineEnd, Qt::SkipEmptyParts);
}

} // namespace

class RunLogTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void redaction_data();
    void redaction();
    void lineFormatAndLevels();
    void secondLogInSameSecondGetsItsOwnFile();
    void keepDecision_data();
    void keepDecision();
    void uncreatableFolderLeavesLogInactive();
    void unopenableFileLeavesLogInactive();
    void missingFolderIsCreated();

private:
    // Started in init() and stopped in cleanup(), so it is renewed for every test function and
    // every data row.
    TestFunctionHome m_home;
};

void RunLogTest::init()
{
    QVERIFY(m_home.start());
}

void RunLogTest::cleanup()
{
    m_home.stop();
}

void RunLogTest::redaction_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    const QString m = QStringLiteral("<URL已隐藏>");

    // Chinese text puts no blank after a URL, so the full-width comma has to end it, or the words
    // behind it would vanish as well.
    QTest::newRow("https then full-width comma")
        << QStringLiteral("下载 https://cdn.example.com/a/b.json?x=1，然后继续")
        << QStringLiteral("下载 %1，然后继续").arg(m);
    QTest::newRow("capitalised file drive path")
        << QStringLiteral("open FILE:///C:/Program%20Files/app.exe now")
        << QStringLiteral("open %1 now").arg(m);
    QTest::newRow("mail address untouched")
        << QStringLiteral("mail support@example.com today") << QStringLiteral("mail support@example.com today");
    QTest::newRow("bare host untouched")
        << QStringLiteral("host cdn.example.com:443/path") << QStringLiteral("host cdn.example.com:443/path");
    // A ';' ends a URL as a blank does, so the two addresses around it are replaced separately.
    QTest::newRow("several in one line")
        << QStringLiteral("a=http://one.example/x b=ftp://two.example/y;c=https://three.example")
        << QStringLiteral("a=%1 b=%1;c=%1").arg(m);
    QTest::newRow("brackets and quotes")
        << QStringLiteral("(https://a.example/p) [http://b.example] \"https://c.example/q\" 'ftp://d.example' <file:/e>")
        << QStringLiteral("(%1) [%1] \"%1\" '%1' <%1>").arg(m);
    QTest::newRow("full-width brackets and semicolon")
        << QStringLiteral("【https://a.example/x】（http://b.example）；https://c.example；")
        << QStringLiteral("【%1】（%1）；%1；").arg(m);
    QTest::newRow("scheme without slashes untouched")
        << QStringLiteral("https:example") << QStringLiteral("https:example");
    // One slash after the colon is enough, while the row above has none and stays. The match runs
    // to the blank, so " b" survives.
    QTest::newRow("mixed-case scheme, one slash")
        << QStringLiteral("HtTp:/host/a b") << QStringLiteral("%1 b").arg(m);
}

void RunLogTest::redaction()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(redactUrls(input), expected);
}

void RunLogTest::lineFormatAndLevels()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    RunLog log(dir.path());
    QVERIFY2(log.isActive(), qPrintable(log.errorString()));
    log.keepLog();

    qDebug().noquote() << "debug line https://secret.example/x";
    qInfo().noquote() << "info line";
    qWarning().noquote() << "warning line";
    qCritical().noquote() << "critical line";
    // Without noquote() Qt puts quotes around a QString, and they have to reach the file
    // unchanged.
    qDebug() << QStringLiteral("quoted");

    // The log is still open at this point, so lines must reach the file as they are logged, not
    // only at the end of the run.
    QFile file(log.filePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    QVERIFY(content.startsWith("\xEF\xBB\xBF"));
    QCOMPARE(content.count("\xEF\xBB\xBF"), 1);
    // Skips the three bytes of the byte-order mark, which would otherwise stop the first line from
    // matching.
    const QStringList all = lines(content.mid(3));
    // The log's own opening line plus the five messages above.
    QCOMPARE(all.size(), 6);

    const QRegularExpression linePattern(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} \\[([A-Z]+)\\] (.*)$"));
    const QStringList expected = {
        QStringLiteral("DEBUG|[日志] 本次运行日志文件： ") + QDir::toNativeSeparators(log.filePath()),
        QStringLiteral("DEBUG|debug line <URL已隐藏>"),
        QStringLiteral("INFO|info line"),
        QStringLiteral("WARNING|warning line"),
        QStringLiteral("CRITICAL|critical line"),
        QStringLiteral("DEBUG|\"quoted\""),
    };
    for (int i = 0; i < all.size(); ++i) {
        const QRegularExpressionMatch match = linePattern.match(all.at(i));
        QVERIFY2(match.hasMatch(), qPrintable(all.at(i)));
        QCOMPARE(match.captured(1) + QLatin1Char('|') + match.captured(2), expected.at(i));
    }
    QFile::remove(log.filePath());
}

// Two runs in the same second once shared one file, and the clean one
// deleted it with the failing one's lines.
void RunLogTest::secondLogInSameSecondGetsItsOwnFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString firstPath;
    QString secondPath;
    qint64 second = 0;
    // Retry in the rare case the second ticks over between the two opens.
    for (int attempt = 0; attempt < 3 && !secondPath.endsWith(QLatin1String("_2.log")); ++attempt) {
        // Clears what the previous attempt left. The failing run's file is kept on purpose and
        // would still be there.
        for (const QString &name : QDir(dir.path()).entryList(QDir::Files))
            QVERIFY(QFile::remove(dir.filePath(name)));
        alignToSecondStart();
        second = QDateTime::currentSecsSinceEpoch();
        {
            // This log is closed before the next one opens, but its file stays because of
            // keepLog(). That is what makes the plain name already taken for the second log.
            RunLog failing(dir.path());
            QVERIFY(failing.isActive());
            failing.keepLog();
            firstPath = failing.filePath();
            qWarning("a line of the failing run");
        }
        // Destroyed at the end of the loop body, so its file must be gone by the checks below.
        RunLog clean(dir.path());
        QVERIFY(clean.isActive());
        secondPath = clean.filePath();
        qWarning("a line of the clean run");
    }
    // For second 1700000000 the names are app_1700000000.log and app_1700000000_2.log.
    QCOMPARE(firstPath, QDir(dir.path()).filePath(QStringLiteral("app_%1.log").arg(second)));
    QCOMPARE(secondPath, QDir(dir.path()).filePath(QStringLiteral("app_%1_2.log").arg(second)));
    QVERIFY(!QFileInfo::exists(secondPath));
    QFile file(firstPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    QVERIFY(content.startsWith("\xEF\xBB\xBF"));
    // A second opening line would mean that the clean run had written into the first file.
    QCOMPARE(content.count("[日志] 本次运行日志文件："), 1);
    QVERIFY(content.contains("a line of the failing run"));
    QVERIFY(!content.contains("a line of the clean run"));
}

void RunLogTest::keepDecision_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("kept");
    QTest::newRow("clean run") << QStringLiteral("none") << false;
    QTest::newRow("keepLog") << QStringLiteral("keepLog") << true;
    QTest::newRow("problem from another thread") << QStringLiteral("problem") << true;
    // A problem marked before this log began belongs to no run of it.
    QTest::newRow("problem before the log opened") << QStringLiteral("earlier") << false;
}

void RunLogTest::keepDecision()
{
    QFETCH(QString, how);
    QFETCH(bool, kept);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    DeletableReader reader;
    QString path;
    if (how == QLatin1String("earlier"))
        markRunLogProblem();
    {
        RunLog log(dir.path());
        QVERIFY(log.isActive());
        path = log.filePath();
        // Our own handle keeps the content readable even after the file is deleted.
        QVERIFY(reader.open(path));
        if (how == QLatin1String("keepLog")) {
            log.keepLog();
        } else if (how == QLatin1String("problem")) {
            // The mark is set on another thread while the log belongs to this one. The wait has a
            // limit, so a hang fails the row and doesn't block the whole test.
            std::unique_ptr<QThread> thread(QThread::create(markRunLogProblem));
            thread->start();
            QVERIFY(thread->wait(5000));
        }
    }
    // Read after the block, because the line that states the decision is written while the log is
    // being destroyed.
    const QString content = QString::fromUtf8(reader.readAll());
    reader.close(); // a file deleted on Windows goes with its last handle
    QCOMPARE(QFile::exists(path), kept);
    const QString keepLine = QStringLiteral("[日志] 更新失败或出现下载异常提示，保留本次运行日志。");
    const QString deleteLine = QStringLiteral("[日志] 下载器正常退出，删除本次运行日志。");
    QVERIFY2(content.contains(kept ? keepLine : deleteLine), qPrintable(content));
    QVERIFY(!content.contains(kept ? deleteLine : keepLine));
}

void RunLogTest::uncreatableFolderLeavesLogInactive()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A plain file in place of a parent folder makes creating the folder fail whatever rights the
    // user has.
    const QString blocker = dir.filePath(QStringLiteral("plain-file"));
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString target = blocker + QStringLiteral("/logs");

    RunLog log(target);
    QVERIFY(!log.isActive());
    QVERIFY(log.filePath().isEmpty());
    QCOMPARE(log.errorString(), QStringLiteral("无法创建系统下载目录：%1").arg(QDir::toNativeSeparators(target)));
    // Logging must go on working when no log file could be made.
    qDebug() << "still running";
}

void RunLogTest::unopenableFileLeavesLogInactive()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Folders in the place of every name the log could take in the next seconds.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The name is taken from the second in which the log opens, so ten names in a row allow for a
    // slow start.
    for (qint64 t = now; t < now + 10; ++t)
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("app_%1.log").arg(t)));

    RunLog log(dir.path());
    QVERIFY(!log.isActive());
    QVERIFY(log.filePath().isEmpty());
    // The pattern has no room for "_2": a name blocked by a folder is reported, not replaced by
    // the next one. The path is escaped because its backslashes and dots would otherwise act as
    // pattern characters.
    const QRegularExpression message(QStringLiteral("^无法创建日志文件：%1app_\\d+\\.log（.+）$")
                                         .arg(QRegularExpression::escape(QDir::toNativeSeparators(dir.path() + QLatin1Char('/')))));
    QVERIFY2(message.match(log.errorString()).hasMatch(), qPrintable(log.errorString()));
    // No handler was installed: nothing is written anywhere in the folder.
    qDebug() << "still running";
    // QDir::Files leaves out the ten blocking folders, so the list is empty unless a log file was
    // written.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

void RunLogTest::missingFolderIsCreated()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // None of the three levels exists, so the whole chain has to be created and not just the last
    // folder.
    const QString target = dir.filePath(QStringLiteral("a/b/c"));
    RunLog log(target);
    QVERIFY(log.isActive());
    QCOMPARE(QFileInfo(log.filePath()).absolutePath(), target);
    QVERIFY(QFileInfo(log.filePath()).fileName().contains(QRegularExpression(QStringLiteral("^app_\\d+\\.log$"))));
}

LOOM_TEST_MAIN(RunLogTest)
#include "tst_runlog.moc"
