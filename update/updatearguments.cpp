/*
 * Turns the command line of an update into one ManifestUpdateParameters record and works out the
 * folder to install into. The parser takes the trailing flag off first, rewrites the legacy form
 * into the current one, and then checks count, name, language and address in a local record. The
 * caller's record is assigned after the last check, which is why a failure leaves it untouched.
 * resolveInstallDirectory closes the parse, and it also works by itself on a record filled
 * elsewhere.
 */
#include "update/updatearguments.h"

#include "app/failure.h"
#include "app/installdirectory.h"
#include "app/languageutilities.h"
#include "app/productprofile.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QUrl>

namespace {

const QString kSimplicity = QStringLiteral("--Simplicity");
// Older product versions start the downloader with "<manifest address> <base> 1.1.1";
// that form only ever came from this product.
const QString kLegacyAppName = QStringLiteral("TandrelLoom");
const QString kLegacyMarker = QStringLiteral("1.1.1");

bool isLegacyManifestAddress(const QString &text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme();
    if (scheme.compare(QLatin1String("http"), Qt::CaseInsensitive) != 0
        && scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
        return false;
    return url.path().endsWith(QLatin1String(".json"), Qt::CaseInsensitive);
}

} // namespace

bool parseUpdateArguments(const QStringList &argumentList, const QString &appName,
                          const QString &defaultManifestSourceUrl, const QString &defaultCurrentVersion,
                          ManifestUpdateParameters *parameters, QString *errorText)
{
    if (!parameters)
        return fail(errorText, QStringLiteral("升级参数输出对象为空。"));

    // Drops the program name. An empty list stays empty and is refused by the size check below.
    QStringList arguments = argumentList.mid(1);

    bool simplicity = false;
    // The flag is removed before the positional arguments are counted, otherwise it would be taken
    // for the language code.
    const int simplicityCount = arguments.count(kSimplicity);
    if (simplicityCount > 0) {
        if (simplicityCount != 1 || arguments.last() != kSimplicity)
            return fail(errorText, QStringLiteral("--Simplicity 必须且只能位于参数末尾。"));
        arguments.removeLast();
        simplicity = true;
    }

    const QString expectedName = appName.trimmed();
    // Rewrites "<address> <base> 1.1.1" to "<appName> <base>", so the checks below need no second
    // form and the language comes from the system.
    if (!simplicity && arguments.size() == 3 && arguments.at(2) == kLegacyMarker && expectedName == kLegacyAppName
        && ProductProfile::isProductAppName(expectedName) && isLegacyManifestAddress(arguments.at(0))) {
        // The address it carried is not used: the build's own manifest source applies.
        arguments[0] = expectedName;
        arguments.removeAt(2);
    }

    if (arguments.size() < 2 || arguments.size() > 3)
        return fail(errorText,
                    QStringLiteral("升级接口参数格式为：<appName> <installBasePath> [languageCode] [--Simplicity]。"));
    // A misspelt flag in third place would otherwise pass as a language code.
    if (arguments.size() == 3 && arguments.at(2).startsWith(QLatin1String("--")))
        return fail(errorText, QStringLiteral("未知的升级参数：%1").arg(arguments.at(2)));

    const QString givenName = arguments.at(0).trimmed();
    if (givenName != expectedName || !ProductProfile::isProductAppName(givenName))
        return fail(errorText, QStringLiteral("软件名称参数不匹配：%1").arg(givenName));

    ManifestUpdateParameters result;
    result.appName = expectedName;
    result.manifestSourceUrl = defaultManifestSourceUrl.trimmed();
    result.installBasePath = normalizeInstallDirectory(arguments.at(1));
    result.languageCode = arguments.size() == 3 ? normalizeLanguageCode(arguments.at(2))
                                                : systemLanguageCode(QLocale::system());
    result.currentVersion = defaultCurrentVersion.trimmed();
    if (result.currentVersion.isEmpty())
        result.currentVersion = QStringLiteral("0.0.0");
    result.allowSelfUpdate = true;
    result.simplicity = simplicity;
    // Rebuilt without the program name: the name as given, the base folder as typed and the
    // language actually chosen, even when the caller passed none.
    result.arguments = QStringList{arguments.at(0), arguments.at(1), result.languageCode};
    if (simplicity)
        result.arguments.append(kSimplicity);

    // Accepts "en" or "zh_CN" but not "zh-CN". The match is tested before the resource lookup,
    // which keeps slashes and dots out of the path built from the code.
    static const QRegularExpression languagePattern(QStringLiteral("^[A-Za-z]{2,3}(?:_[A-Za-z]{2})?$"));
    const QUrl source = QUrl::fromUserInput(result.manifestSourceUrl);
    if (result.appName.isEmpty() || result.manifestSourceUrl.isEmpty() || !source.isValid()
        || source.scheme().isEmpty() || result.installBasePath.isEmpty()
        || result.installBasePath == QLatin1String(".") || !languagePattern.match(result.languageCode).hasMatch()
        || !QFile::exists(QStringLiteral(":/JsonLanguage/%1.json").arg(result.languageCode)))
        return fail(errorText, QStringLiteral("升级接口参数不完整、清单地址无效或语言文件不存在。"));

    const QString sourcePath = source.path();
    if (sourcePath.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive)
        || sourcePath.endsWith(QLatin1String(".msi"), Qt::CaseInsensitive))
        return fail(errorText, QStringLiteral("ZIP/MSI 整包安装已停用，请传入 update-manifest.json 地址。"));

    // installDirectory is still empty here, so the result is the base folder joined with the
    // product name.
    result.installDirectory = resolveInstallDirectory(result);
    *parameters = result;
    return true;
}

// A given installDirectory wins over the base. Both "" and "." count as not given. With base
// "D:/Apps" the result is "D:/Apps/" plus the product name.
QString resolveInstallDirectory(const ManifestUpdateParameters &parameters)
{
    const QString directory = normalizeInstallDirectory(parameters.installDirectory);
    if (!directory.isEmpty() && directory != QLatin1String("."))
        return directory;
    const QString base = normalizeInstallDirectory(parameters.installBasePath);
    // Without a usable base there is no folder to derive; joining would give a
    // path relative to wherever the process happens to run.
    if (base.isEmpty() || base == QLatin1String("."))
        return QString();
    return QDir::cleanPath(base + QLatin1Char('/') + ProductProfile::productAppName());
}
