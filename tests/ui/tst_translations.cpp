#include "app/languageutilities.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/widgettestmain.h"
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

const char kPrimaryFont[] = ":/Font/MiSans-Demibold-subset.ttf";
const char kSupplementFont[] = ":/Font/DownloaderSupplement-subset.ttf";

QString resourcePath(const QString &code)
{
    return QStringLiteral(":/JsonLanguage/%1.json").arg(code);
}

// Reads one embedded translation file the way the program accepts it (an
// optional byte-order mark, then one JSON object).
bool readObject(const QString &code, QJsonObject *object, QString *errorText)
{
    QFile file(resourcePath(code));
    if (!file.open(QIODevice::ReadOnly)) {
        *errorText = QStringLiteral("cannot open %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    QByteArray content = file.readAll();
    if (content.startsWith("\xEF\xBB\xBF"))
        content.remove(0, 3);
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(content, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *errorText = QStringLiteral("%1 at offset %2").arg(parseError.errorString()).arg(parseError.offset);
        return false;
    }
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
    static const QRegularExpression pattern(QStringLiteral("%(\\d{1,2})"));
    QSet<QString> found;
    auto it = pattern.globalMatch(text);
    while (it.hasNext())
        found.insert(it.next().captured(0));
    QStringList sorted(found.cbegin(), found.cend());
    sorted.sort();
    return sorted;
}

QStringList supportedCodes()
{
    QStringList codes;
    for (const SupportedLanguage &language : supportedLanguages())
        codes.append(language.code);
    return codes;
}

QRawFont rawFont(const char *resource)
{
    QFile file(QString::fromLatin1(resource));
    if (!file.open(QIODevice::ReadOnly))
        return QRawFont();
    return QRawFont(file.readAll(), 16);
}

} // namespace

class TranslationsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void translationFile_data();
    void translationFile();
    void fontsCoverEveryText();
    void uiFontUsesEmbeddedFamilies();

private:
    QJsonObject m_reference;
};

void TranslationsTest::initTestCase()
{
    QString errorText;
    QVERIFY2(readObject(QStringLiteral("zh_CN"), &m_reference, &errorText), qPrintable(errorText));
    QVERIFY(!m_reference.isEmpty());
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

    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QString key = it.key();
        QVERIFY2(it.value().isString(), qPrintable(QStringLiteral("%1: value is not a string").arg(key)));
        const QString text = it.value().toString();
        // An empty text silently shows the Chinese default instead.
        QVERIFY2(!text.trimmed().isEmpty(), qPrintable(QStringLiteral("%1: empty text").arg(key)));
        QVERIFY2(m_reference.contains(key), qPrintable(QStringLiteral("%1: unknown key").arg(key)));
        const QString reference = m_reference.value(key).toString();
        QVERIFY2(placeholders(text) == placeholders(reference),
                 qPrintable(QStringLiteral("%1: placeholders [%2] differ from [%3] in \"%4\"")
                                .arg(key, placeholders(text).join(QLatin1Char(' ')),
                                     placeholders(reference).join(QLatin1Char(' ')), text)));
    }
}

// The embedded fonts are subsets; a text added without regenerating them
// would fall back to whatever the user's system has, or to empty boxes.
void TranslationsTest::fontsCoverEveryText()
{
    const QRawFont primary = rawFont(kPrimaryFont);
    const QRawFont supplement = rawFont(kSupplementFont);
    QVERIFY2(primary.isValid(), kPrimaryFont);
    QVERIFY2(supplement.isValid(), kSupplementFont);

    QStringList uncovered;
    const auto check = [&](const QString &where, const QString &text) {
        const QVector<uint> characters = text.toUcs4();
        for (uint character : characters) {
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
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            check(code + QLatin1Char('/') + it.key(), it.value().toString());
    }
    QVERIFY2(uncovered.isEmpty(), qPrintable(uncovered.mid(0, 20).join(QStringLiteral("; "))));
}

// The user-interface font must come from the embedded files, not from the
// built-in fallback family name.
void TranslationsTest::uiFontUsesEmbeddedFamilies()
{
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
    QCOMPARE(font.families(), QStringList{primaryFamilies.first()} + supplementFamilies);
}

LOOM_WIDGET_TEST_MAIN(TranslationsTest)
#include "tst_translations.moc"
