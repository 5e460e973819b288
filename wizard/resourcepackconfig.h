#pragma once

#include "wizard/devicecatalog.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// One resource pack chosen for one device from the "ProfileData" document.
struct ResourcePackEntry
{
    QString deviceId;
    QString profileKey;
    QString fileUrl;        // trimmed, as written
    QString md5;            // normalised
    QString sha256;         // lower-case hex when the configuration gives one, else empty
    qint64 sizeBytes = -1;  // -1 while unknown or when the probe failed
};

// The configuration is a small document: one entry per model.
constexpr qint64 kMaxResourceConfigurationBytes = 4 * 1024 * 1024;

// Trimmed, letters and digits only, lower case.
QString normalizeMd5(const QString &text);
// A pack needs an absolute address with a scheme and a 32-digit hexadecimal
// MD5; a "sha256" beside it, when given, must be 64 hexadecimal digits.
bool isUsablePack(const QString &fileUrl, const QString &normalizedMd5, const QString &sha256 = QString());

// The profile map of the document: the "ProfileData" object when the member
// exists (empty when it is not an object), else the top level itself.
QJsonObject profileMapFromDocument(const QJsonObject &document);

// The names under which the configuration may list a model; a model without
// an entry is looked up under its own (trimmed) name.
QStringList modelAliases(const QString &modelName);

// Exact name, else the same name ignoring case, else the same letters and
// digits ignoring case; empty when nothing matches.
QString findProfileKey(const QJsonObject &profileMap, const QString &name);

// What the pack configuration offers the devices handed over by resource
// detection: for each device, in order, a usable pack per name it may be
// listed under (its resolved profiles, else its name, through the aliases).
struct ResourcePackMatch
{
    enum Outcome {
        InvalidDocument, // not JSON, or not an object
        NoProfileData,   // the profile map is empty
        Matched,         // packs holds what was found (possibly nothing)
    };
    Outcome outcome = InvalidDocument;
    QList<ResourcePackEntry> packs;
    QStringList unmatchedDeviceNames; // devices for which no pack was found
};
ResourcePackMatch matchResourcePacks(const QList<DeviceCatalogEntry> &devices, const QByteArray &document);
