#pragma once

#include <QString>
#include <QStringList>

// Turns a release folder into what the content server serves: the update
// manifest and a file pool in which every manifest path resolves by the
// engine's file-address rule.
struct PublishOptions
{
    QString releaseDir;
    QString outputDir;
    QString poolUrl;         // address the pool is served at; becomes "downURL"
    QString poolDir;         // where to lay out the pool; default <output>/files
    QString appName;         // non-empty: write an "apps" entry instead of a root manifest
    QString version;
    QString downloaderVersion;
    QString downloaderUrl;
    // The newest downloader itself: copied into the pool under
    // downloader/<version>/ with its file name; version (from its version
    // note), address, SHA-256 and size go into the entry.
    QString downloaderFile;
    // Also write a version-check document naming the manifest, at this path
    // (relative paths are taken inside the output folder).
    QString versionCheckFile;
    QStringList managedRoots;
    QStringList preserve;
    quint64 releaseId = 0;   // 0: seconds since the epoch
    int manifestVersion = 1;
};

[[nodiscard]] bool publishRelease(const PublishOptions &options, QString *summary, QString *errorText);
