/*
 * Starts nginx on the port of the build's own manifest address, after checking that the address is
 * usable, and derives the manifest folder and the pool address from that same URL so that they
 * cannot drift apart.
 */
#include "tests/e2e/buildcontentserver.h"

#include "app/productprofile.h"

#include <QDir>
#include <QUrl>

bool BuildContentServer::start(const QString &wwwDir, QString *errorText)
{
    const QUrl manifestUrl(ProductProfile::defaultManifestSource());
    if (!manifestUrl.isValid() || manifestUrl.host() != QLatin1String("127.0.0.1") || manifestUrl.port() <= 0 ||
        !manifestUrl.path().endsWith(QLatin1String("/update-manifest.json"))) {
        *errorText = QStringLiteral("this test needs a build whose manifest address is on a loopback port, not %1")
                         .arg(manifestUrl.toString());
        return false;
    }
    m_www = wwwDir;
    // Drops the file name: /a/update-manifest.json gives /a, and a manifest at the root gives an
    // empty string.
    const QString manifestFolder = manifestUrl.path().section(QLatin1Char('/'), 0, -2);
    m_manifestDir = m_www + manifestFolder;
    QUrl pool = manifestUrl;
    pool.setPath(manifestFolder + QStringLiteral("/files/"));
    m_poolUrl = pool.toString();
    if (!QDir().mkpath(m_manifestDir)) {
        *errorText = QStringLiteral("cannot create %1").arg(m_manifestDir);
        return false;
    }
    return m_nginx.start(m_www, errorText, quint16(manifestUrl.port()));
}
