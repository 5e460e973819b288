/*
 * Reads the device catalog from JSON and answers searches in it. loadDeviceCatalog opens and
 * parses the file, readDeviceCatalog filters the entries, and readEntry builds each one with its
 * hardware variants through the id parsers. Bad data is dropped at the smallest level possible: a
 * pair, a variant or an entry, so one mistake doesn't cost the rest of the catalog. Problems with
 * the whole file are logged and give an empty list. The functions share no state.
 */
#include "wizard/devicecatalog.h"

#include "app/productprofile.h"

#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSet>

#include <cmath>

namespace {

constexpr uint kMaxIdValue = 0xFFFF;

// The prefix alone decides the base: "0x1A" gives 26, "1A" is refused and "010" gives 10. The
// digit patterns also refuse signs and inner blanks before toUInt sees them. The result is written
// on success only.
bool parseIdText(const QString &raw, uint *result)
{
    static const QRegularExpression hexDigits(QStringLiteral("^[0-9A-Fa-f]+$"));
    static const QRegularExpression decimalDigits(QStringLiteral("^[0-9]+$"));
    const QString text = raw.trimmed();
    bool ok = false;
    uint value = 0;
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        const QString digits = text.mid(2);
        if (!hexDigits.match(digits).hasMatch())
            return false;
        value = digits.toUInt(&ok, 16);
    } else {
        if (!decimalDigits.match(text).hasMatch())
            return false;
        value = text.toUInt(&ok, 10);
    }
    // ok is false when the digits overflow uint; the second test refuses what fits a uint but not
    // 16 bits, such as 65536.
    if (!ok || value > kMaxIdValue)
        return false;
    *result = value;
    return true;
}

// Removes whitespace inside the text too, so "Pro Max" and "promax" compare equal.
QString folded(const QString &text)
{
    QString result = text.toLower();
    result.remove(QRegularExpression(QStringLiteral("\\s")));
    return result;
}

// Walks the haystack once and moves on in the needle at each match. "kb1" is found in "keyboard1",
// but "bk" is not, because no k follows the b. An empty needle matches.
bool isSubsequence(const QString &needle, const QString &haystack)
{
    int at = 0;
    for (const QChar c : haystack) {
        if (at < needle.size() && c == needle.at(at))
            ++at;
    }
    return at == needle.size();
}

bool containsIgnoringCase(const QList<DetectionVariant> &variants, const QString &name)
{
    for (const DetectionVariant &variant : variants) {
        if (variant.profileName.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Missing or mistyped fields become defaults instead of errors; readDeviceCatalog decides whether
// the entry is usable.
DeviceCatalogEntry readEntry(const QJsonObject &object)
{
    DeviceCatalogEntry entry;
    entry.id = object.value(QLatin1String("id")).toString();
    entry.name = object.value(QLatin1String("name")).toString();
    entry.imagePath = object.value(QLatin1String("imagePath")).toString();
    entry.visibleByDefault = object.value(QLatin1String("visibleByDefault")).toBool(true);
    const QJsonArray keywords = object.value(QLatin1String("keywords")).toArray();
    for (const QJsonValue &keyword : keywords) {
        if (keyword.isString())
            entry.keywords.append(keyword.toString());
    }

    const QJsonObject detection = object.value(QLatin1String("resourceDetection")).toObject();
    entry.required = detection.value(QLatin1String("required")).toBool(false);
    entry.group = detection.value(QLatin1String("group")).toString().trimmed();
    if (entry.group.isEmpty())
        entry.group = entry.id;

    const QJsonArray variants = detection.value(QLatin1String("variants")).toArray();
    for (const QJsonValue &value : variants) {
        const QJsonObject variantObject = value.toObject();
        DetectionVariant variant;
        variant.profileName = variantObject.value(QLatin1String("profileName")).toString().trimmed();
        variant.hardwareIds = parseHardwareIds(variantObject.value(QLatin1String("hardwareIds")).toArray());
        // When two variants differ only in the case of their names, the first one stays.
        if (variant.profileName.isEmpty() || variant.hardwareIds.isEmpty()
            || containsIgnoringCase(entry.variants, variant.profileName))
            continue;
        entry.variants.append(variant);
    }
    // Also reached when variants were listed but all of them were dropped. It reads the
    // "hardwareIds" beside "variants", and without a valid pair there the list stays empty.
    if (entry.variants.isEmpty()) {
        // A model without named variants is one variant under its display name.
        DetectionVariant fallback;
        fallback.profileName = entry.name;
        fallback.hardwareIds = parseHardwareIds(detection.value(QLatin1String("hardwareIds")).toArray());
        if (!fallback.hardwareIds.isEmpty())
            entry.variants.append(fallback);
    }
    return entry;
}

} // namespace

bool parseHardwareIdValue(const QJsonValue &value, uint *result)
{
    if (value.isDouble()) {
        const double number = value.toDouble();
        // Range and wholeness are checked before the cast, since converting a double that doesn't
        // fit is undefined. 65535 passes; 65536 and 1.5 don't.
        if (!std::isfinite(number) || number < 0 || number > kMaxIdValue || std::floor(number) != number)
            return false;
        *result = static_cast<uint>(number);
        return true;
    }
    if (value.isString())
        return parseIdText(value.toString(), result);
    return false;
}

// One bad half drops the whole pair. An element that isn't an object reads as an empty one and
// fails the same way. Repeated pairs are kept.
QList<HardwareId> parseHardwareIds(const QJsonArray &array)
{
    QList<HardwareId> ids;
    for (const QJsonValue &value : array) {
        const QJsonObject object = value.toObject();
        HardwareId id;
        if (!parseHardwareIdValue(object.value(QLatin1String("vid")), &id.vid)
            || !parseHardwareIdValue(object.value(QLatin1String("pid")), &id.pid))
            continue;
        if (id.vid == 0) // a vendor id of 0 names no vendor; product 0 is a real product
            continue;
        ids.append(id);
    }
    return ids;
}

QList<DeviceCatalogEntry> readDeviceCatalog(const QJsonArray &array)
{
    QList<DeviceCatalogEntry> catalog;
    QSet<QString> seenIds;
    for (const QJsonValue &value : array) {
        const DeviceCatalogEntry entry = readEntry(value.toObject());
        // A warning only: the entry stays in the catalog, but without variants no hardware can
        // match it.
        if (entry.required && entry.variants.isEmpty())
            qWarning().noquote() << "[Device catalog] Required resource detection has no valid variants:" << entry.id;
        if (entry.id.isEmpty() || entry.name.isEmpty())
            continue;
        // Ids are unique without regard to case: after "KB1", an entry "kb1" is skipped.
        const QString key = entry.id.toCaseFolded();
        if (seenIds.contains(key))
            continue;
        seenIds.insert(key);
        catalog.append(entry);
    }
    return catalog;
}

QList<DeviceCatalogEntry> loadDeviceCatalog(const QString &path)
{
    QFile file(path.isEmpty() ? ProductProfile::deviceCatalogResource() : path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "[Device catalog] Missing product catalog:" << ProductProfile::productAppName();
        return {};
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    // The top level has to be an array; a valid JSON object is refused as well.
    if (parseError.error != QJsonParseError::NoError || !document.isArray()) {
        qWarning().noquote() << "[Device catalog] Invalid JSON:" << file.fileName();
        return {};
    }
    return readDeviceCatalog(document.array());
}

QStringList deviceIds(const QList<DeviceCatalogEntry> &entries)
{
    QStringList ids;
    for (const DeviceCatalogEntry &entry : entries)
        ids.append(entry.id);
    return ids;
}

// A filter that is empty or only blanks matches every device. Otherwise one matching keyword, id
// or name is enough: "K B" becomes "kb" and finds "Keyboard".
bool deviceMatchesFilter(const DeviceCatalogEntry &entry, const QString &filter)
{
    const QString query = folded(filter);
    if (query.isEmpty())
        return true;
    QStringList candidates = entry.keywords;
    candidates << entry.id << entry.name;
    for (const QString &candidate : qAsConst(candidates)) {
        const QString text = folded(candidate);
        // Any substring is also a subsequence, so contains() is just the quicker answer and the
        // second test sets the rule.
        if (text.contains(query) || isSubsequence(query, text))
            return true;
    }
    return false;
}
