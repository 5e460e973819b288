#pragma once

#include <QString>
#include <QStringList>

// The record that starts an update, filled by the command-line parser or by the wizard.
struct ManifestUpdateParameters
{
    QString appName;
    QString manifestSourceUrl;
    QString installBasePath;
    QString installDirectory;
    QString currentVersion;
    QString languageCode;
    bool allowSelfUpdate = false;
    bool simplicity = false;
    QStringList arguments;
};

// Parses "<program> <appName> <installBasePath> [languageCode] [--Simplicity]".
// On failure the record is left untouched and errorText (may be null) says why.
bool parseUpdateArguments(const QStringList &argumentList, const QString &appName,
                          const QString &defaultManifestSourceUrl, const QString &defaultCurrentVersion,
                          ManifestUpdateParameters *parameters, QString *errorText);


// The installation folder: installDirectory when given, else installBasePath joined
// with the product application name.
QString resolveInstallDirectory(const ManifestUpdateParameters &parameters);
