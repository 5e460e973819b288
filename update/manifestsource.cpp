/*
 * Turns the address a user or caller supplies into the address of the update manifest. The source
 * is checked, fetched and signature-checked before its JSON is read; the parsing step does no
 * networking, so it can run on a body already at hand. A body that is itself a manifest yields its
 * own address, any other must name one, and that named document is not fetched here. A separate
 * check tests whether some bytes parse as a manifest for an application.
 */
#include "update/manifestsource.h"

#include "app/controlflag.h"
#include "app/failure.h"
#include "net/documentsignature.h"
#include "sync/updatemanifest.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QUrl>

#include <initializer_list>

namespace {

// Whole-package installers are no longer offered; only manifests are.
bool namesPackage(const QUrl &url)
{
    // Only the path counts, so a query cannot hide the suffix: "/pkg/Setup.ZIP?v=2" has the path
    // "/pkg/Setup.ZIP" and is a package.
    const QString path = url.path();
    return path.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive)
        || path.endsWith(QLatin1String(".msi"), Qt::CaseInsensitive);
}

// The manifest address a version-check document names, or empty.
QString versionCheckManifestAddress(const QJsonObject &root)
{
    const std::initializer_list<const char *> keys = {"updateManifestURL", "updateManifestUrl", "manifestURL",
                                                      "manifestUrl"};
    // A missing or non-object "CurrentVersion" becomes an empty object, which sends the search on
    // to the root.
    const QJsonObject current = root.value(QLatin1String("CurrentVersion")).toObject();
    QString address = firstNonEmptyString(current, keys);
    if (address.isEmpty())
        address = firstNonEmptyString(root, keys);
    if (address.isEmpty()) {
        // An older document only names a download; it counts when that download is a manifest.
        const QString download = firstNonEmptyString(current, {"downloadURL"});
        if (!download.isEmpty()
            && QUrl::fromUserInput(download).path().endsWith(QLatin1String(".json"), Qt::CaseInsensitive))
            address = download;
    }
    return address;
}

} // namespace

bool resolveManifestUrl(const ManifestUpdateParameters &parameters, const std::atomic<int> *cancelFlag,
                        QString *manifestUrl, QString *errorText, const NetworkFetchTimings &timings,
                        ErrorKind *errorKind)
{
    const auto fail = [errorText, errorKind](ErrorKind kind, const QString &text) {
        // The global function needs its "::" because inside this initializer a plain "fail" would
        // mean the lambda itself.
        return ::fail(errorText, errorKind, kind, text);
    };
    const QUrl source = QUrl::fromUserInput(parameters.manifestSourceUrl);
    if (!source.isValid() || source.scheme().isEmpty())
        return fail(ErrorKind::InvalidRequest, QStringLiteral("更新清单来源地址无效。"));
    if (namesPackage(source))
        return fail(ErrorKind::InvalidRequest, QStringLiteral("ZIP/MSI 整包安装已停用，请传入 update-manifest.json 地址。"));

    QByteArray body;
    QString fetchError;
    // A cancelled fetch also ends as a failure, so the flag is read afterwards to tell a cancel
    // from a network error.
    if (!fetchUrl(source, cancelFlag, &body, &fetchError, timings))
        return fail(isFlagSet(cancelFlag) ? ErrorKind::Cancelled : ErrorKind::Network, fetchError);
    ErrorKind signatureKind = ErrorKind::None;
    // The signature is checked over the raw bytes as received; nothing in the body is parsed or
    // acted on until this passes.
    if (!fetchAndVerifySignature(source, body, cancelFlag, &fetchError, &signatureKind, timings))
        return fail(signatureKind, fetchError);

    return manifestUrlFromSourceDocument(source, body, parameters.appName, manifestUrl, errorText, errorKind);
}

bool manifestUrlFromSourceDocument(const QUrl &source, const QByteArray &body, const QString &appName,
                                   QString *manifestUrl, QString *errorText, ErrorKind *errorKind)
{
    const auto fail = [errorText, errorKind](ErrorKind kind, const QString &text) {
        return ::fail(errorText, errorKind, kind, text);
    };
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        // Valid JSON that is no object leaves the parser with "no error occurred".
        const QString reason = parseError.error != QJsonParseError::NoError
            ? parseError.errorString()
            : QStringLiteral("服务器返回内容不是 JSON 对象。");
        return fail(ErrorKind::ServerContent, QStringLiteral("安装配置 JSON 解析失败：%1").arg(reason));
    }
    const QJsonObject root = document.object();

    QJsonObject entry;
    // The manifest form is tried first, so a document with both a matching entry and a manifest
    // address resolves to itself. An entry whose "files" is missing or no array does not count,
    // and the version-check form is tried instead.
    if (selectManifestEntry(root, appName, &entry) && entry.value(QLatin1String("files")).isArray()) {
        if (manifestUrl)
            *manifestUrl = source.toString();
        return true;
    }

    const QString found = versionCheckManifestAddress(root);
    if (found.isEmpty())
        return fail(ErrorKind::ServerContent,
                    QStringLiteral("服务器版本配置缺少 updateManifestURL/manifestURL，且整包安装已停用。"));

    QUrl address(found, QUrl::TolerantMode);
    // With a source path of "/app/version.json", "v2/update-manifest.json" becomes
    // "/app/v2/update-manifest.json", while a leading slash would start from the host's root.
    if (address.isRelative())
        address = source.resolved(address);
    // The package test is repeated because the server's answer may name a package even though the
    // source address did not.
    if (!address.isValid() || address.scheme().isEmpty() || namesPackage(address))
        return fail(ErrorKind::ServerContent, QStringLiteral("服务器返回的清单地址无效：%1").arg(found));
    if (manifestUrl)
        *manifestUrl = address.toString();
    return true;
}

bool checkManifestDocument(const QByteArray &body, const QString &appName, QString *errorText)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    // Only a syntax error ends here; valid JSON of the wrong shape is left to
    // parseUpdateManifest() to judge.
    if (parseError.error != QJsonParseError::NoError)
        return fail(errorText, parseError.errorString());
    UpdateManifest manifest;
    return parseUpdateManifest(document, appName, &manifest, errorText);
}
