/*
 * Holds the product's fixed identity in one place: names, addresses, resource paths and
 * command-line switches. Addresses and trusted keys come from build definitions, while other
 * values are derived from the product name, so renaming the product also changes the application
 * name and the device catalogue's path.
 */
#include "app/productprofile.h"

namespace ProductProfile {

QString productAppName() { return QStringLiteral("TandrelLoom"); }
QString productDisplayName() { return QStringLiteral("Tandrel Loom"); }
QString productExecutableName() { return QStringLiteral("Tandrel Loom.exe"); }
// The build must define this macro as a string literal; a missing definition stops compilation.
QString versionCheckUrl() { return QStringLiteral(LOOM_VERSION_CHECK_URL); }
QString updateManifestUrl() { return QStringLiteral(LOOM_UPDATE_MANIFEST_URL); }
QString profileDataUrl() { return QStringLiteral(LOOM_PROFILE_DATA_URL); }
QString downloaderCacheFolderName() { return QStringLiteral("TandrelDownLoader"); }
QString supportEmail() { return QStringLiteral(LOOM_SUPPORT_EMAIL); }

QStringList trustedDocumentKeys()
{
    // Blank entries are dropped and the order is kept: " a ; ;b" gives "a" and "b". The second
    // check is needed because SkipEmptyParts does not drop a part made of spaces.
    QStringList keys;
    for (const QString &key : QStringLiteral(LOOM_TRUSTED_KEYS).split(QLatin1Char(';'), Qt::SkipEmptyParts))
        if (!key.trimmed().isEmpty())
            keys.append(key.trimmed());
    return keys;
}

QString organisationName() { return QStringLiteral("Norwick"); }
// Also names the settings store of the language choice, so a change here loses sight of stored
// choices.
QString downloaderApplicationName() { return productAppName() + QStringLiteral("Downloader"); }
QString downloaderVersion() { return QStringLiteral("2026.07.09.08"); }

QString defaultManifestSource()
{
    // A build with an empty manifest address falls back to the version check address.
    const QString manifest = updateManifestUrl();
    return manifest.isEmpty() ? versionCheckUrl() : manifest;
}

QString deviceCatalogResource() { return QStringLiteral(":/Devices/%1.json").arg(productAppName()); }
QString brandingIcon() { return QStringLiteral(":/branding/App-logo.ico"); }

// Exact and case-sensitive, unlike a comparison of normalizeProductKey() results.
bool isProductAppName(const QString &text) { return text == productAppName(); }

bool loomRegistryAvailable(QString *errorText)
{
    // With the present product name this returns true and leaves errorText untouched.
    if (productAppName().compare(QStringLiteral("Corvelle"), Qt::CaseInsensitive) != 0)
        return true;
    if (errorText)
        *errorText = QStringLiteral("Loom registry API is unavailable for this product.");
    return false;
}

QString normalizeProductKey(const QString &text)
{
    QString key;
    key.reserve(text.size());
    for (const QChar ch : text) {
        // Spaces and punctuation vanish, so "Tandrel Loom" and "TandrelLoom" share the key
        // "tandrelloom". A text without letters or digits gives an empty key.
        if (ch.isLetterOrNumber())
            key.append(ch.toLower());
    }
    return key;
}

QString uninstallerFileName() { return QStringLiteral("UnInstall.exe"); }
QString simplicityArgument() { return QStringLiteral("--Simplicity"); }
QString pluginPackageArgument() { return QStringLiteral("--LoomPlugin"); }
QString themePackageArgument() { return QStringLiteral("--LoomTheme"); }

} // namespace ProductProfile
