#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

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
