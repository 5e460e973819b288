/*
 * Looks up user-visible texts in per-language JSON tables and decides which language code applies.
 * Loading fills the code list and the tables together; a lookup then goes from the given or
 * current code to its table and ends at the caller's default when anything is missing. Loading has
 * to come before the choice of a current language, because that choice is checked against the
 * loaded code list. The free functions turn locales, tags and the stored setting into codes
 * without touching the loaded tables.
 */
#include "app/languageutilities.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>

namespace {

QString translationResource(const QString &code)
{
    return QStringLiteral(":/JsonLanguage/%1.json").arg(code);
}

QStringList supportedCodes()
{
    QStringList codes;
    for (const SupportedLanguage &language : supportedLanguages())
        codes.append(language.code);
    return codes;
}

QHash<QString, QString> readTable(const QByteArray &bytes)
{
    QByteArray content = bytes;
    if (content.startsWith("\xEF\xBB\xBF"))
        content.remove(0, 3);
    QHash<QString, QString> table;
    // A malformed file yields an empty object, so that language falls back to the defaults.
    const QJsonObject object = QJsonDocument::fromJson(content).object();
    // A value that is not a string is kept as an empty text, which text() treats like a missing
    // key.
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        table.insert(it.key(), it.value().isString() ? it.value().toString() : QString());
    return table;
}

} // namespace

LanguageUtilities::LanguageUtilities()
    : QObject(nullptr)
    , m_currentLanguage(QStringLiteral("en"))
{
}

LanguageUtilities *LanguageUtilities::instance()
{
    // Lives until the process ends; used from the GUI thread only.
    static LanguageUtilities *utilities = new LanguageUtilities();
    return utilities;
}

void LanguageUtilities::loadTranslations()
{
    loadTranslationsFrom(QStringLiteral(":/JsonLanguage"));
}

void LanguageUtilities::loadTranslationsFrom(const QString &directory)
{
    m_languages.clear();
    m_translations.clear();
    // The list takes every supported code before any file is opened, so a code whose file fails
    // stays selectable and its lookups give the defaults. The current language is left as it was.
    m_languages = supportedCodes();
    for (const QString &code : qAsConst(m_languages)) {
        QFile file(directory + QLatin1Char('/') + code + QStringLiteral(".json"));
        if (!file.open(QIODevice::ReadOnly)) {
            qCritical().noquote() << QStringLiteral("Unable to open file %1, error info: %2")
                                         .arg(file.fileName(), file.errorString());
            continue;
        }
        m_translations.insert(code, readTable(file.readAll()));
    }
}

QString LanguageUtilities::text(const QString &key, const QString &defaultText, const QString &languageCode) const
{
    // An empty languageCode means the current language; a code without a table does not fall back
    // to another language but straight to defaultText.
    const QString code = languageCode.isEmpty() ? m_currentLanguage : languageCode;
    const auto table = m_translations.constFind(code);
    if (table == m_translations.constEnd())
        return defaultText;
    const QString translated = table->value(key);
    // An empty translation counts as missing, so a table cannot blank out a text on purpose.
    return translated.isEmpty() ? defaultText : translated;
}

void LanguageUtilities::setCurrentLanguage(const QString &code)
{
    // An unknown code is ignored and the old language stays. Before the first load the list is
    // empty, so any code is refused then.
    if (m_languages.contains(code, Qt::CaseSensitive))
        m_currentLanguage = code;
}

QString LanguageUtilities::currentLanguage() const
{
    return m_currentLanguage;
}

QStringList LanguageUtilities::languages() const
{
    return m_languages;
}

QString normalizeLanguageCode(const QString &code)
{
    // Case and separator are levelled first: "pt_BR" becomes "pt-br", whose first part "pt" is
    // then the candidate.
    const QString tag = code.trimmed().toLower().replace(QLatin1Char('_'), QLatin1Char('-'));
    // An empty text fails this pattern, and so does "en_US.UTF-8" because of its dot; both give
    // "en".
    static const QRegularExpression pattern(QStringLiteral("^[a-z]{2,3}(?:-[a-z0-9]{2,8})*$"));
    if (!pattern.match(tag).hasMatch())
        return QStringLiteral("en");

    const QStringList parts = tag.split(QLatin1Char('-'), Qt::KeepEmptyParts);
    const QString primary = parts.first();
    QString candidate = primary;
    if (primary == QLatin1String("zh")) {
        // An explicit script outranks the region: "zh-Hans-HK" gives zh_CN and "zh-Hant-CN" gives
        // zh_HK. Without a script the region decides, so "zh-TW" gives zh_HK and a bare "zh" gives
        // zh_CN.
        bool traditional;
        if (parts.contains(QStringLiteral("hant")))
            traditional = true;
        else if (parts.contains(QStringLiteral("hans")))
            traditional = false;
        else
            traditional = parts.contains(QStringLiteral("hk")) || parts.contains(QStringLiteral("mo"))
                          || parts.contains(QStringLiteral("tw"));
        candidate = traditional ? QStringLiteral("zh_HK") : QStringLiteral("zh_CN");
    }
    // The check is made against the embedded files, so it works before loadTranslations() and
    // ignores tables loaded from another directory.
    return QFile::exists(translationResource(candidate)) ? candidate : QStringLiteral("en");
}

QString systemLanguageCode(const QLocale &locale)
{
    // The first entry is the user's preferred display language, which can differ from the locale
    // used for formats; the locale's name stands in when the list is empty.
    const QStringList uiLanguages = locale.uiLanguages();
    return normalizeLanguageCode(uiLanguages.isEmpty() ? locale.name() : uiLanguages.first());
}

QString wizardLanguageForLocale(const QLocale &locale)
{
    // Unlike normalizeLanguageCode(), this goes by language and country alone: the script is not
    // looked at, and no translation file is checked.
    switch (locale.language()) {
    case QLocale::Chinese:
        switch (locale.country()) {
        case QLocale::HongKong:
        case QLocale::Macau:
        case QLocale::Taiwan:
            return QStringLiteral("zh_HK");
        default:
            return QStringLiteral("zh_CN");
        }
    case QLocale::Japanese:
        return QStringLiteral("ja");
    case QLocale::Korean:
        return QStringLiteral("ko");
    case QLocale::Russian:
        return QStringLiteral("ru");
    case QLocale::Spanish:
        return QStringLiteral("es");
    case QLocale::Portuguese:
        return QStringLiteral("pt");
    case QLocale::Italian:
        return QStringLiteral("it");
    case QLocale::German:
        return QStringLiteral("de");
    case QLocale::French:
        return QStringLiteral("fr");
    case QLocale::Polish:
        return QStringLiteral("pl");
    default:
        return QStringLiteral("en");
    }
}

QString wizardSystemLanguage()
{
    return wizardLanguageForLocale(QLocale::system());
}

QString languageSettingsApplicationName()
{
    const QString name = QCoreApplication::applicationName();
    // The name is part of the settings location, so a caller that runs before the application name
    // is set can reach a different store from one that runs after.
    return name.isEmpty() ? QStringLiteral("TandrelDeviceDownloader") : name;
}

QString preferredWizardLanguage()
{
    const QSettings settings(QStringLiteral("Tandrel"), languageSettingsApplicationName());
    const QString stored = settings.value(QStringLiteral("Language/Selected")).toString();
    // The stored text must equal a supported code exactly; "zh-CN" or a missing value falls
    // through to the system's language.
    if (supportedCodes().contains(stored))
        return stored;
    return wizardSystemLanguage();
}

const QVector<SupportedLanguage> &supportedLanguages()
{
    // The order here is also the load order and the order of languages(). Each code doubles as a
    // JSON file name and as the value accepted from the settings.
    static const QVector<SupportedLanguage> languages = {
        {QStringLiteral("zh_CN"), QStringLiteral("简体中文")},
        {QStringLiteral("en"), QStringLiteral("English")},
        {QStringLiteral("ja"), QStringLiteral("日本語")},
        {QStringLiteral("ko"), QStringLiteral("한국어")},
        {QStringLiteral("ru"), QStringLiteral("Русский")},
        {QStringLiteral("es"), QStringLiteral("Español")},
        {QStringLiteral("pt"), QStringLiteral("Português")},
        {QStringLiteral("it"), QStringLiteral("Italiano")},
        {QStringLiteral("de"), QStringLiteral("Deutsch")},
        {QStringLiteral("fr"), QStringLiteral("Français")},
        {QStringLiteral("pl"), QStringLiteral("Polski")},
        {QStringLiteral("zh_HK"), QStringLiteral("繁體中文")},
    };
    return languages;
}

bool restartApplication()
{
    const QString program = QCoreApplication::applicationFilePath();
    if (program.isEmpty())
        return false;
    QStringList arguments = QCoreApplication::arguments();
    // startDetached() takes the program separately, so leaving the first argument in would hand
    // the new process its own path as a parameter. This process keeps running; ending it is up to
    // the caller.
    if (!arguments.isEmpty())
        arguments.removeFirst();
    return QProcess::startDetached(program, arguments, QCoreApplication::applicationDirPath());
}
