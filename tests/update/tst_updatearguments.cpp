/*
 * Checks how the downloader's command line becomes a ManifestUpdateParameters record, and how the
 * install folder is worked out from such a record. The tables pair each command line with an
 * Expected, built by accepted() or rejected(), and parse() runs the one check that fits. A
 * successful parse is compared field by field, including the arguments for a relaunch, while a
 * failed one must leave the record as it was. Error texts are compared in full, so a reworded
 * message has to be changed here as well.
 */
#include "app/languageutilities.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"
#include "update/updatearguments.h"

#include <QCoreApplication>
#include <QLocale>
#include <QtTest>

namespace {

const QString kSource = QStringLiteral("https://content.example/Loom/LoomInternalVersion/update-manifest.json");
const QString kFormat = QStringLiteral("升级接口参数格式为：<appName> <installBasePath> [languageCode] [--Simplicity]。");
const QString kPosition = QStringLiteral("--Simplicity 必须且只能位于参数末尾。");
const QString kInvalid = QStringLiteral("升级接口参数不完整、清单地址无效或语言文件不存在。");
const QString kPackage = QStringLiteral("ZIP/MSI 整包安装已停用，请传入 update-manifest.json 地址。");

// The expected outcome of one parse: either an error text or the record's fields.
struct Expected
{
    // An empty error marks a command line that must be accepted; otherwise the fields below are
    // not looked at.
    QString error;
    QString installBasePath;
    QString installDirectory;
    QString languageCode;
    // The version that rows get unless they set another, as accepted() has no parameter for it. It
    // is also what a blank version turns into.
    QString currentVersion = QStringLiteral("0.0.0");
    bool simplicity = false;
    QStringList arguments;
};

Expected rejected(const QString &error)
{
    Expected expected;
    expected.error = error;
    return expected;
}

// Takes the base path in its cleaned form, but the arguments as they are to be passed on, where
// name and path keep the caller's spelling.
Expected accepted(const QString &base, const QString &directory, const QString &language, bool simplicity,
                  const QStringList &arguments)
{
    Expected expected;
    expected.installBasePath = base;
    expected.installDirectory = directory;
    expected.languageCode = language;
    expected.simplicity = simplicity;
    expected.arguments = arguments;
    return expected;
}

// The language of a command line that names none.
QString systemLanguage() { return systemLanguageCode(QLocale::system()); }

} // namespace

// Lets Expected travel through a test table column, which stores its cells as QVariant. The macro
// has to stand outside any namespace and before the first use of the type in addColumn().
Q_DECLARE_METATYPE(Expected)

class UpdateArgumentsTest : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void missingOutputRecord();
    void resolveInstallDirectory_data();
    void resolveInstallDirectory();
};

void UpdateArgumentsTest::parse_data()
{
    // Holds the arguments without the program path, which parse() puts in front.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("appName");
    QTest::addColumn<QString>("defaultSource");
    QTest::addColumn<QString>("defaultVersion");
    QTest::addColumn<Expected>("expected");

    const QString app = QStringLiteral("TandrelLoom");
    const QString version = QStringLiteral("0.0.0");
    // Worked out at run time, so the rows without a language hold on a machine set to any
    // language.
    const QString sys = systemLanguage();
    const QString legacyUrl = QStringLiteral("https://cdn.example.com/Loom/update-manifest.JSON");

    // Separators become forward slashes in the record only; the relaunch arguments keep the
    // backslashes. The language is replaced in both places: zh-TW is served by zh_HK.
    QTest::newRow("full form")
        << QStringList{app, "C:\\Program Files", "zh-TW", "--Simplicity"} << app << kSource << version
        << accepted("C:/Program Files", "C:/Program Files/TandrelLoom", "zh_HK", true,
                    {app, "C:\\Program Files", "zh_HK", "--Simplicity"});
    // The language that was chosen is written into the relaunch arguments, so the next run does
    // not have to choose again.
    QTest::newRow("no language")
        << QStringList{app, "/opt/apps"} << app << kSource << version
        << accepted("/opt/apps", "/opt/apps/TandrelLoom", sys, false, {app, "/opt/apps", sys});
    // Name and path are trimmed for checking and for the record, where the double slash is
    // collapsed too, but passed on untouched. The language is the exception: " de " is passed on
    // as "de".
    QTest::newRow("untrimmed name and path kept in the relaunch arguments")
        << QStringList{" TandrelLoom ", "  /opt//apps/ ", " de "} << " TandrelLoom " << kSource << version
        << accepted("/opt/apps", "/opt/apps/TandrelLoom", "de", false, {" TandrelLoom ", "  /opt//apps/ ", "de"});
    // A path without a slash after the drive colon is taken from the root of the drive: D:Apps
    // becomes D:/Apps.
    QTest::newRow("drive-relative base")
        << QStringList{app, "D:Apps", "ja_JP"} << app << kSource << version
        << accepted("D:/Apps", "D:/Apps/TandrelLoom", "ja", false, {app, "D:Apps", "ja"});
    // A code with no translation falls back to English and is not an error.
    QTest::newRow("language without translation")
        << QStringList{app, "/opt", "xx"} << app << kSource << version
        << accepted("/opt", "/opt/TandrelLoom", "en", false, {app, "/opt", "en"});
    QTest::newRow("language given as a word")
        << QStringList{app, "/opt", "English", "--Simplicity"} << app << kSource << version
        << accepted("/opt", "/opt/TandrelLoom", "en", true, {app, "/opt", "en", "--Simplicity"});
    {
        // Built separately because the version differs from the one that accepted() leaves in
        // place.
        Expected trimmedVersion = accepted("/opt", "/opt/TandrelLoom", "pt", false, {app, "/opt", "pt"});
        trimmedVersion.currentVersion = QStringLiteral("1.2.3");
        QTest::newRow("current version trimmed")
            << QStringList{app, "/opt", "pt-BR"} << app << kSource << " 1.2.3 " << trimmedVersion;
    }
    QTest::newRow("empty current version")
        << QStringList{app, "/opt", "pt-BR"} << app << kSource << "  "
        << accepted("/opt", "/opt/TandrelLoom", "pt", false, {app, "/opt", "pt"});

    // The older form is manifest address, base path and the marker 1.1.1. It is turned into the
    // current form: the relaunch arguments start with the product name, and the marker gives way
    // to the system language. The address given is not used, as parse() expects the default source
    // in the record.
    QTest::newRow("legacy form")
        << QStringList{legacyUrl, "C:\\Games", "1.1.1"} << app << kSource << version
        << accepted("C:/Games", "C:/Games/TandrelLoom", sys, false, {app, "C:\\Games", sys});
    QTest::newRow("legacy form, http and padded address")
        << QStringList{"  http://cdn.example.com/a/b.json ", "/srv", "1.1.1"} << app << kSource << version
        << accepted("/srv", "/srv/TandrelLoom", sys, false, {app, "/srv", sys});
    // An address that misses a condition of the older form is not reported as a bad address. The
    // first argument is then read as a product name, hence the mismatch message in this row and
    // the next four.
    QTest::newRow("legacy form needs a .json path")
        << QStringList{"https://cdn.example.com/a/b.xml", "/srv", "1.1.1"} << app << kSource << version
        << rejected("软件名称参数不匹配：https://cdn.example.com/a/b.xml");
    QTest::newRow("legacy form needs a web scheme")
        << QStringList{"ftp://cdn.example.com/a/b.json", "/srv", "1.1.1"} << app << kSource << version
        << rejected("软件名称参数不匹配：ftp://cdn.example.com/a/b.json");
    QTest::newRow("legacy form needs a host")
        << QStringList{"https:///a/b.json", "/srv", "1.1.1"} << app << kSource << version
        << rejected("软件名称参数不匹配：https:///a/b.json");
    QTest::newRow("legacy form needs the exact marker")
        << QStringList{legacyUrl, "/srv", "1.1.2"} << app << kSource << version
        << rejected("软件名称参数不匹配：" + legacyUrl);
    QTest::newRow("legacy form never with the compact window")
        << QStringList{legacyUrl, "/srv", "1.1.1", "--Simplicity"} << app << kSource << version
        << rejected("软件名称参数不匹配：" + legacyUrl);

    QTest::newRow("only the program path") << QStringList{} << app << kSource << version << rejected(kFormat);
    QTest::newRow("one argument") << QStringList{app} << app << kSource << version << rejected(kFormat);
    // The option is at the end, as required, but does not count towards the two arguments that are
    // needed.
    QTest::newRow("only the option")
        << QStringList{"--Simplicity"} << app << kSource << version << rejected(kFormat);
    // A fourth argument is allowed only as the option; anything else is an error of format.
    QTest::newRow("four arguments")
        << QStringList{app, "/opt", "en", "extra"} << app << kSource << version << rejected(kFormat);
    // The last option is in its place, but the one before it is not, so the position message wins
    // over the one about an unknown argument.
    QTest::newRow("option twice")
        << QStringList{app, "/opt", "--Simplicity", "--Simplicity"} << app << kSource << version
        << rejected(kPosition);
    QTest::newRow("option before the language")
        << QStringList{app, "/opt", "--Simplicity", "en"} << app << kSource << version << rejected(kPosition);
    // Option names are matched by exact letter case. Starting with two dashes, the argument is not
    // taken for a language, which would have fallen back to English unnoticed.
    QTest::newRow("option in lower case")
        << QStringList{app, "/opt", "--simplicity"} << app << kSource << version
        << rejected("未知的升级参数：--simplicity");
    QTest::newRow("unknown option")
        << QStringList{app, "/opt", "--Verbose", "--Simplicity"} << app << kSource << version
        << rejected("未知的升级参数：--Verbose");
    // The message shows the name trimmed, while the comparison itself, as the next row shows,
    // respects letter case.
    QTest::newRow("another product")
        << QStringList{" Other ", "/opt"} << app << kSource << version << rejected("软件名称参数不匹配：Other");
    QTest::newRow("name in lower case")
        << QStringList{"tandrelloom", "/opt"} << app << kSource << version
        << rejected("软件名称参数不匹配：tandrelloom");
    // Name and caller agree here and are still refused: the product name is fixed, and appName
    // cannot widen it.
    QTest::newRow("caller asks for another product")
        << QStringList{"Other", "/opt"} << "Other" << kSource << version << rejected("软件名称参数不匹配：Other");
    // A base that is blank or just a dot names no folder to install into, and a blank source names
    // no manifest. All three share one message.
    QTest::newRow("dot base") << QStringList{app, "."} << app << kSource << version << rejected(kInvalid);
    QTest::newRow("blank base") << QStringList{app, "   "} << app << kSource << version << rejected(kInvalid);
    QTest::newRow("no manifest source") << QStringList{app, "/opt"} << app << "  " << version << rejected(kInvalid);
    QTest::newRow("whole-package zip source")
        << QStringList{app, "/opt"} << app << "https://content.example/Loom/setup.zip" << version
        << rejected(kPackage);
    // The file type is recognised in any letter case and with a query after the path.
    QTest::newRow("whole-package msi source")
        << QStringList{app, "/opt"} << app << "https://content.example/Loom/Setup.MSI?x=1" << version
        << rejected(kPackage);
}

void UpdateArgumentsTest::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, appName);
    QFETCH(QString, defaultSource);
    QFETCH(QString, defaultVersion);
    QFETCH(Expected, expected);

    ManifestUpdateParameters parameters;
    // These values stand in the record beforehand so that a failed parse can be seen to have
    // written nothing.
    parameters.appName = QStringLiteral("sentinel");
    parameters.installDirectory = QStringLiteral("/untouched");
    // A failure must replace this text, not add to it or leave it.
    QString errorText = QStringLiteral("stale");
    // The program path comes first, as in the list that QCoreApplication::arguments() returns, and
    // it is not one of the counted arguments.
    const bool ok = parseUpdateArguments(QStringList{QStringLiteral("/tmp/TandrelLoomDownloader")} + arguments,
                                         appName, defaultSource, defaultVersion, &parameters, &errorText);
    if (!expected.error.isEmpty()) {
        QVERIFY(!ok);
        QCOMPARE(errorText, expected.error);
        QCOMPARE(parameters.appName, QStringLiteral("sentinel"));
        QCOMPARE(parameters.installDirectory, QStringLiteral("/untouched"));
        QVERIFY(parameters.arguments.isEmpty());
        return;
    }
    QVERIFY2(ok, qPrintable(errorText));
    // Holds for each accepted row, also where the name came with blanks or, in the older form, was
    // not given at all.
    QCOMPARE(parameters.appName, QStringLiteral("TandrelLoom"));
    QCOMPARE(parameters.manifestSourceUrl, defaultSource.trimmed());
    QCOMPARE(parameters.installBasePath, expected.installBasePath);
    QCOMPARE(parameters.installDirectory, expected.installDirectory);
    QCOMPARE(parameters.languageCode, expected.languageCode);
    QCOMPARE(parameters.currentVersion, expected.currentVersion);
    QCOMPARE(parameters.allowSelfUpdate, true);
    QCOMPARE(parameters.simplicity, expected.simplicity);
    QCOMPARE(parameters.arguments, expected.arguments);
}

void UpdateArgumentsTest::missingOutputRecord()
{
    QString errorText;
    // The command line itself is valid, so the null record is the one thing left to refuse.
    QVERIFY(!parseUpdateArguments({QStringLiteral("prog"), QStringLiteral("TandrelLoom"), QStringLiteral("/opt")},
                                  QStringLiteral("TandrelLoom"), kSource, QStringLiteral("0.0.0"), nullptr,
                                  &errorText));
    QCOMPARE(errorText, QStringLiteral("升级参数输出对象为空。"));
    // A caller that does not want the text gets the same answer.
    ManifestUpdateParameters parameters;
    // Fails on the number of arguments, with no place to put the message; the call after it shows
    // that success does not need one either.
    QVERIFY(!parseUpdateArguments({QStringLiteral("prog"), QStringLiteral("TandrelLoom")}, QStringLiteral("TandrelLoom"),
                                  kSource, QStringLiteral("0.0.0"), &parameters, nullptr));
    QVERIFY(parseUpdateArguments({QStringLiteral("prog"), QStringLiteral("TandrelLoom"), QStringLiteral("/opt")},
                                 QStringLiteral("TandrelLoom"), kSource, QStringLiteral("0.0.0"), &parameters,
                                 nullptr));
}

void UpdateArgumentsTest::resolveInstallDirectory_data()
{
    // An empty expected value means that no folder can be worked out, which the caller sees as an
    // empty string and not as an error.
    QTest::addColumn<QString>("installDirectory");
    QTest::addColumn<QString>("installBasePath");
    QTest::addColumn<QString>("expected");
    // A folder that was given is used as it is, with separators changed and the last one dropped.
    // The product name is not added to it.
    QTest::newRow("folder chosen in the wizard") << "E:\\Games\\Loom\\" << "" << "E:/Games/Loom";
    QTest::newRow("folder wins over base") << "/srv/loom" << "/opt" << "/srv/loom";
    QTest::newRow("derived from base") << "" << "C:\\Program Files" << "C:/Program Files/TandrelLoom";
    // A dot or blanks count as no folder, so the base is used and the product name added: /opt/
    // gives /opt/TandrelLoom.
    QTest::newRow("dot folder means derive") << "." << "/opt/" << "/opt/TandrelLoom";
    QTest::newRow("blank folder means derive") << "  " << "D:Apps" << "D:/Apps/TandrelLoom";
    // A bare drive gets its slash before the name is added, so the result is C:/TandrelLoom and
    // not C:TandrelLoom.
    QTest::newRow("base is a drive") << "" << "C:" << "C:/TandrelLoom";
    QTest::newRow("nothing to derive from") << "" << "  " << "";
    QTest::newRow("dot base gives nothing") << "." << "." << "";
}

void UpdateArgumentsTest::resolveInstallDirectory()
{
    QFETCH(QString, installDirectory);
    QFETCH(QString, installBasePath);
    QFETCH(QString, expected);
    // appName is left at its default, so the folder name in the results does not depend on a parse
    // having filled it in.
    ManifestUpdateParameters parameters;
    parameters.installDirectory = installDirectory;
    parameters.installBasePath = installBasePath;
    // The leading :: is needed, because inside the class the test function of the same name hides
    // the free function.
    QCOMPARE(::resolveInstallDirectory(parameters), expected);
}

LOOM_TEST_MAIN(UpdateArgumentsTest)
#include "tst_updatearguments.moc"
