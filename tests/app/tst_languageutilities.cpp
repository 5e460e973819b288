/*
 * Checks how language tags and locales are mapped to the twelve supported codes, how translation
 * files are loaded and looked up, and how the stored choice of language is read back. The tables
 * of texts and the current language live in one shared LanguageUtilities instance, so what one
 * slot loads or selects is still there in the next. Slots that look up texts therefore load what
 * they need first, either the fixture folder written in initTestCase() or a folder or resource of
 * their own. Expected texts use a default that no fixture file contains, which tells a failed
 * lookup from a found text.
 */
#include "app/languageutilities.h"
#include "tests/support/logcapture.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"
#include "tests/support/testfiles.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The order matters as well as the content: supportedLanguages() and languages() are compared with
// this as whole lists, and supportedLanguagesTable() picks native names by position, such as index
// 2 for "ja" and 6 for "pt".
const QStringList kCodes = {"zh_CN", "en", "ja", "ko", "ru", "es", "pt", "it", "de", "fr", "pl", "zh_HK"};

} // namespace

class LanguageUtilitiesTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void normalizeLanguageCode_data();
    void normalizeLanguageCode();
    void systemLanguageCode_data();
    void systemLanguageCode();
    void wizardLanguageForLocale_data();
    void wizardLanguageForLocale();
    void supportedLanguagesTable();
    void lookup_data();
    void lookup();
    void loadingReportsMissingFilesAndRebuilds();
    void setCurrentLanguageIsCaseSensitive();
    void embeddedTranslationsLoad();
    void preferredWizardLanguage_data();
    void preferredWizardLanguage();

private:
    void loadFixture();
    QTemporaryDir m_fixture;
};

// Qt Test runs this slot once, ahead of the others, so it is the place where the shared instance
// can still be seen unloaded. Those checks must stay above any load. The rest writes four of the
// twelve language files; the other eight are left out on purpose, so that lookups in a missing
// language can be tested.
void LanguageUtilitiesTest::initTestCase()
{
    // Nothing is loaded before the first loadTranslations(): defaults everywhere.
    LanguageUtilities *utilities = LanguageUtilities::instance();
    QCOMPARE(utilities, LanguageUtilities::instance());
    QCOMPARE(utilities->currentLanguage(), QStringLiteral("en"));
    QVERIFY(utilities->languages().isEmpty());
    QCOMPARE(utilities->text(QStringLiteral("Widget_Next"), QStringLiteral("下一步")), QStringLiteral("下一步"));
    // With no languages loaded even a supported code is refused, so the current language stays
    // "en".
    utilities->setCurrentLanguage(QStringLiteral("de"));
    QCOMPARE(utilities->currentLanguage(), QStringLiteral("en"));

    QVERIFY(m_fixture.isValid());
    const QString dir = m_fixture.path();
    // "en" with a byte-order mark, a non-string member and an empty text.
    QVERIFY(writeFile(dir + "/en.json",
                      QByteArray("\xEF\xBB\xBF") + R"({"Greeting": "Hello %1", "OnlyEn": "Only English",
                  "Empty": "", "Number": 5, "Button": "Next", "Hint": "Choose a folder"})"));
    QVERIFY(writeFile(dir + "/de.json", R"({"Greeting": "Hallo %1", "Empty": "", "Button": "Weiter",
                  "Hint": "Ordner wählen"})"));
    // Both the string and the object are left open, so parsing fails and the "malformed file" row
    // of lookup_data() gets the default.
    QVERIFY(writeFile(dir + "/ja.json", "{\"Greeting\": \"broken"));
    QVERIFY(writeFile(dir + "/zh_CN.json", u8R"({"Greeting": "你好 %1"})"));
}

// Puts the shared instance back to the fixture texts but leaves the current language alone, so
// callers that depend on it must set it themselves afterwards. The capture is in scope during the
// load because the missing files make it log errors.
void LanguageUtilitiesTest::loadFixture()
{
    LogCapture capture;
    LanguageUtilities::instance()->loadTranslationsFrom(m_fixture.path());
}

void LanguageUtilitiesTest::normalizeLanguageCode_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("traditional script wins over region") << "zh-Hant-TW" << "zh_HK";
    // The tag holds two hints that disagree: the script says simplified, the region says
    // traditional. The script decides.
    QTest::newRow("hans tested before hk") << "zh-Hans-HK" << "zh_CN";
    QTest::newRow("upper case and underscore") << "ZH_tw" << "zh_HK";
    QTest::newRow("zh alone") << "zh" << "zh_CN";
    QTest::newRow("zh macau") << "zh-MO" << "zh_HK";
    QTest::newRow("zh singapore") << "zh-SG" << "zh_CN";
    QTest::newRow("zh simplified code") << "zh_CN" << "zh_CN";
    QTest::newRow("region dropped") << "pt-BR" << "pt";
    QTest::newRow("variant dropped") << "de-DE-1996" << "de";
    QTest::newRow("no such file") << "nb-NO" << "en";
    QTest::newRow("unknown code") << "xx" << "en";
    QTest::newRow("word, not a tag") << "English" << "en";
    QTest::newRow("surrounding blanks") << "  de \t" << "de";
    QTest::newRow("empty") << "" << "en";
    // A malformed tag is refused as a whole: the good "fr" in front of the separator is not
    // rescued.
    QTest::newRow("dangling separator") << "fr-" << "en";
    // "abcdefghi" has nine letters, one more than a language subtag may have, so this too gives
    // "en" and not "fr".
    QTest::newRow("subtag too long") << "fr-abcdefghi" << "en";
    QTest::newRow("path-like input") << "../en" << "en";
    QTest::newRow("polish") << "pl-PL" << "pl";
}

void LanguageUtilitiesTest::normalizeLanguageCode()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    // The leading :: is needed. Inside the class the plain name finds the test slot of the same
    // name, which takes no arguments. The other slots named after the function they test do the
    // same.
    QCOMPARE(::normalizeLanguageCode(input), expected);
}

void LanguageUtilitiesTest::systemLanguageCode_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("expected");
    QTest::newRow("taiwan") << QLocale(QLocale::Chinese, QLocale::Taiwan) << "zh_HK";
    QTest::newRow("china") << QLocale(QLocale::Chinese, QLocale::China) << "zh_CN";
    QTest::newRow("brazil") << QLocale(QLocale::Portuguese, QLocale::Brazil) << "pt";
    QTest::newRow("norway") << QLocale(QLocale::NorwegianBokmal, QLocale::Norway) << "en";
    // The C locale names no real language, so it ends at the same fallback as an unsupported one.
    QTest::newRow("C locale") << QLocale::c() << "en";
}

void LanguageUtilitiesTest::systemLanguageCode()
{
    QFETCH(QLocale, locale);
    QFETCH(QString, expected);
    QCOMPARE(::systemLanguageCode(locale), expected);
}

void LanguageUtilitiesTest::wizardLanguageForLocale_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("expected");
    QTest::newRow("chinese taiwan") << QLocale(QLocale::Chinese, QLocale::Taiwan) << "zh_HK";
    QTest::newRow("chinese hong kong") << QLocale(QLocale::Chinese, QLocale::HongKong) << "zh_HK";
    QTest::newRow("chinese macau") << QLocale(QLocale::Chinese, QLocale::Macau) << "zh_HK";
    QTest::newRow("chinese singapore") << QLocale(QLocale::Chinese, QLocale::Singapore) << "zh_CN";
    QTest::newRow("chinese china") << QLocale(QLocale::Chinese, QLocale::China) << "zh_CN";
    QTest::newRow("portuguese brazil") << QLocale(QLocale::Portuguese, QLocale::Brazil) << "pt";
    QTest::newRow("korean") << QLocale(QLocale::Korean, QLocale::SouthKorea) << "ko";
    QTest::newRow("polish") << QLocale(QLocale::Polish, QLocale::Poland) << "pl";
    QTest::newRow("dutch") << QLocale(QLocale::Dutch, QLocale::Netherlands) << "en";
}

void LanguageUtilitiesTest::wizardLanguageForLocale()
{
    QFETCH(QLocale, locale);
    QFETCH(QString, expected);
    QCOMPARE(::wizardLanguageForLocale(locale), expected);
}

void LanguageUtilitiesTest::supportedLanguagesTable()
{
    const QVector<SupportedLanguage> &languages = supportedLanguages();
    QStringList codes;
    for (const SupportedLanguage &language : languages)
        codes << language.code;
    // Comparing the whole list catches a missing, extra or moved entry at once.
    QCOMPARE(codes, kCodes);
    QCOMPARE(languages.first().nativeName, QStringLiteral("简体中文"));
    QCOMPARE(languages.last().nativeName, QStringLiteral("繁體中文"));
    QCOMPARE(languages.at(2).nativeName, QStringLiteral("日本語"));
    QCOMPARE(languages.at(6).nativeName, QStringLiteral("Português"));
}

void LanguageUtilitiesTest::lookup_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("expected");
    // An empty language argument asks for the current language: with "de" current, "Greeting"
    // gives "Hallo %1".
    const QString none;
    QTest::newRow("current language") << "de" << "Greeting" << none << "Hallo %1";
    QTest::newRow("explicit language beats current") << "de" << "Greeting" << "en" << "Hello %1";
    // There is no silent fallback to English. The caller's default is returned although "en" has
    // the text.
    QTest::newRow("key only in en, current de") << "de" << "OnlyEn" << none << "默认";
    QTest::newRow("key only in en, asked in en") << "de" << "OnlyEn" << "en" << "Only English";
    // An empty text counts as no text, so an untranslated entry shows the default and not a blank
    // label.
    QTest::newRow("empty text") << "en" << "Empty" << none << "默认";
    QTest::newRow("non-string member") << "en" << "Number" << none << "默认";
    QTest::newRow("unknown key") << "en" << "Nope" << none << "默认";
    QTest::newRow("malformed file") << "en" << "Greeting" << "ja" << "默认";
    QTest::newRow("missing file") << "en" << "Greeting" << "ko" << "默认";
    // Unlike "ko", whose file is merely missing, "xx" is not in the table of languages; the lookup
    // treats both the same.
    QTest::newRow("language not loaded at all") << "en" << "Greeting" << "xx" << "默认";
    QTest::newRow("language code is case-sensitive") << "en" << "Greeting" << "DE" << "默认";
}

void LanguageUtilitiesTest::lookup()
{
    QFETCH(QString, current);
    QFETCH(QString, key);
    QFETCH(QString, language);
    QFETCH(QString, expected);
    // Loaded anew for every row, since slots that run before or after this one fill the shared
    // instance from other places.
    loadFixture();
    LanguageUtilities *utilities = LanguageUtilities::instance();
    utilities->setCurrentLanguage(current);
    // Makes sure the code was accepted. A refused one would leave the previous language in force
    // and the row would test the wrong table.
    QCOMPARE(utilities->currentLanguage(), current);
    QCOMPARE(utilities->text(key, QStringLiteral("默认"), language), expected);
}

void LanguageUtilitiesTest::loadingReportsMissingFilesAndRebuilds()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Only "de" exists in this folder. "Old" is dropped from the file later, while "Kept" gets a
    // new text.
    QVERIFY(writeFile(dir.filePath("de.json"), R"({"Old": "alt", "Kept": "bleibt"})"));

    LanguageUtilities *utilities = LanguageUtilities::instance();
    {
        LogCapture capture;
        utilities->loadTranslationsFrom(dir.path());
        const QStringList critical = capture.lines(QtCriticalMsg);
        // Twelve languages less the one file present leaves eleven errors.
        QCOMPARE(critical.size(), 11);
        // The system's own wording of a missing file, whatever the system.
        QFile missing(dir.filePath(QStringLiteral("zh_CN.json")));
        QVERIFY(!missing.open(QIODevice::ReadOnly));
        // "zh_CN" heads the table of languages, so its error has to come first; this pins the
        // loading order too.
        QCOMPARE(critical.first(), QStringLiteral("Unable to open file %1/zh_CN.json, error info: %2")
                                       .arg(dir.path(), missing.errorString()));
    }
    // A language whose file is missing is still selectable; it just has no texts.
    QCOMPARE(utilities->languages(), kCodes);
    utilities->setCurrentLanguage(QStringLiteral("ru"));
    QCOMPARE(utilities->currentLanguage(), QStringLiteral("ru"));
    QCOMPARE(utilities->text(QStringLiteral("Old"), QStringLiteral("默认"), QStringLiteral("de")), QStringLiteral("alt"));

    // Loading again rebuilds the tables instead of merging into them.
    loadFixture();
    // The fixture load in between has added texts of its own. After the next load from this
    // folder, neither "Old" from the first version nor "Greeting" from the fixture may be left.
    QVERIFY(writeFile(dir.filePath("de.json"), R"({"Kept": "neu"})"));
    {
        LogCapture capture;
        utilities->loadTranslationsFrom(dir.path());
    }
    QCOMPARE(utilities->text(QStringLiteral("Old"), QStringLiteral("默认"), QStringLiteral("de")), QStringLiteral("默认"));
    QCOMPARE(utilities->text(QStringLiteral("Kept"), QStringLiteral("默认"), QStringLiteral("de")), QStringLiteral("neu"));
    // The fixture's en.json had this key, but this folder has no en.json, so the "en" table must
    // have been emptied.
    QCOMPARE(utilities->text(QStringLiteral("Greeting"), QStringLiteral("默认"), QStringLiteral("en")), QStringLiteral("默认"));
    // The current language survives a reload.
    QCOMPARE(utilities->currentLanguage(), QStringLiteral("ru"));
}

void LanguageUtilitiesTest::setCurrentLanguageIsCaseSensitive()
{
    loadFixture();
    LanguageUtilities *utilities = LanguageUtilities::instance();
    utilities->setCurrentLanguage(QStringLiteral("de"));
    QCOMPARE(utilities->currentLanguage(), QStringLiteral("de"));
    // No value is normalised on the way in. normalizeLanguageCode() would make "zh_CN" of "zh-CN",
    // but here only an exact code counts and anything else leaves "de" in place.
    for (const QString &ignored : {QStringLiteral("EN"), QStringLiteral("zh_cn"), QStringLiteral("zh-CN"),
                                   QStringLiteral("xx"), QString(), QStringLiteral(" en")}) {
        utilities->setCurrentLanguage(ignored);
        QCOMPARE(utilities->currentLanguage(), QStringLiteral("de"));
    }
    utilities->setCurrentLanguage(QStringLiteral("zh_HK"));
    QCOMPARE(utilities->currentLanguage(), QStringLiteral("zh_HK"));
}

// Reads the embedded JSON files a second time on its own and compares them with what the loaded
// instance returns, so a text lost or altered by the loader shows up under its language and key.
void LanguageUtilitiesTest::embeddedTranslationsLoad()
{
    LanguageUtilities *utilities = LanguageUtilities::instance();
    {
        LogCapture capture;
        utilities->loadTranslations();
        const QStringList critical = capture.lines(QtCriticalMsg);
        // The captured errors become the failure message, so a broken resource is named in the
        // test output.
        QVERIFY2(critical.isEmpty(), qPrintable(critical.join('\n')));
    }
    QCOMPARE(utilities->languages(), kCodes);

    QJsonObject english;
    for (const QString &code : kCodes) {
        QFile file(QStringLiteral(":/JsonLanguage/%1.json").arg(code));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(code));
        QByteArray bytes = file.readAll();
        // The files may start with a UTF-8 byte-order mark, which is three bytes long.
        if (bytes.startsWith("\xEF\xBB\xBF"))
            bytes.remove(0, 3);
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
        QVERIFY2(document.isObject(), qPrintable(code + QLatin1String(": ") + error.errorString()));
        const QJsonObject object = document.object();
        QVERIFY2(!object.isEmpty(), qPrintable(code));
        if (code == QLatin1String("en"))
            english = object;
        // Every non-empty text in the file is what a lookup in that language gives.
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            // toString() gives an empty string for a member that is not a string, so numbers and
            // empty texts both end up expecting the default.
            const QString expected = it.value().toString().isEmpty() ? QStringLiteral("默认") : it.value().toString();
            QCOMPARE(utilities->text(it.key(), QStringLiteral("默认"), code), expected);
        }
    }

    // A key that "en" has and "de" lacks falls back to the caller's default.
    QFile german(QStringLiteral(":/JsonLanguage/de.json"));
    QVERIFY(german.open(QIODevice::ReadOnly));
    QByteArray germanBytes = german.readAll();
    if (germanBytes.startsWith("\xEF\xBB\xBF"))
        germanBytes.remove(0, 3);
    const QJsonObject germanObject = QJsonDocument::fromJson(germanBytes).object();
    QString onlyEnglish;
    // An empty onlyEnglish doubles as "nothing found yet" and ends the loop at the first hit. Keys
    // with an empty English text are passed over, because the last comparison below needs a real
    // text.
    for (auto it = english.constBegin(); it != english.constEnd() && onlyEnglish.isEmpty(); ++it) {
        if (!germanObject.contains(it.key()) && !it.value().toString().isEmpty())
            onlyEnglish = it.key();
    }
    // With a complete German file there is no key to try, which is no failure.
    if (onlyEnglish.isEmpty())
        QSKIP("the German translation has every English key");
    utilities->setCurrentLanguage(QStringLiteral("de"));
    QCOMPARE(utilities->text(onlyEnglish, QStringLiteral("默认")), QStringLiteral("默认"));
    QCOMPARE(utilities->text(onlyEnglish, QStringLiteral("默认"), QStringLiteral("en")),
             english.value(onlyEnglish).toString());
}

void LanguageUtilitiesTest::preferredWizardLanguage_data()
{
    QTest::addColumn<QString>("storeApplication");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("expected");
    // Depends on the machine running the test, so it is asked for and not written out as a code.
    const QString system = wizardSystemLanguage();
    const QString app = QStringLiteral("TandrelLoomDownloader");
    QTest::newRow("stored code") << app << QVariant("fr") << "fr";
    QTest::newRow("stored traditional chinese") << app << QVariant("zh_HK") << "zh_HK";
    // An invalid QVariant tells the test to write nothing at all, which differs from storing an
    // empty value.
    QTest::newRow("nothing stored") << app << QVariant() << system;
    QTest::newRow("case differs") << app << QVariant("FR") << system;
    QTest::newRow("unsupported code") << app << QVariant("nb") << system;
    QTest::newRow("tag, not a code") << app << QVariant("zh-CN") << system;
    // Same organisation but another application name, so the value lands in a store that must not
    // be read.
    QTest::newRow("stored by another program") << QStringLiteral("OtherDownloader") << QVariant("ja") << system;
}

void LanguageUtilitiesTest::preferredWizardLanguage()
{
    QFETCH(QString, storeApplication);
    QFETCH(QVariant, stored);
    QFETCH(QString, expected);

    // The application name is global to the process and selects the settings store, so it is
    // remembered here and put back at the end.
    const QString previousName = QCoreApplication::applicationName();
    const QString app = QStringLiteral("TandrelLoomDownloader");
    QCoreApplication::setApplicationName(app);
    QCOMPARE(languageSettingsApplicationName(), app);
    {
        QSettings settings(QStringLiteral("Tandrel"), storeApplication);
        if (stored.isValid())
            settings.setValue(QStringLiteral("Language/Selected"), stored);
        // sync() writes the value out at once and brings status() up to date, so a store that
        // can't be written is noticed here and not as a wrong language later.
        settings.sync();
        QCOMPARE(settings.status(), QSettings::NoError);
    }
    // Only the "Tandrel" organisation's store counts.
    {
        QSettings other(QStringLiteral("Norwick"), app);
        other.setValue(QStringLiteral("Language/Selected"), QStringLiteral("it"));
        other.sync();
    }
    // The result is held until both stores are cleared and the name is restored. QCOMPARE returns
    // from the function when it fails, so comparing here would leave "fr", for example, for the
    // "nothing stored" row.
    const QString actual = ::preferredWizardLanguage();
    QSettings(QStringLiteral("Tandrel"), storeApplication).clear();
    QSettings(QStringLiteral("Norwick"), app).clear();
    QCoreApplication::setApplicationName(previousName);
    QCOMPARE(actual, expected);
}

LOOM_TEST_MAIN(LanguageUtilitiesTest)
#include "tst_languageutilities.moc"
