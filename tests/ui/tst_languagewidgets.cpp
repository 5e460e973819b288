/*
 * Checks with real widgets how marked texts get translated when the language changes, and how the
 * UI font is put together. initTestCase writes an English and a German table into a temporary
 * directory, and loadFixture makes the LanguageUtilities singleton load from there. The
 * translation test then marks a small widget tree in English, switches to German and on to Korean,
 * and calls retranslateWidgets after each switch, because the expected texts are read only after
 * that walk. The font test needs no tables.
 */
#include "app/languageutilities.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testfiles.h"
#include "tests/support/widgettestmain.h"
#include "ui/elidedlabel.h"
#include "ui/languagewidgets.h"
#include "ui/wizard/marqueelabel.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

class LanguageWidgetsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void retranslateWidgetsAppliesMarkedTexts();
    void uiFontCarriesSizeWeightAndFallbacks();

private:
    void loadFixture();
    // Holds the JSON tables for the lifetime of the test object; QTemporaryDir deletes the
    // directory when it is destroyed.
    QTemporaryDir m_fixture;
};

void LanguageWidgetsTest::initTestCase()
{
    QVERIFY(m_fixture.isValid());
    const QString dir = m_fixture.path();
    // The tables differ on purpose: "OnlyEn" is missing from the German one, and "Pair" has its
    // markers swapped there.
    QVERIFY(writeFile(dir + "/en.json", R"({"Greeting": "Hello %1", "OnlyEn": "Only English",
                  "Button": "Next", "Hint": "Choose a folder", "Pair": "%1 and %2"})"));
    QVERIFY(writeFile(dir + "/de.json", R"({"Greeting": "Hallo %1", "Button": "Weiter",
                  "Hint": "Ordner wählen", "Pair": "%2 und %1"})"));
}

void LanguageWidgetsTest::loadFixture()
{
    // The other languages have no file here; their load failures are expected.
    for (const SupportedLanguage &language : supportedLanguages()) {
        // Must be registered before the load below. Each call expects one matching message, and
        // QTest fails the test if that message does not come, so the list has to match the
        // languages without a file.
        if (language.code != QLatin1String("en") && language.code != QLatin1String("de"))
            QTest::ignoreMessage(QtCriticalMsg,
                                 QRegularExpression(QStringLiteral("^Unable to open file .*/%1\\.json,")
                                                        .arg(language.code)));
    }
    LanguageUtilities::instance()->loadTranslationsFrom(m_fixture.path());
}

void LanguageWidgetsTest::retranslateWidgetsAppliesMarkedTexts()
{
    loadFixture();
    LanguageUtilities *utilities = LanguageUtilities::instance();
    utilities->setCurrentLanguage(QStringLiteral("en"));

    QWidget root;
    // The mark is kept as dynamic properties; the key is read back from "translationKey" further
    // down.
    markTranslatable(&root, QStringLiteral("Button"), QStringLiteral("根"));
    auto *withArg = new QLabel(&root);
    // Marks the label and fills it at once, so the text is right before any retranslateWidgets
    // call.
    setTranslatedText(withArg, QStringLiteral("Greeting"), QStringLiteral("你好 %1"), QStringLiteral("Ada"));
    QCOMPARE(withArg->text(), QStringLiteral("Hello Ada"));
    auto *withoutArg = new QLabel(&root);
    // Without a value the marker stays in the text as it is.
    setTranslatedText(withoutArg, QStringLiteral("Greeting"), QStringLiteral("你好 %1"));
    QCOMPARE(withoutArg->text(), QStringLiteral("Hello %1"));
    // Several values, filled at once: one that holds "%2" is left as it is.
    auto *pair = new QLabel(&root);
    // Filling one marker after the other would turn "%1 and %2" into "50%2 and %2" and then into
    // "50B and B".
    setTranslatedText(pair, QStringLiteral("Pair"), QStringLiteral("%1 与 %2"), QStringList{"50%2", "B"});
    QCOMPARE(pair->text(), QStringLiteral("50%2 and B"));
    // A label that wraps and elides itself keeps its whole text apart from what it shows.
    auto *elided = new ElidedLabel(&root, 2);
    setTranslatedText(elided, QStringLiteral("Greeting"), QStringLiteral("你好 %1"), QStringLiteral("Cy"));
    QCOMPARE(elided->fullText(), QStringLiteral("Hello Cy"));
    auto *fallback = new QLabel(&root);
    setTranslatedText(fallback, QStringLiteral("OnlyEn"), QStringLiteral("仅英文"));
    auto *unmarked = new QLabel(QStringLiteral("untouched"), &root);
    auto *emptyKey = new QLabel(QStringLiteral("empty key"), &root);
    // An empty key counts as no mark: the label must keep its own text and not take this default.
    markTranslatable(emptyKey, QString(), QStringLiteral("不应出现"));
    // Puts the next widgets one level deeper, so the walk has to reach more than the root's direct
    // children.
    auto *nested = new QWidget(&root);
    auto *button = new QPushButton(nested);
    markTranslatable(button, QStringLiteral("Button"), QStringLiteral("下一步"));
    auto *edit = new QLineEdit(nested);
    // The role sends the translation to the placeholder, so what the user typed survives a
    // language change.
    markTranslatable(edit, QStringLiteral("Hint"), QStringLiteral("选择文件夹"), QStringLiteral("placeholder"));
    edit->setText(QStringLiteral("typed"));
    auto *textRoleEdit = new QLineEdit(QStringLiteral("typed"), nested);
    markTranslatable(textRoleEdit, QStringLiteral("Hint"), QStringLiteral("选择文件夹"));
    auto *placeholderLabel = new QLabel(QStringLiteral("label"), nested);
    markTranslatable(placeholderLabel, QStringLiteral("Hint"), QStringLiteral("选择文件夹"), QStringLiteral("placeholder"));
    auto *marquee = new MarqueeLabel(nested);
    markTranslatable(marquee, QStringLiteral("Greeting"), QStringLiteral("你好 %1"));
    // The value is read from this property when the text is translated, so setting it after the
    // mark is enough.
    marquee->setProperty("translationArg", QStringLiteral("Bo"));

    utilities->setCurrentLanguage(QStringLiteral("de"));
    retranslateWidgets(&root);

    QCOMPARE(withArg->text(), QStringLiteral("Hallo Ada"));
    QCOMPARE(withoutArg->text(), QStringLiteral("Hallo %1"));
    // The values keep their numbers while the German text swaps the markers: %2 is "B", %1 is
    // "50%2".
    QCOMPARE(pair->text(), QStringLiteral("B und 50%2"));
    QCOMPARE(elided->fullText(), QStringLiteral("Hallo Cy"));
    QCOMPARE(elided->text(), QStringLiteral("Hallo Cy"));
    // A key missing from the current table gives the default text, not the English entry.
    QCOMPARE(fallback->text(), QStringLiteral("仅英文"));
    QCOMPARE(unmarked->text(), QStringLiteral("untouched"));
    QCOMPARE(emptyKey->text(), QStringLiteral("empty key"));
    QCOMPARE(button->text(), QStringLiteral("Weiter"));
    QCOMPARE(edit->placeholderText(), QStringLiteral("Ordner wählen"));
    QCOMPARE(edit->text(), QStringLiteral("typed"));
    // A line edit is only ever given a placeholder; a label is never given one.
    QCOMPARE(textRoleEdit->text(), QStringLiteral("typed"));
    QVERIFY(textRoleEdit->placeholderText().isEmpty());
    QCOMPARE(placeholderLabel->text(), QStringLiteral("label"));
    QCOMPARE(marquee->text(), QStringLiteral("Hallo Bo"));
    QCOMPARE(marquee->toolTip(), QStringLiteral("Hallo Bo"));
    // The root itself is not re-translated.
    QCOMPARE(root.property("translationKey").toString(), QStringLiteral("Button"));

    // Back to a language without a table: every marked text falls back to its default.
    utilities->setCurrentLanguage(QStringLiteral("ko"));
    retranslateWidgets(&root);
    // The stored value is filled into the default text too.
    QCOMPARE(withArg->text(), QStringLiteral("你好 Ada"));
    QCOMPARE(button->text(), QStringLiteral("下一步"));
    QCOMPARE(edit->placeholderText(), QStringLiteral("选择文件夹"));
    QCOMPARE(marquee->text(), QStringLiteral("你好 Bo"));
}

void LanguageWidgetsTest::uiFontCarriesSizeWeightAndFallbacks()
{
    const QFont font = uiFont(16, 63);
    QCOMPARE(font.pixelSize(), 16);
    QCOMPARE(font.weight(), 63);
    QVERIFY(!font.families().isEmpty());
    QCOMPARE(font.families().first(), font.family());
    // The expected family depends on whether the font file is built into the resources, so both
    // kinds of build can pass.
    if (QFile::exists(QStringLiteral(":/Font/MiSans-Demibold-subset.ttf")))
        QVERIFY(font.family() != QLatin1String("Source Han Sans CN"));
    else
        QCOMPARE(font.family(), QStringLiteral("Source Han Sans CN"));
    if (QFile::exists(QStringLiteral(":/Font/DownloaderSupplement-subset.ttf")))
        QVERIFY2(font.families().size() >= 2, qPrintable(font.families().join(',')));

    // The registrations happen once; later fonts share the same family list.
    const QFont other = uiFont(12, 50);
    // Size and weight may differ between calls, the family list may not.
    QCOMPARE(other.families(), font.families());
    QCOMPARE(other.weight(), 50);
}

// The moc file is included below because a class with Q_OBJECT is defined in this source file.
LOOM_WIDGET_TEST_MAIN(LanguageWidgetsTest)
#include "tst_languagewidgets.moc"
