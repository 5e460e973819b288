/*
 * Turns the downloaded pack configuration into the list of packs to fetch for the detected
 * devices. matchResourcePacks() drives the rest: it parses the document, finds the profile map,
 * expands each device's names through the alias table, looks each alias up with growing tolerance
 * and keeps the entries whose address and checksums are well formed. Nothing is downloaded or
 * compared with a real file at this stage.
 */
#include "wizard/resourcepackconfig.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <utility>
#include <vector>

// Separators and padding go, so "AB-CD 12" becomes "abcd12". Length and digits are not judged
// here; a text such as "xyz" passes through and is refused by isUsablePack().
QString normalizeMd5(const QString &text)
{
    QString result;
    const QString trimmed = text.trimmed();
    result.reserve(trimmed.size());
    for (const QChar ch : trimmed) {
        if (ch.isLetterOrNumber())
            result.append(ch.toLower());
    }
    return result;
}

bool isUsablePack(const QString &fileUrl, const QString &normalizedMd5, const QString &sha256)
{
    // Compiled once and shared by later calls. It takes lower case only, so callers must lower the
    // digest first; an empty digest means none was given and skips the test.
    static const QRegularExpression sha256Pattern(QStringLiteral("^[0-9a-f]{64}$"));
    if (!sha256.isEmpty() && !sha256Pattern.match(sha256).hasMatch())
        return false;
    const QString trimmed = fileUrl.trimmed();
    if (trimmed.isEmpty())
        return false;
    const QUrl url = QUrl::fromUserInput(trimmed);
    if (!url.isValid() || url.scheme().isEmpty())
        return false;
    // The MD5 is mandatory, unlike the SHA-256. It must already have gone through normalizeMd5(),
    // since an upper-case "A" fails the digit test below.
    if (normalizedMd5.size() != 32)
        return false;
    for (const QChar ch : normalizedMd5) {
        const bool hex = (ch >= QLatin1Char('0') && ch <= QLatin1Char('9'))
                         || (ch >= QLatin1Char('a') && ch <= QLatin1Char('f'));
        if (!hex)
            return false;
    }
    return true;
}

QJsonObject profileMapFromDocument(const QJsonObject &document)
{
    const auto member = document.constFind(QLatin1String("ProfileData"));
    if (member == document.constEnd())
        return document;
    // A "ProfileData" of the wrong type gives an empty map, not the top level, so the caller
    // reports NoProfileData and does not mistake other members for models.
    return member->isObject() ? member->toObject() : QJsonObject();
}

namespace {

// The model names of this build's catalog and the names the maker's pack
// configuration uses for them (hardware revisions and regional editions).
const std::vector<std::pair<QString, QStringList>> &aliasTable()
{
    // A row replaces the model name and does not add to it: "Loom K65 Wireless" is looked up as
    // "Loom K65W" only. A row must therefore repeat its own name where the configuration uses that
    // as well.
    static const std::vector<std::pair<QString, QStringList>> table = {
        {QStringLiteral("Loom K65"), {QStringLiteral("Loom K65"), QStringLiteral("Loom K65 ANSI"), QStringLiteral("Loom K65 ISO")}},
        {QStringLiteral("Loom K65 Wireless"), {QStringLiteral("Loom K65W")}},
        {QStringLiteral("Loom K87"), {QStringLiteral("Loom K87"), QStringLiteral("Loom K87 Rev2")}},
        {QStringLiteral("Loom K87 Wireless"), {QStringLiteral("Loom K87 Wireless"), QStringLiteral("Loom K87W")}},
        {QStringLiteral("Loom K104"), {QStringLiteral("Loom K104"), QStringLiteral("Loom K104 ANSI"), QStringLiteral("Loom K104 ISO"), QStringLiteral("Loom K104 JP")}},
        {QStringLiteral("Loom K104 Wireless"), {QStringLiteral("Loom K104W")}},
        {QStringLiteral("Loom M3"), {QStringLiteral("Loom M3"), QStringLiteral("Loom M3 Lite")}},
        {QStringLiteral("Loom M3 Wireless"), {QStringLiteral("Loom M3W"), QStringLiteral("Loom M3 Receiver")}},
        {QStringLiteral("Loom M5 Pro"), {QStringLiteral("Loom M5 Pro"), QStringLiteral("Loom M5P")}},
        {QStringLiteral("Loom M5 Pro Receiver"), {QStringLiteral("Loom M5 Pro Dongle")}},
        {QStringLiteral("Loom H2"), {QStringLiteral("Loom H2"), QStringLiteral("Loom H2 Headset")}},
        {QStringLiteral("Loom H2 Wireless"), {QStringLiteral("Loom H2W")}},
        {QStringLiteral("Loom P1"), {QStringLiteral("Loom P1 Pad"), QStringLiteral("Loom P1 XL")}},
        {QStringLiteral("Loom Dock"), {QStringLiteral("Loom Dock"), QStringLiteral("Loom Dock 2"), QStringLiteral("Loom Hub")}},
    };
    return table;
}

// The loosest form for comparing names: "Loom M3-Lite" and "loom m3 lite" both become
// "LOOMM3LITE".
QString lettersAndDigitsUpper(const QString &text)
{
    QString result;
    result.reserve(text.size());
    for (const QChar ch : text) {
        if (ch.isLetterOrNumber())
            result.append(ch.toUpper());
    }
    return result;
}

} // namespace

QStringList modelAliases(const QString &modelName)
{
    const QString trimmed = modelName.trimmed();
    for (const auto &row : aliasTable()) {
        if (row.first.compare(trimmed, Qt::CaseInsensitive) == 0)
            return row.second;
    }
    return {trimmed};
}

QString findProfileKey(const QJsonObject &profileMap, const QString &name)
{
    if (profileMap.contains(name))
        return name;
    // Each pass covers all keys before a looser one begins, so a key differing only in case beats
    // one that also differs in punctuation. The key is returned as the document spells it, ready
    // for a lookup in the map.
    const QStringList keys = profileMap.keys();
    for (const QString &key : keys) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return key;
    }
    const QString wanted = lettersAndDigitsUpper(name);
    // A name without letters or digits would otherwise equal any key that has none either.
    if (wanted.isEmpty())
        return QString();
    for (const QString &key : keys) {
        if (lettersAndDigitsUpper(key) == wanted)
            return key;
    }
    return QString();
}

ResourcePackMatch matchResourcePacks(const QList<DeviceCatalogEntry> &devices, const QByteArray &document)
{
    ResourcePackMatch match;
    QJsonParseError parseError;
    const QJsonDocument parsed = QJsonDocument::fromJson(document, &parseError);
    // The outcome still has its initial value, InvalidDocument, when this returns.
    if (parseError.error != QJsonParseError::NoError || !parsed.isObject())
        return match;
    const QJsonObject profiles = profileMapFromDocument(parsed.object());
    if (profiles.isEmpty()) {
        match.outcome = ResourcePackMatch::NoProfileData;
        return match;
    }
    match.outcome = ResourcePackMatch::Matched;
    for (const DeviceCatalogEntry &device : devices) {
        // Detected profiles take precedence over the device name. One device can yield several
        // packs: "Loom K104" has four aliases, and each that leads to a different usable entry
        // adds one.
        const QStringList names = device.resolvedProfiles.isEmpty() ? QStringList{device.name}
                                                                    : device.resolvedProfiles;
        // Two aliases may lead to the same key through the tolerant lookup; the set stops a second
        // pack for it. It is kept per device, so two devices can still share a key.
        QSet<QString> usedKeys;
        bool matched = false;
        for (const QString &name : names) {
            for (const QString &alias : modelAliases(name)) {
                const QString key = findProfileKey(profiles, alias);
                if (key.isEmpty() || usedKeys.contains(key))
                    continue;
                const QJsonObject member = profiles.value(key).toObject();
                ResourcePackEntry pack;
                pack.deviceId = device.id;
                pack.profileKey = key;
                pack.fileUrl = member.value(QLatin1String("fileURL")).toString().trimmed();
                pack.md5 = normalizeMd5(member.value(QLatin1String("md5")).toString());
                // A present "sha256" that is no text counts as unusable, not as absent.
                const QJsonValue sha256 = member.value(QLatin1String("sha256"));
                // The dash can never match the 64-digit pattern, so isUsablePack() refuses the
                // entry instead of accepting it without a SHA-256.
                pack.sha256 = sha256.isUndefined() || sha256.isNull()
                    ? QString()
                    : (sha256.isString() ? sha256.toString().trimmed().toLower() : QStringLiteral("-"));
                // An unusable entry is passed over silently and the next alias still gets its
                // chance. The device ends up unmatched only when no alias gives a usable pack.
                if (!isUsablePack(pack.fileUrl, pack.md5, pack.sha256))
                    continue;
                match.packs.append(pack);
                usedKeys.insert(key);
                matched = true;
            }
        }
        if (!matched)
            match.unmatchedDeviceNames.append(device.name);
    }
    return match;
}
