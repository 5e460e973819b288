/*
 * Keeps a window's texts tied to translation keys, so they can be filled again when the language
 * changes. The key, default, role and argument travel on each widget as dynamic properties:
 * markTranslatable and setTranslatedText write them, and retranslateWidgets reads them back.
 * changeLanguage stores the choice and falls back to that in-place pass when a restart fails. Both
 * paths fill placeholders through fillTranslationArg, so a text comes out alike whichever one set
 * it. The interface font and the list separator are worked out here too.
 */
#include "ui/languagewidgets.h"

#include "app/languageutilities.h"
#include "ui/elidedlabel.h"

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
    // A code outside the supported list still applies to this run but is not stored for the next
    // one.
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
    // The boxes stay locked when the restart works, since quit only asks the event loop to end and
    // input could still arrive. If it fails, they are unlocked and the window is re-translated.
    if (restartApplication()) {
        QCoreApplication::quit();
        return;
    }
    for (QComboBox *combo : qAsConst(combos))
        combo->setEnabled(true);
    retranslateWidgets(root);
}

// Only records the properties; the visible text stays as it is. An empty key makes
// retranslateWidgets skip the widget.
void markTranslatable(QWidget *widget, const QString &key, const QString &defaultText, const QString &role)
{
    if (!widget)
        return;
    widget->setProperty(kKeyProperty, key);
    widget->setProperty(kDefaultProperty, defaultText);
    widget->setProperty(kRoleProperty, role);
}

// An invalid arg leaves the placeholders alone. With the text "%1 / %2" and the values "%2" and
// "b" the result is "%2 / b". Values past the fourth are ignored.
QString fillTranslationArg(const QString &text, const QVariant &arg)
{
    if (!arg.isValid())
        return text;
    if (arg.userType() != QMetaType::QStringList)
        return text.arg(arg.toString());
    // All at once, so a value that itself holds "%2" is never filled again.
    const QStringList values = arg.toStringList();
    switch (values.size()) {
    case 0:
        return text;
    case 1:
        return text.arg(values.at(0));
    case 2:
        return text.arg(values.at(0), values.at(1));
    case 3:
        return text.arg(values.at(0), values.at(1), values.at(2));
    default:
        return text.arg(values.at(0), values.at(1), values.at(2), values.at(3));
    }
}

void setTranslatedText(QLabel *label, const QString &key, const QString &defaultText, const QVariant &arg)
{
    if (!label)
        return;
    markTranslatable(label, key, defaultText, QStringLiteral("text"));
    // An invalid value removes the property, so the text keeps its "%1" untouched.
    label->setProperty(kArgProperty, !arg.isValid()                          ? QVariant()
                                     : arg.userType() == QMetaType::QStringList ? arg
                                                                              : QVariant(arg.toString()));
    const QString text = fillTranslationArg(LanguageUtilities::instance()->text(key, defaultText), arg);
    // dynamic_cast, because ElidedLabel has no Q_OBJECT macro for qobject_cast to work with.
    if (auto *elided = dynamic_cast<ElidedLabel *>(label))
        elided->setFullText(text);
    else
        label->setText(text);
}

void retranslateWidgets(QWidget *root)
{
    if (!root)
        return;
    LanguageUtilities *utilities = LanguageUtilities::instance();
    // Descendants only: a key set on root itself is not looked at.
    const QList<QWidget *> widgets = root->findChildren<QWidget *>();
    for (QWidget *widget : widgets) {
        const QString key = widget->property(kKeyProperty).toString();
        if (key.isEmpty())
            continue;
        const QString text = fillTranslationArg(utilities->text(key, widget->property(kDefaultProperty).toString()),
                                                widget->property(kArgProperty));

        if (widget->property(kRoleProperty).toString() == QLatin1String("placeholder")) {
            if (auto *edit = qobject_cast<QLineEdit *>(widget))
                edit->setPlaceholderText(text);
        } else if (auto *elided = dynamic_cast<ElidedLabel *>(widget)) {
            // Wrapped and elided again for the new text, with its tooltip.
            elided->setFullText(text);
        } else if (auto *label = qobject_cast<QLabel *>(widget)) {
            // Must come after the ElidedLabel branch, as that class is a QLabel too. A plain
            // setText there would leave m_fullText old, and the next refresh would bring the old
            // text back.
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
    // The static registers the font once per process. If loading fails, the fallback family name
    // is used and Qt looks for it among the installed fonts.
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
    // Order matters: the supplement is searched for glyphs the primary family lacks.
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
    // Getting the default back means Chinese text is on screen, even if the language is set to
    // another one, so the separator follows the text.
    const bool chineseDefaults = languages->text(key, next) == next;
    if (chineseDefaults || language == QLatin1String("zh_CN") || language == QLatin1String("zh_HK")
        || language == QLatin1String("ja"))
        return QStringLiteral("、");
    return QStringLiteral(", ");
}
