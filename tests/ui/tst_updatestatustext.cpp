/*
 * Checks the texts an update window shows for the engine's status sentences, the remaining time
 * and failures. The engine reports in Chinese with a fixed prefix, and displayUpdateStatus() turns
 * a sentence it knows into the current language. Some tests compare fixed pairs of input and
 * output; others walk the engine's sentence list and the range of error kinds against twelve
 * translation files. The current language is shared state in LanguageUtilities, so a test that
 * depends on it sets it first, after initTestCase() has loaded the translations.
 */
#include "app/languageutilities.h"
#include "app/productprofile.h"
#include "app/statussentences.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"
#include "ui/failurereason.h"
#include "ui/update/updatestatustext.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QtTest>

namespace {

// Every sentence the engine can report: the fixed ones and the two with values.
QList<QPair<QString, QString>> engineSentences() // (sentence, key)
{
    // Each sentence travels with its key, so a test can look into the translation file directly as
    // well as ask displayUpdateStatus() about the same sentence.
    QList<QPair<QString, QString>> sentences;
    for (const StatusSentences::Entry &entry : StatusSentences::fixedSentences())
        sentences.append({StatusSentences::sentence(entry.step), QLatin1String(entry.key)});
    // 3 and 40 are sample counts. The numbers differ at run time, so the sentence is recognised by
    // its pattern and a single key covers it.
    sentences.append({StatusSentences::checkingFiles(3, 40), QLatin1String(StatusSentences::checkingFilesKey())});
    sentences.append({StatusSentences::registering(ProductProfile::productDisplayName()),
                      QLatin1String(StatusSentences::registeringKey())});
    return sentences;
}

QJsonObject translationFile(const QString &code)
{
    QFile file(QStringLiteral(":/JsonLanguage/%1.json").arg(code));
    // A file that cannot be opened ends as an empty object, just like content that is not a JSON
    // object. Nothing is reported here; the callers' checks on the result are what fail.
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    QByteArray content = file.readAll();
    // These three bytes are the UTF-8 byte order mark. It is not part of the JSON text, so a file
    // saved with it is read like one without.
    if (content.startsWith("\xEF\xBB\xBF"))
        content.remove(0, 3);
    return QJsonDocument::fromJson(content).object();
}

} // namespace

class UpdateStatusTextTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void statusSentences_data();
    void statusSentences();
    void estimate_data();
    void estimate();
    void everyEngineSentenceIsTranslated_data();
    void everyEngineSentenceIsTranslated();
    void sentencesAreSpelledInOnePlace();
    void failureReasonsByKind_data();
    void failureReasonsByKind();
    void everyKindHasATranslatedReason_data();
    void everyKindHasATranslatedReason();
};

// Runs once before the first test, so the tests only switch between languages that are already
// loaded.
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
    // The pattern has to match the whole text. One trailing blank makes it an unknown sentence,
    // which is shown as it came, prefix included.
    QTest::newRow("checking files with a tail is not the pattern")
        << QStringLiteral("en") << QStringLiteral("当前状态: 正在校验本地文件 12/340 ")
        << QStringLiteral("当前状态: 正在校验本地文件 12/340 ");
    QTest::newRow("checking files without numbers")
        << QStringLiteral("en") << QStringLiteral("当前状态: 正在校验本地文件 a/b")
        << QStringLiteral("当前状态: 正在校验本地文件 a/b");
    QTest::newRow("registering this product") << QStringLiteral("en")
                                              << QStringLiteral("当前状态: 正在注册 Tandrel Loom 软件信息")
                                              << QStringLiteral("Registering Tandrel Loom software information");
    // The received name is only recognised, not repeated: the text shown carries this product's
    // own name. The next row has a name that is not recognised, so its sentence stays unchanged.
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
    // The prefix is part of what is matched. Without it the sentence stays Chinese, although the
    // table row above shows that the prefixed form is translated.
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
    // Confirms that the switch took effect, so a language that could not be selected is not
    // mistaken for a wrong translation.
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
    // A negative elapsed time stands for a run that has not started. Like the rows at 0 % and 1 %,
    // it gives 0 minutes, meaning that there is no estimate yet.
    QTest::newRow("not started") << 50 << qint64(-1) << 0;
    // The expected minutes fit elapsed * (100 - percent) / percent, rounded up: 30000 * 50 / 50
    // leaves 30 s, so 1 minute.
    QTest::newRow("50 % after 30 s") << 50 << qint64(30000) << 1;
    // 300000 * 90 / 10 leaves 2700000 ms, exactly 45 minutes.
    QTest::newRow("10 % after 5 min") << 10 << qint64(300000) << 45;
    // With nothing elapsed the formula gives 0, yet 1 is expected, because 0 is kept for having no
    // estimate. The 100 % row meets the same lower limit.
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
    // 0 minutes selects the sentence that says the time is still being estimated; any other value
    // is put into the "less than" sentence.
    const QString expected = minutes == 0 ? QStringLiteral("正在估算剩余时间")
                                          : QStringLiteral("预计剩余不到 %1 分钟").arg(minutes);
    QCOMPARE(updateEstimateText(percent, elapsedMs), expected);
}

void UpdateStatusTextTest::everyEngineSentenceIsTranslated_data()
{
    QTest::addColumn<QString>("language");
    // Each code serves twice, as the name of a translation file and as the value for
    // setCurrentLanguage(), so a new entry has to be valid for both.
    const QStringList codes{QStringLiteral("zh_CN"), QStringLiteral("en"), QStringLiteral("ja"),
                            QStringLiteral("ko"),    QStringLiteral("ru"), QStringLiteral("es"),
                            QStringLiteral("pt"),    QStringLiteral("it"), QStringLiteral("de"),
                            QStringLiteral("fr"),    QStringLiteral("pl"), QStringLiteral("zh_HK")};
    for (const QString &code : codes)
        QTest::newRow(qPrintable(code)) << code;
}

// A sentence without a key in some language reaches that language's window
// as the engine's Chinese text.
void UpdateStatusTextTest::everyEngineSentenceIsTranslated()
{
    QFETCH(QString, language);
    const QJsonObject file = translationFile(language);
    QVERIFY2(!file.isEmpty(), qPrintable(language));
    LanguageUtilities::instance()->setCurrentLanguage(language);
    QCOMPARE(LanguageUtilities::instance()->currentLanguage(), language);
    // Problems are gathered instead of failing at once, so one run names every gap a language has.
    QStringList problems;
    for (const auto &sentence : engineSentences()) {
        // First the file must hold a text for the key, then the display must really use it. The
        // second check works for Chinese too: a recognised sentence loses its prefix, so unchanged
        // text means it was not recognised.
        if (file.value(sentence.second).toString().trimmed().isEmpty())
            problems.append(QStringLiteral("%1 has no %2").arg(sentence.first, sentence.second));
        else if (displayUpdateStatus(sentence.first) == sentence.first)
            problems.append(QStringLiteral("%1 is shown untranslated").arg(sentence.first));
    }
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("; "))));
}

// The engine's sentences come from the one list: no other source of the
// program spells the status prefix.
void UpdateStatusTextTest::sentencesAreSpelledInOnePlace()
{
    // The source folder is fixed at build time, so this test needs the source tree to be present
    // where it runs.
    const QString root = QStringLiteral(LOOM_SOURCE_DIR);
    QStringList elsewhere;
    int scanned = 0;
    // The tests folder is not in this list, which is why the prefixed sentences written out in
    // this test do not count. A new source folder has to be added here to be covered.
    for (const QString &folder : {QStringLiteral("app"), QStringLiteral("sync"), QStringLiteral("update"),
                                  QStringLiteral("net"), QStringLiteral("wizard"), QStringLiteral("ui"),
                                  QStringLiteral("tools")}) {
        QDirIterator it(root + QLatin1Char('/') + folder, {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                        QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString relative = QDir(root).relativeFilePath(path);
            // The list itself, header and implementation, is the one place where the prefix
            // belongs.
            if (relative.startsWith(QLatin1String("app/statussentences.")))
                continue;
            QFile file(path);
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
            ++scanned;
            // The prefix is trimmed before the search, so a copy that lacks the blank after the
            // colon is found as well.
            if (QString::fromUtf8(file.readAll()).contains(StatusSentences::prefix().trimmed()))
                elsewhere.append(relative);
        }
    }
    // A missing folder yields no files and no error. Without this lower limit a wrong root would
    // scan nothing and the test would pass.
    QVERIFY(scanned > 50);
    QVERIFY2(elsewhere.isEmpty(), qPrintable(elsewhere.join(QLatin1Char(' '))));
}

void UpdateStatusTextTest::failureReasonsByKind_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("engineText");
    QTest::addColumn<QString>("shown");
    // The text carries a server address with port, path and query. The rows below expect only the
    // host name in brackets, so none of the rest may reach the window.
    const QString download = QStringLiteral("文件下载失败：data/big.bin，服务器 http://cdn.example.com:8443/pool/data/big.bin?t=secret 返回 HTTP 503");
    QTest::newRow("network, english, host only")
        << QStringLiteral("en") << int(ErrorKind::Network) << download
        << QStringLiteral("Cannot reach the server or the download was interrupted. Check your network connection "
                          "(cdn.example.com)");
    QTest::newRow("network, chinese")
        << QStringLiteral("zh_CN") << int(ErrorKind::Network) << download
        << QStringLiteral("无法连接服务器或下载中断，请检查网络连接 (cdn.example.com)");
    // The sentence does not decide: the same words under another kind read as that kind.
    QTest::newRow("kind, not the sentence") << QStringLiteral("de") << int(ErrorKind::Storage)
                                            << QStringLiteral("文件下载失败：data/big.bin")
                                            << QStringLiteral("Lokale Dateien können nicht gelesen oder geschrieben "
                                                              "werden. Prüfen Sie Speicherplatz und Berechtigungen");
    // Without an engine text there is no host to show, so the sentence stands without brackets.
    QTest::newRow("file in use, russian") << QStringLiteral("ru") << int(ErrorKind::FileInUse) << QString()
                                          << QStringLiteral("Обновляемые файлы используются другой программой");
    QTest::newRow("no kind is unknown") << QStringLiteral("en") << int(ErrorKind::None) << QStringLiteral("x")
                                        << QStringLiteral("An unknown error occurred");
}

// A window names a failure by its kind, in the user's language, and shows
// where it happened as the server's name alone.
void UpdateStatusTextTest::failureReasonsByKind()
{
    QFETCH(QString, language);
    QFETCH(int, kind);
    QFETCH(QString, engineText);
    QFETCH(QString, shown);
    LanguageUtilities::instance()->setCurrentLanguage(language);
    // The kind travels through the data table as an int and becomes an ErrorKind again only here.
    QCOMPARE(failureReason(ErrorKind(kind), engineText), shown);
}

// Every kind has its own key, present in every language.
void UpdateStatusTextTest::everyKindHasATranslatedReason_data()
{
    // Calls the other data function for its rows, so both tests cover the same languages.
    everyEngineSentenceIsTranslated_data();
}

void UpdateStatusTextTest::everyKindHasATranslatedReason()
{
    QFETCH(QString, language);
    const QJsonObject file = translationFile(language);
    QSet<QString> keys;
    // Counts through the enum's numeric values. None is expected to lie outside this range, and a
    // kind added after Internal would not be visited until the upper limit is moved.
    for (int kind = int(ErrorKind::Cancelled); kind <= int(ErrorKind::Internal); ++kind) { // every kind there is
        const FailureReasonText text = failureReasonText(ErrorKind(kind));
        const QString key = QLatin1String(text.key);
        // Two kinds with the same key would show the same reason, so a repeated key fails even
        // when its translation exists.
        QVERIFY2(!keys.contains(key), qPrintable(key));
        keys.insert(key);
        QVERIFY2(!file.value(key).toString().trimmed().isEmpty(), qPrintable(language + QLatin1Char(' ') + key));
        // Traditional Chinese may share a sentence with the default; no other language may.
        if (!language.startsWith(QLatin1String("zh_")))
            QVERIFY2(file.value(key).toString() != QString::fromUtf8(text.defaultText), qPrintable(key));
    }
}

LOOM_TEST_MAIN(UpdateStatusTextTest)
#include "tst_updatestatustext.moc"
