/*
 * Checks that the texts named in the program's sources, the embedded translation files and the
 * embedded fonts agree with one another. Before the tests run, the Chinese file is loaded as the
 * reference and the sources are scanned for key lookups, which yields a list of uses and one
 * Chinese default per key. The tests then compare each language file with that reference and with
 * those defaults, in both directions. The font tests take the characters from the same files and
 * from the string literals of the sources. Since the results rest on the scan, the scanner has a
 * test of its own on small snippets.
 */
#include "app/languageutilities.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/widgettestmain.h"
#include "tests/ui/sourcekeyscanner.h"
#include "ui/languagewidgets.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRawFont>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

namespace {

// The order matters: the user-interface font has to name the first file's family before the
// second's, and uiFontUsesEmbeddedFamilies() checks that.
const char kPrimaryFont[] = ":/Font/MiSans-Demibold-subset.ttf";
const char kSupplementFont[] = ":/Font/DownloaderSupplement-subset.ttf";

// The code "zh_CN" gives ":/JsonLanguage/zh_CN.json", so the name of a file must be exactly the
// language code.
QString resourcePath(const QString &code)
{
    return QStringLiteral(":/JsonLanguage/%1.json").arg(code);
}

// Reads one embedded translation file the way the program accepts it (an
// optional byte-order mark, then one JSON object).
bool readObject(const QString &code, QJsonObject *object, QString *errorText)
{
    // On failure the function returns false with a reason in errorText and leaves the object as it
    // was. The object is set only after every check has passed.
    QFile file(resourcePath(code));
    if (!file.open(QIODevice::ReadOnly)) {
        *errorText = QStringLiteral("cannot open %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    QByteArray content = file.readAll();
    if (content.startsWith("\xEF\xBB\xBF"))
        content.remove(0, 3);
    // The byte-order mark is already gone here, so the offset in an error message counts from the
    // first byte after it.
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(content, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *errorText = QStringLiteral("%1 at offset %2").arg(parseError.errorString()).arg(parseError.offset);
        return false;
    }
    // An array is valid JSON too, but it has no keys to look up.
    if (!document.isObject()) {
        *errorText = QStringLiteral("top level is not an object");
        return false;
    }
    *object = document.object();
    return true;
}

// The placeholders QString::arg fills, as a sorted list ("%1", "%2", ...).
QStringList placeholders(const QString &text)
{
    // One or two digits, the range QString::arg works with. A percent sign without a digit after
    // it, as in "50 %", is ordinary text.
    static const QRegularExpression pattern(QStringLiteral("%(\\d{1,2})"));
    QSet<QString> found;
    auto it = pattern.globalMatch(text);
    while (it.hasNext())
        found.insert(it.next().captured(0));
    // The set drops repeats and sorting drops the order, so "%2 of %1" and "%1: %2 (%1)" both give
    // "%1", "%2". A translation may therefore reorder or repeat values but not lose or add one.
    // Sorting is by text, with "%10" before "%2", which does no harm because both sides are sorted
    // alike.
    QStringList sorted(found.cbegin(), found.cend());
    sorted.sort();
    return sorted;
}

// Taken from the program's own list, so a newly supported language is tested without a change
// here.
QStringList supportedCodes()
{
    QStringList codes;
    for (const SupportedLanguage &language : supportedLanguages())
        codes.append(language.code);
    return codes;
}

// Texts of earlier versions of the program that the translation files carry
// for all languages but that no window shows any more. A key listed here
// that the code starts to use again must leave the list.
const char *const kCarriedUnusedKeys[] = {
    "CDiskMemoryIsNotEnough", "CancelDownload", "ChoseOtherPath", "Confirmation", "Confirmation_Context",
    "Current_Status_D", "Current_Status_Init", "Current_Status_S", "DownError", "DowningError", "Install_Now",
    "Installation_Complete_Please_Wait", "Installation_Completed", "Installation_Progress", "IsAlreadyInstall",
    "IsAlreadyInstallTitle1", "IsAlreadyInstallTitle2", "KeepDownload", "MovFileErr", "No",
    "NotEnoughDiskMemoryForThePathToBeInstalled", "OpenApp1", "OpenApp2", "PauseDownload",
    "PleaseConfirmWhetherTheSystemDiskIsNormal", "PleaseConnectTheDevice", "ReInstall",
    "Tandrel_Installation_Assistant", "Tandrel_Installation_Assistant_TEST", "TheFileToBeInstalledCannotBeOpened",
    "UNZipingError", "WaittingServer", "WaittingServerJson", "Warring", "Widget_AllDownloadedInstallProgram",
    "Widget_AtLeastSize", "Widget_ConnectedDeviceLockedStatus", "Widget_DownloadingInstallContent",
    "Widget_EmptyConfig", "Widget_Getting", "Widget_InstallProgram", "Widget_InstalledNoDownload",
    "Widget_InstallerCrashed", "Widget_InstallerFinished", "Widget_InstallerStartFailed", "Widget_InstallerStarted",
    "Widget_Installing", "Widget_InvalidConfig", "Widget_NoDeviceSelected", "Widget_NotConfigured",
    "Widget_SelectResourceDeviceFirst", "Widget_SizeFailed", "Widget_SizeText",
    "Widget_StartCoreAndResourceDownloads", "Widget_StartResourceDownloads", "Widget_Unknown",
    "Widget_WaitingDevice", "Yes",
};

// As a set, for the lookups in the tests below; a key listed twice would count once.
QSet<QString> carriedUnusedKeys()
{
    QSet<QString> keys;
    for (const char *key : kCarriedUnusedKeys)
        keys.insert(QString::fromLatin1(key));
    return keys;
}

// A file that can't be opened reads as an empty text, in which the scans find neither keys nor
// literals.
QString readSource(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// A default-constructed QRawFont is not valid, so a missing resource shows up in the caller's
// isValid() check. The pixel size plays no part, since the test only asks which characters the
// font has.
QRawFont rawFont(const char *resource)
{
    QFile file(QString::fromLatin1(resource));
    if (!file.open(QIODevice::ReadOnly))
        return QRawFont();
    return QRawFont(file.readAll(), 16);
}

} // namespace

// initTestCase() fills the three members once and the tests only read them, so the tests don't
// depend on their order.
class TranslationsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void scannerFindsKeysAndDefaults_data();
    void scannerFindsKeysAndDefaults();
    void everyKeyInTheCodeHasAChineseDefault();
    void translationFile_data();
    void translationFile();
    void filesMatchTheKeysTheCodeUses_data();
    void filesMatchTheKeysTheCodeUses();
    void carriedKeysStayUnused();
    void fontsCoverEveryText();
    void uiFontUsesEmbeddedFamilies();

private:
    // The Chinese file as it is embedded, not the defaults in the code.
    // filesMatchTheKeysTheCodeUses() checks that the two agree.
    QJsonObject m_reference;
    // One entry for each place a key is used, so the same key can appear many times; m_defaults
    // keeps it once.
    QList<KeyUse> m_uses;
    QHash<QString, QString> m_defaults; // key -> the Chinese default the code gives
};

void TranslationsTest::initTestCase()
{
    QString errorText;
    QVERIFY2(readObject(QStringLiteral("zh_CN"), &m_reference, &errorText), qPrintable(errorText));
    QVERIFY(!m_reference.isEmpty());

    // The keys of all files together, not just the Chinese ones, so the scanner also recognises a
    // key that a single language has.
    QSet<QString> known;
    for (const QString &code : supportedCodes()) {
        QJsonObject object;
        QVERIFY2(readObject(code, &object, &errorText), qPrintable(errorText));
        const QStringList keys = object.keys();
        for (const QString &key : keys)
            known.insert(key);
    }
    const QString root = QStringLiteral(LOOM_SOURCE_DIR);
    const QStringList files = programSourceFiles(root);
    // With a wrong source folder the scan would find nothing and the checks of the keys in use
    // would pass without checking anything.
    QVERIFY(files.size() > 50);
    // Paths are made relative to the source folder so that the messages stay short and are the
    // same on each machine.
    for (const QString &path : files)
        m_uses += keyUses(readSource(path), QDir(root).relativeFilePath(path), known);
    for (const KeyUse &use : qAsConst(m_uses)) {
        // The first default that is not empty stands for the key. Later ones that differ are not
        // lost: everyKeyInTheCodeHasAChineseDefault() compares each use with this one.
        if (!use.defaultText.isEmpty() && !m_defaults.contains(use.key))
            m_defaults.insert(use.key, use.defaultText);
    }
    // Sanity: the scan sees the windows' and the wizard's texts.
    QVERIFY(m_defaults.contains(QStringLiteral("Updater_Title")));
    QVERIFY(m_defaults.contains(QStringLiteral("Widget_HelpFeedback")));
}

void TranslationsTest::scannerFindsKeysAndDefaults_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QStringList>("expected"); // key=default pairs; an empty default is "key="
    QTest::newRow("lookup") << QStringLiteral("x = u->text(QStringLiteral(\"Widget_Next\"), QStringLiteral(\"下一步\"));")
                            << QStringList{QStringLiteral("Widget_Next=下一步")};
    QTest::newRow("helper with arguments")
        << QStringLiteral("setButtonText(b, QStringLiteral(\"Widget_Back\"),\n    QStringLiteral(\"返回\"), 3);")
        << QStringList{QStringLiteral("Widget_Back=返回")};
    QTest::newRow("table") << QStringLiteral("{\"Updater_Complete\", \"更新完成\"}, {\"Yes\", \"是\"},")
                           << QStringList{QStringLiteral("Updater_Complete=更新完成"), QStringLiteral("Yes=是")};
    // The key and its default stand in separate statements here, so the scanner has to look past
    // the end of the first one.
    QTest::newRow("variables")
        << QStringLiteral("const QString key = QStringLiteral(\"Widget_HelpFeedback\");\n"
                          "const QString defaultText = QStringLiteral(\"帮助与反馈\");")
        << QStringList{QStringLiteral("Widget_HelpFeedback=帮助与反馈")};
    // C++ joins neighbouring literals into one, so the scanner must do the same or the default
    // would end after its first part.
    QTest::newRow("split default") << QStringLiteral("t(\"Widget_X_New\", QStringLiteral(\"第一\" \"第二\"))")
                                   << QStringList{QStringLiteral("Widget_X_New=第一第二")};
    QTest::newRow("no default") << QStringLiteral("t(QStringLiteral(\"Widget_Next\"), QString());")
                                << QStringList{QStringLiteral("Widget_Next=")};
    // "Next" is a literal in the default's place but holds no Chinese, so the use counts as having
    // no default and will be reported.
    QTest::newRow("English default is none") << QStringLiteral("t(\"Widget_Next\", \"Next\");")
                                              << QStringList{QStringLiteral("Widget_Next=")};
    // The quote inside the character literal must not open a string, or everything after it would
    // be read the wrong way round. Keys inside comments are not uses.
    QTest::newRow("comments and characters")
        << QStringLiteral("// a \"Widget_Back\" here\nchar q = '\"'; /* \"Yes\" */ t(\"Yes\", \"是\");")
        << QStringList{QStringLiteral("Yes=是")};
    // A literal that is neither a known key nor shaped like one yields nothing.
    QTest::newRow("other literals") << QStringLiteral("setObjectName(QStringLiteral(\"deviceNextButton\"));")
                                    << QStringList();
}

// The scan of the sources that the key checks below rest on.
void TranslationsTest::scannerFindsKeysAndDefaults()
{
    QFETCH(QString, source);
    QFETCH(QStringList, expected);
    // Only two keys are known, yet rows such as "helper with arguments" expect Widget_Back to be
    // found. The scanner must thus recognise some keys by their form, and this is what lets a key
    // show up as missing when no translation file has it. "Yes" has no such form and is found
    // because it is known.
    const QSet<QString> known{QStringLiteral("Yes"), QStringLiteral("Widget_Next")};
    QStringList found;
    for (const KeyUse &use : keyUses(source, QStringLiteral("snippet"), known))
        found.append(use.key + QLatin1Char('=') + use.defaultText);
    // The lists are compared in order, so the uses must come out in the order in which they stand
    // in the source.
    QCOMPARE(found, expected);
}

// A key the code looks up without a Chinese default shows the key itself
// (or nothing) wherever a translation is missing; two different defaults
// for one key mean one of the places shows a stale text.
void TranslationsTest::everyKeyInTheCodeHasAChineseDefault()
{
    QStringList problems;
    for (const KeyUse &use : qAsConst(m_uses)) {
        // Each use is judged by itself: a lookup without a default is reported even when another
        // place gives one for the same key. If one place says "是" and a later one "好", the later
        // place is reported together with the text of the first.
        if (use.defaultText.isEmpty())
            problems.append(QStringLiteral("%1: %2 has no Chinese default").arg(use.where, use.key));
        else if (m_defaults.value(use.key) != use.defaultText)
            problems.append(QStringLiteral("%1: %2 has the default \"%3\", elsewhere \"%4\"")
                                .arg(use.where, use.key, use.defaultText, m_defaults.value(use.key)));
    }
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("; "))));
}

void TranslationsTest::translationFile_data()
{
    QTest::addColumn<QString>("code");
    for (const QString &code : supportedCodes())
        QTest::newRow(qPrintable(code)) << code;
}

// Every supported language has a well-formed flat file of non-empty texts,
// every key is one the program knows (the built-in Chinese table), and every
// text keeps the placeholders of the Chinese default: a dropped "%1" would
// leave the caller's QString::arg without a place to put its value.
void TranslationsTest::translationFile()
{
    QFETCH(QString, code);
    QJsonObject object;
    QString errorText;
    QVERIFY2(readObject(code, &object, &errorText), qPrintable(errorText));

    // Unlike the tests that collect their problems, this one stops at the first bad entry of a
    // language. The other languages still run, as each is a row of its own.
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QString key = it.key();
        // This is also what keeps the file flat: a nested object or a number fails here.
        QVERIFY2(it.value().isString(), qPrintable(QStringLiteral("%1: value is not a string").arg(key)));
        const QString text = it.value().toString();
        // An empty text silently shows the Chinese default instead.
        QVERIFY2(!text.trimmed().isEmpty(), qPrintable(QStringLiteral("%1: empty text").arg(key)));
        // For the Chinese file itself this and the placeholder check compare the file with itself
        // and always hold.
        QVERIFY2(m_reference.contains(key), qPrintable(QStringLiteral("%1: unknown key").arg(key)));
        const QString reference = m_reference.value(key).toString();
        // Against a reference with "%1" and "%2", the text "%2 / %1" passes and a text with "%1"
        // alone fails.
        QVERIFY2(placeholders(text) == placeholders(reference),
                 qPrintable(QStringLiteral("%1: placeholders [%2] differ from [%3] in \"%4\"")
                                .arg(key, placeholders(text).join(QLatin1Char(' ')),
                                     placeholders(reference).join(QLatin1Char(' ')), text)));
    }
}

void TranslationsTest::filesMatchTheKeysTheCodeUses_data()
{
    // The same rows, one per language code.
    translationFile_data();
}

// Every language has every key the code uses and nothing else (but the
// carried texts), each text keeping the placeholders of the code's Chinese
// default; the Chinese file says what the code's defaults say.
void TranslationsTest::filesMatchTheKeysTheCodeUses()
{
    QFETCH(QString, code);
    QJsonObject object;
    QString errorText;
    QVERIFY2(readObject(code, &object, &errorText), qPrintable(errorText));

    QStringList missing;
    QStringList placeholderProblems;
    QStringList chineseDiffers;
    // First direction, from the code to the file. A missing key is noted and skipped, since
    // comparing the placeholders of an absent text would report it a second time.
    for (auto it = m_defaults.constBegin(); it != m_defaults.constEnd(); ++it) {
        if (!object.contains(it.key())) {
            missing.append(it.key());
            continue;
        }
        const QString text = object.value(it.key()).toString();
        if (placeholders(text) != placeholders(it.value()))
            placeholderProblems.append(QStringLiteral("%1 \"%2\"").arg(it.key(), text));
        // Only the Chinese file can be compared word for word; in the others the placeholders are
        // all that must match.
        if (code == QLatin1String("zh_CN") && text != it.value())
            chineseDiffers.append(QStringLiteral("%1: \"%2\" in the file, \"%3\" in the code").arg(it.key(), text, it.value()));
    }
    // m_defaults is a hash with no fixed order, so the list is sorted to give the same message on
    // each run.
    missing.sort();
    QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("keys the code uses, missing from %1.json: ").arg(code)
                                           + missing.join(QLatin1Char(' '))));
    QVERIFY2(placeholderProblems.isEmpty(), qPrintable(placeholderProblems.join(QStringLiteral("; "))));
    QVERIFY2(chineseDiffers.isEmpty(), qPrintable(chineseDiffers.join(QStringLiteral("; "))));

    const QSet<QString> carried = carriedUnusedKeys();
    QStringList unused;
    const QStringList keys = object.keys();
    // Second direction, from the file to the code. Only keys with a default are in m_defaults, so
    // a key that is looked up without one is listed here too, besides being reported by
    // everyKeyInTheCodeHasAChineseDefault().
    for (const QString &key : keys) {
        if (!m_defaults.contains(key) && !carried.contains(key))
            unused.append(key);
    }
    QVERIFY2(unused.isEmpty(), qPrintable(QStringLiteral("not used by the code: ") + unused.join(QLatin1Char(' '))));
    // The carried texts are an agreement for all languages: dropping one means taking it out of
    // every file and off the list together.
    for (const QString &key : carried)
        QVERIFY2(object.contains(key), qPrintable(QStringLiteral("carried text %1 missing").arg(key)));
}

// The list exempts its keys from the check for unused texts. If a key in use stayed on it, nobody
// would notice when the code stopped using that key again.
void TranslationsTest::carriedKeysStayUnused()
{
    QStringList used;
    for (const QString &key : carriedUnusedKeys()) {
        if (m_defaults.contains(key))
            used.append(key);
    }
    QVERIFY2(used.isEmpty(), qPrintable(QStringLiteral("used again, take off the carried list: ") + used.join(QLatin1Char(' '))));
}

// The embedded fonts are subsets; a text added without regenerating them
// would fall back to whatever the user's system has, or to empty boxes.
void TranslationsTest::fontsCoverEveryText()
{
    const QRawFont primary = rawFont(kPrimaryFont);
    const QRawFont supplement = rawFont(kSupplementFont);
    // Checked first, because an invalid font supports no character and would flood the list with
    // every text.
    QVERIFY2(primary.isValid(), kPrimaryFont);
    QVERIFY2(supplement.isValid(), kSupplementFont);

    QStringList uncovered;
    const auto check = [&](const QString &where, const QString &text) {
        // A character outside the basic plane takes two QChars. Converted to code points it is
        // looked up as one character instead of two halves.
        const QVector<uint> characters = text.toUcs4();
        for (uint character : characters) {
            // Either font is enough, since the second stands in where the first has no glyph. The
            // message writes the code in hex, padded to four digits, so "é" is shown as U+00e9.
            if (!primary.supportsCharacter(character) && !supplement.supportsCharacter(character))
                uncovered.append(QStringLiteral("%1: U+%2 %3")
                                     .arg(where)
                                     .arg(character, 4, 16, QLatin1Char('0'))
                                     .arg(QString::fromUcs4(&character, 1)));
        }
    };
    // The wizard's language list shows every native name in this font.
    for (const SupportedLanguage &language : supportedLanguages())
        check(QStringLiteral("native name of %1").arg(language.code), language.nativeName);
    for (const QString &code : supportedCodes()) {
        QJsonObject object;
        QString errorText;
        QVERIFY2(readObject(code, &object, &errorText), qPrintable(errorText));
        // Unlike the source literals below, these texts are checked in full, with their ASCII
        // characters.
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            check(code + QLatin1Char('/') + it.key(), it.value().toString());
    }
    // Texts without a key (error sentences, the help popup's marks) are
    // string literals of the sources; scripts/subset-fonts.sh takes those too.
    const QString root = QStringLiteral(LOOM_SOURCE_DIR);
    for (const QString &path : programSourceFiles(root)) {
        for (const SourceLiteral &literal : sourceLiterals(readSource(path))) {
            QString shown;
            // Most literals are names, paths or keys, so only printable characters beyond ASCII
            // are kept; a literal like "deviceNextButton" leaves nothing and is skipped.
            for (const QChar c : literal.text) {
                if (c.unicode() > 0x7f && c.isPrint())
                    shown.append(c);
            }
            if (!shown.isEmpty())
                check(QStringLiteral("%1:%2").arg(QDir(root).relativeFilePath(path)).arg(literal.line), shown);
        }
    }
    // One forgotten run of the script can leave hundreds of characters uncovered, so the message
    // shows the first 20.
    QVERIFY2(uncovered.isEmpty(), qPrintable(QStringLiteral("not in the embedded fonts (run scripts/subset-fonts.sh): ")
                                             + uncovered.mid(0, 20).join(QStringLiteral("; "))));
}

// The user-interface font must come from the embedded files, not from the
// built-in fallback family name.
void TranslationsTest::uiFontUsesEmbeddedFamilies()
{
    // Registering a font returns -1 when it fails. The family names are then read from the files
    // themselves, so renaming a family inside a font needs no change here.
    const int primaryId = QFontDatabase::addApplicationFont(QString::fromLatin1(kPrimaryFont));
    const int supplementId = QFontDatabase::addApplicationFont(QString::fromLatin1(kSupplementFont));
    QVERIFY(primaryId >= 0);
    QVERIFY(supplementId >= 0);
    const QStringList primaryFamilies = QFontDatabase::applicationFontFamilies(primaryId);
    const QStringList supplementFamilies = QFontDatabase::applicationFontFamilies(supplementId);
    QVERIFY(!primaryFamilies.isEmpty());
    QVERIFY(!supplementFamilies.isEmpty());

    const QFont font = uiFont(14, 63);
    QCOMPARE(font.family(), primaryFamilies.first());
    // The supplement's families must follow the primary one, because Qt goes through the list in
    // order when a glyph is missing. In the other order the supplement would be asked first.
    QCOMPARE(font.families(), QStringList{primaryFamilies.first()} + supplementFamilies);
}

LOOM_WIDGET_TEST_MAIN(TranslationsTest)
#include "tst_translations.moc"
