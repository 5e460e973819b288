#include "ui/languagewidgets.h"

#include "app/languageutilities.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>

namespace {

const char kKeyProperty[] = "translationKey";
const char kDefaultProperty[] = "translationDefault";
const char kRoleProperty[] = "translationRole";
const char kArgProperty[] = "translationArg";

QStringList supportedCodes()
{
    QStringList codes;
    for (const SupportedLanguage &language : supportedLanguages())
        codes.append(language.code);
    return codes;
}

} // namespace

void changeLanguage(const QString &code, QWidget *root)
{
    LanguageUtilities *utilities = LanguageUtilities::instance();
    if (code.isEmpty() || code == utilities->currentLanguage())
        return;
    utilities->setCurrentLanguage(code);
    if (supportedCodes().contains(code)) {
        QSettings settings(QStringLiteral("Tandrel"), languageSettingsApplicationName());
        settings.setValue(QStringLiteral("Language/Selected"), code);
        settings.sync();
    }

    // The language combo box is the one offering this code as item data.
    QList<QComboBox *> combos;
    if (root) {
        for (QComboBox *combo : root->findChildren<QComboBox *>()) {
            if (combo->findData(code) >= 0)
                combos.append(combo);
        }
    }
    for (QComboBox *combo : qAsConst(combos))
        combo->setEnabled(false);
    if (restartApplication()) {
        QCoreApplication::quit();
        return;
    }
    for (QComboBox *combo : qAsConst(combos))
        combo->setEnabled(true);
    retranslateWidgets(root);
}

void markTranslatable(QWidget *widget, const QString &key, const QString &defaultText, const QString &role)
{
    if (!widget)
        return;
    widget->setProperty(kKeyProperty, key);
    widget->setProperty(kDefaultProperty, defaultText);
    widget->setProperty(kRoleProperty, role);
}

void setTranslatedText(QLabel *label, const QString &key, const QString &defaultText, const QVariant &arg)
{
    if (!label)
        return;
    markTranslatable(label, key, defaultText, QStringLiteral("text"));
    // An invalid value removes the property, so the text keeps its "%1" untouched.
    label->setProperty(kArgProperty, arg.isValid() ? QVariant(arg.toString()) : QVariant());
    QString text = LanguageUtilities::instance()->text(key, defaultText);
    if (arg.isValid())
        text = text.arg(arg.toString());
    label->setText(text);
}

void retranslateWidgets(QWidget *root)
{
    if (!root)
        return;
    LanguageUtilities *utilities = LanguageUtilities::instance();
    const QList<QWidget *> widgets = root->findChildren<QWidget *>();
    for (QWidget *widget : widgets) {
        const QString key = widget->property(kKeyProperty).toString();
        if (key.isEmpty())
            continue;
        QString text = utilities->text(key, widget->property(kDefaultProperty).toString());
        const QVariant arg = widget->property(kArgProperty);
        if (arg.isValid())
            text = text.arg(arg.toString());

        if (widget->property(kRoleProperty).toString() == QLatin1String("placeholder")) {
            if (auto *edit = qobject_cast<QLineEdit *>(widget))
                edit->setPlaceholderText(text);
        } else if (auto *label = qobject_cast<QLabel *>(widget)) {
            label->setText(text);
        } else if (auto *button = qobject_cast<QPushButton *>(widget)) {
            button->setText(text);
            button->repaint();
        } else if (widget->inherits("MarqueeLabel")) {
            // The scrolling label lives in the wizard's library; reach its setText through the meta-object.
            QMetaObject::invokeMethod(widget, "setText", Q_ARG(QString, text));
        }
    }
}

QFont uiFont(int pixelSize, int weight)
{
    static const QString primaryFamily = [] {
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/Font/MiSans-Demibold-subset.ttf"));
        const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
        return families.isEmpty() ? QStringLiteral("Source Han Sans CN") : families.first();
    }();
    static const QStringList supplementFamilies = [] {
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/Font/DownloaderSupplement-subset.ttf"));
        return id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
    }();

    QFont font(primaryFamily);
    font.setFamilies(QStringList{primaryFamily} + supplementFamilies);
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

QString listSeparator()
{
    LanguageUtilities *languages = LanguageUtilities::instance();
    const QString language = languages->currentLanguage();
    // Without loaded translations every text shows its Chinese default.
    const QString key = QStringLiteral("Widget_Next");
    const QString next = QStringLiteral("下一步");
    const bool chineseDefaults = languages->text(key, next) == next;
    if (chineseDefaults || language == QLatin1String("zh_CN") || language == QLatin1String("zh_HK")
        || language == QLatin1String("ja"))
        return QStringLiteral("、");
    return QStringLiteral(", ");
}
