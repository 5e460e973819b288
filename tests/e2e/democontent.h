#pragma once

#include "app/productprofile.h"
#include "tests/support/nginxserver.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

// Publishes release number release of the demo's sample product with the
// build's programs: the served tree into wwwDir, the release folders into
// releasesDir. True when the script ended normally with exit code 0.
inline bool publishDemoContent(const QString &wwwDir, const QString &releasesDir, int release, int timeoutMs)
{
    QProcess script;
    script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    script.start(QStringLiteral("bash"), {QStringLiteral(LOOM_SOURCE_DIR "/scripts/demo-content.sh"),
                                          QStringLiteral(LOOM_BIN_DIR "/.."), wwwDir, releasesDir,
                                          QString::number(release)});
    return script.waitForFinished(timeoutMs) && script.exitStatus() == QProcess::NormalExit
        && script.exitCode() == 0;
}

// Release 1 of the demo published into wwwDir and served by nginx on the
// build's content address, which must be a loopback port. False with the
// reason otherwise.
inline bool serveDemoContent(NginxServer *nginx, const QString &wwwDir, const QString &releasesDir, int timeoutMs,
                             QString *errorText)
{
    const QUrl manifestUrl(ProductProfile::defaultManifestSource());
    if (manifestUrl.host() != QLatin1String("127.0.0.1") || manifestUrl.port() <= 0) {
        *errorText = QStringLiteral("this test needs a build whose content address is a loopback port, not %1")
                         .arg(manifestUrl.toString());
        return false;
    }
    if (!publishDemoContent(wwwDir, releasesDir, 1, timeoutMs)) {
        *errorText = QStringLiteral("the demo content could not be published");
        return false;
    }
    return nginx->start(wwwDir, errorText, quint16(manifestUrl.port()));
}
