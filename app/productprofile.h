#pragma once

#include <QString>
#include <QStringList>

// Everything that names the product this build installs. No other code spells
// a product name; sibling products appear only where they must be handled.
namespace ProductProfile {

QString productAppName();
QString productDisplayName();
QString productExecutableName();
QString versionCheckUrl();
QString updateManifestUrl();
QString profileDataUrl();
QString downloaderCacheFolderName();
QString supportEmail();
// The document signing keys the build trusts (base64 texts); empty when
// documents are not signed.
QStringList trustedDocumentKeys();

// The downloader's own identity.
QString organisationName();
QString downloaderApplicationName();
QString downloaderVersion();

QString defaultManifestSource();
QString deviceCatalogResource();
QString brandingIcon();
bool isProductAppName(const QString &text);
bool loomRegistryAvailable(QString *errorText);
QString normalizeProductKey(const QString &text);

// What the installed product and the downloader exchange.
QString uninstallerFileName();
QString simplicityArgument();
QString pluginPackageArgument();
QString themePackageArgument();

} // namespace ProductProfile
