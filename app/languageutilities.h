#pragma once

#include <QHash>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

// Process-wide translation tables. Every user-visible text goes through
// text(key, chineseDefault); until loadTranslations() runs, every lookup
// returns its default.
class LanguageUtilities : public QObject
{
    Q_OBJECT
public:
    static LanguageUtilities *instance();

    void loadTranslations();
    // The same from "<directory>/<code>.json"; loadTranslations() reads the embedded ":/JsonLanguage".
    void loadTranslationsFrom(const QString &directory);
    QString text(const QString &key, const QString &defaultText, const QString &languageCode = QString()) const;
    void setCurrentLanguage(const QString &code);
    QString currentLanguage() const;
    // Codes whose tables were loaded, in load order.
    QStringList languages() const;

private:
    LanguageUtilities();

    QString m_currentLanguage;
    QStringList m_languages;
    QHash<QString, QHash<QString, QString>> m_translations;
};

struct SupportedLanguage
{
    QString code;
    QString nativeName;
};

QString normalizeLanguageCode(const QString &code);
QString systemLanguageCode(const QLocale &locale);
// The wizard default for a given locale; wizardSystemLanguage() applies it to the system locale.
QString wizardLanguageForLocale(const QLocale &locale);
QString wizardSystemLanguage();
QString preferredWizardLanguage();
const QVector<SupportedLanguage> &supportedLanguages();

// Starts this program again with the same arguments, detached.
bool restartApplication();

// The settings store that keeps the wizard's choices ("Language/Selected").
QString languageSettingsApplicationName();
