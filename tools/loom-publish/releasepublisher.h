#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// An older release clients may still have: its manifest (a file or an http(s)
// address) and a folder holding its files by their manifest paths (its pool or
// its release folder).
struct PreviousRelease
{
    QString manifest;
    QString poolDir;
};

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
    // Signing: the raw Ed25519 private key (empty: documents are not
    // signed); every document written gets DOC.sig beside it.
    QByteArray signingKey;
    int expiresDays = 0;     // > 0: the documents carry "expires" this many days ahead
    bool allowDowngrade = false; // the manifest entry carries "allowDowngrade": true
    // Each changed file gets a patch from its copy in every one of these, kept
    // when it is smaller than half of the file; listed in the file's "deltas".
    QList<PreviousRelease> previousReleases;
    int jobs = 0;            // patches made at once; 0: the machine's thread count
};

[[nodiscard]] bool publishRelease(const PublishOptions &options, QString *summary, QString *errorText);

// Writes DIR/signing.key (the private key, base64, mode 0600) and
// DIR/signing.pub (the public key as the downloader's key settings take it).
[[nodiscard]] bool generateSigningKeyFiles(const QString &folder, QString *publicKey, QString *errorText);
// Reads a signing.key file.
[[nodiscard]] bool readSigningKeyFile(const QString &path, QByteArray *privateKey, QString *errorText);
// Writes DOC.sig beside the document, signing its exact bytes.
[[nodiscard]] bool signDocumentFile(const QString &path, const QByteArray &privateKey, QString *errorText);
