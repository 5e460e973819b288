#include "app/languageutilities.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"
#include "ui/update/updatestatustext.h"

#include <QCoreApplication>
#include <QtTest>

class UpdateStatusTextTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void statusSentences_data();
    void statusSentences();
    void estimate_data();
    void estimate();
};

void UpdateStatusTextTest::initTestCase() { LanguageUtilities::instance()->loadTranslations(); }

void UpdateStatusTextTest::statusSentences_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("backendText");
    QTest::addColumn<QString>("shown");

    QTest::newRow("checking files, chinese") << QStringLiteral("zh_CN")
                                             << QStringLiteral("当前状态: 正在校验本地文件 12/340")
                                             << QStringLiteral("正在校验本地文件 12/340");
    QTest::newRow("checking files, english") << QStringLiteral("en")
                                             << QStringLiteral("当前状态: 正在校验本地文件 12/340")
                                             << QStringLiteral("Checking local files 12/340");
    QTest::newRow("checking files, german") << QStringLiteral("de")
                                            << QStringLiteral("当前状态: 正在校验本地文件 12/340")
                                            << QStringLiteral("Lokale Dateien werden geprüft 12/340");
    QTest::newRow("checking files with a tail is not the pattern")
        << QStringLiteral("en") << QStringLiteral("当前状态: 正在校验本地文件 12/340 ")
        << QStringLiteral("当前状态: 正在校验本地文件 12/340 ");
    QTest::newRow("checking files without numbers")
        << QStringLiteral("en") << QStringLiteral("当前状态: 正在校验本地文件 a/b")
        << QStringLiteral("当前状态: 正在校验本地文件 a/b");
    QTest::newRow("registering this product") << QStringLiteral("en")
                                              << QStringLiteral("当前状态: 正在注册 Tandrel Loom 软件信息")
                                              << QStringLiteral("Registering Tandrel Loom software information");
    QTest::newRow("registering the sibling name shows this product")
        << QStringLiteral("zh_CN") << QStringLiteral("当前状态: 正在注册 Corvelle 软件信息")
        << QStringLiteral("正在注册 Tandrel Loom 软件信息");
    QTest::newRow("registering another name") << QStringLiteral("en")
                                              << QStringLiteral("当前状态: 正在注册 Other 软件信息")
                                              << QStringLiteral("当前状态: 正在注册 Other 软件信息");
    QTest::newRow("table, english") << QStringLiteral("en") << QStringLiteral("当前状态: 正在下载更新文件")
                                    << QStringLiteral("Downloading update files");
    QTest::newRow("table, rolling back german")
        << QStringLiteral("de") << QStringLiteral("当前状态: 更新失败，正在回滚")
        << QStringLiteral("Update fehlgeschlagen, Änderungen werden rückgängig gemacht");
    QTest::newRow("table, chinese") << QStringLiteral("zh_CN")
                                    << QStringLiteral("当前状态: 正在比较本地与服务器文件清单")
                                    << QStringLiteral("正在比较本地与服务器文件清单");
    QTest::newRow("table entry without its prefix") << QStringLiteral("en") << QStringLiteral("正在下载更新文件")
                                                    << QStringLiteral("正在下载更新文件");
    QTest::newRow("unknown sentence unchanged") << QStringLiteral("en") << QStringLiteral("当前状态: 正在做别的事")
                                                << QStringLiteral("当前状态: 正在做别的事");
    QTest::newRow("empty") << QStringLiteral("en") << QString() << QString();
}

void UpdateStatusTextTest::statusSentences()
{
    QFETCH(QString, language);
    QFETCH(QString, backendText);
    QFETCH(QString, shown);
    LanguageUtilities::instance()->setCurrentLanguage(language);
    QCOMPARE(LanguageUtilities::instance()->currentLanguage(), language);
    QCOMPARE(displayUpdateStatus(backendText), shown);
}

void UpdateStatusTextTest::estimate_data()
{
    QTest::addColumn<int>("percent");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<int>("minutes");
    QTest::newRow("0 %") << 0 << qint64(600000) << 0;
    QTest::newRow("1 %") << 1 << qint64(600000) << 0;
    QTest::newRow("not started") << 50 << qint64(-1) << 0;
    QTest::newRow("50 % after 30 s") << 50 << qint64(30000) << 1;
    QTest::newRow("10 % after 5 min") << 10 << qint64(300000) << 45;
    QTest::newRow("2 % at once") << 2 << qint64(0) << 1;
    QTest::newRow("just over a minute rounds up") << 50 << qint64(60001) << 2;
    QTest::newRow("exactly two minutes") << 50 << qint64(120000) << 2;
    QTest::newRow("100 %") << 100 << qint64(900000) << 1;
}

void UpdateStatusTextTest::estimate()
{
    QFETCH(int, percent);
    QFETCH(qint64, elapsedMs);
    QFETCH(int, minutes);
    QCOMPARE(estimatedRemainingMinutes(percent, elapsedMs), minutes);

    LanguageUtilities::instance()->setCurrentLanguage(QStringLiteral("zh_CN"));
    const QString expected = minutes == 0 ? QStringLiteral("正在估算剩余时间")
                                          : QStringLiteral("预计剩余不到 %1 分钟").arg(minutes);
    QCOMPARE(updateEstimateText(percent, elapsedMs), expected);
}

LOOM_TEST_MAIN(UpdateStatusTextTest)
#include "tst_updatestatustext.moc"
