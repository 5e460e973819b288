/*
 * Translates between registry terms held in memory and their text and byte forms: root names, key
 * paths, type names, raw value data and error messages. There is no mutable state. Names come from
 * two constant tables searched in both directions, so one row fixes both the spelling that is
 * printed and the one that is accepted. A key path is cut at its first backslash, its left part is
 * resolved as a root, and the rest is split, checked and joined again. The encoders write low byte
 * first, and the decoders read that same layout back.
 */
#include "platform/registryvalue.h"

#include <QtEndian>

namespace {

const int kMaxKeyNameLength = 255;
const int kMaxKeyDepth = 512; // as on Windows

bool sameName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

namespace {
struct RootName
{
    RegistryRoot root;
    const char *name;
    const char *shortName;
};
const RootName kRootNames[] = {
    {RegistryRoot::ClassesRoot, "HKEY_CLASSES_ROOT", "HKCR"},
    {RegistryRoot::CurrentUser, "HKEY_CURRENT_USER", "HKCU"},
    {RegistryRoot::LocalMachine, "HKEY_LOCAL_MACHINE", "HKLM"},
};

// Gives null for a value without a row, such as an integer cast to the enum; both name functions
// turn that into a null string.
const RootName *rootEntry(RegistryRoot root)
{
    for (const RootName &entry : kRootNames) {
        if (entry.root == root)
            return &entry;
    }
    return nullptr;
}
} // namespace

QString registryRootName(RegistryRoot root)
{
    const RootName *entry = rootEntry(root);
    return entry ? QLatin1String(entry->name) : QString();
}

QString registryRootShortName(RegistryRoot root)
{
    const RootName *entry = rootEntry(root);
    return entry ? QLatin1String(entry->shortName) : QString();
}

bool registryRootFromName(const QString &name, RegistryRoot *root)
{
    for (const RootName &entry : kRootNames) {
        if (sameName(name, QLatin1String(entry.name)) || sameName(name, QLatin1String(entry.shortName))) {
            if (root)
                *root = entry.root;
            return true;
        }
    }
    return false;
}

// Replaces parts even when it fails, so the result has to be checked before the list is used.
// "\Software\X\" gives "Software" and "X", while "a\\b" splits into "a", "" and "b" and is
// refused.
bool splitRegistrySubKey(const QString &subKey, QStringList *parts)
{
    QString trimmed = subKey;
    while (trimmed.startsWith(QLatin1Char('\\')))
        trimmed.remove(0, 1);
    while (trimmed.endsWith(QLatin1Char('\\')))
        trimmed.chop(1);
    parts->clear();
    // An empty or all-backslash sub-key means the root itself. It must return here, because
    // splitting an empty string gives one empty part, which the loop below would refuse.
    if (trimmed.isEmpty())
        return true;
    *parts = trimmed.split(QLatin1Char('\\'));
    if (parts->size() > kMaxKeyDepth)
        return false;
    for (const QString &part : qAsConst(*parts)) {
        if (part.isEmpty() || part.size() > kMaxKeyNameLength)
            return false;
    }
    return true;
}

bool isCreatableRegistryKeyName(const QString &name)
{
    return !name.contains(QLatin1Char('\n')) && !name.contains(QLatin1Char('\r')) && !name.contains(QLatin1Char(']'));
}

// Both outputs are optional and are written only after the root and the sub-key have passed, so a
// refused path leaves the caller's variables as they were.
bool parseRegistryKeyPath(const QString &text, RegistryRoot *root, QString *subKey)
{
    const int slash = text.indexOf(QLatin1Char('\\'));
    const QString rootName = slash < 0 ? text : text.left(slash);
    RegistryRoot parsedRoot;
    if (!registryRootFromName(rootName, &parsedRoot))
        return false;
    QStringList parts;
    if (!splitRegistrySubKey(slash < 0 ? QString() : text.mid(slash + 1), &parts))
        return false;
    if (root)
        *root = parsedRoot;
    // Joining the checked parts gives the normal form without outer backslashes: "HKLM\\Software\"
    // yields "Software".
    if (subKey)
        *subKey = parts.join(QLatin1Char('\\'));
    return true;
}

// The sub-key is used as given, neither trimmed nor checked. An empty one gives the bare root
// without a trailing backslash, which parseRegistryKeyPath accepts again.
QString registryKeyPathText(RegistryRoot root, const QString &subKey)
{
    return subKey.isEmpty() ? registryRootName(root) : registryRootName(root) + QLatin1Char('\\') + subKey;
}

namespace {
struct TypeName
{
    quint32 type;
    const char *name;
};
const TypeName kTypeNames[] = {
    {RegistryType::None, "REG_NONE"},
    {RegistryType::Sz, "REG_SZ"},
    {RegistryType::ExpandSz, "REG_EXPAND_SZ"},
    {RegistryType::Binary, "REG_BINARY"},
    {RegistryType::Dword, "REG_DWORD"},
    {RegistryType::DwordBigEndian, "REG_DWORD_BIG_ENDIAN"},
    {RegistryType::Link, "REG_LINK"},
    {RegistryType::MultiSz, "REG_MULTI_SZ"},
    {RegistryType::ResourceList, "REG_RESOURCE_LIST"},
    {RegistryType::FullResourceDescriptor, "REG_FULL_RESOURCE_DESCRIPTOR"},
    {RegistryType::ResourceRequirementsList, "REG_RESOURCE_REQUIREMENTS_LIST"},
    {RegistryType::Qword, "REG_QWORD"},
};
} // namespace

QString registryTypeName(quint32 type)
{
    for (const TypeName &entry : kTypeNames) {
        if (entry.type == type)
            return QLatin1String(entry.name);
    }
    // This form is for display only: registryTypeFromName searches the table alone and does not
    // accept it back.
    return QStringLiteral("REG_UNKNOWN(%1)").arg(type);
}

bool registryTypeFromName(const QString &name, quint32 *type)
{
    for (const TypeName &entry : kTypeNames) {
        if (sameName(name, QLatin1String(entry.name))) {
            if (type)
                *type = entry.type;
            return true;
        }
    }
    return false;
}

// Works on UTF-16 code units, so a character outside the basic plane takes four bytes. "A" becomes
// 41 00 00 00.
QByteArray registryStringData(const QString &text)
{
    QByteArray data;
    data.reserve((text.size() + 1) * 2);
    for (const QChar c : text) {
        const ushort u = c.unicode();
        data.append(static_cast<char>(u & 0xff));
        data.append(static_cast<char>(u >> 8));
    }
    data.append('\0');
    data.append('\0');
    return data;
}

// Each string brings its own terminator and the list adds one more: "a" and "b" give 61 00 00 00
// 62 00 00 00 00 00. An empty list is just two zero bytes.
QByteArray registryMultiStringData(const QStringList &strings)
{
    QByteArray data;
    for (const QString &s : strings)
        data += registryStringData(s);
    // The list ends with an empty string.
    data.append('\0');
    data.append('\0');
    return data;
}

QByteArray registryDwordData(quint32 value)
{
    // The buffer gets its full size first because qToLittleEndian writes into existing memory and
    // does not grow the array.
    QByteArray data(4, '\0');
    qToLittleEndian(value, data.data());
    return data;
}

QByteArray registryQwordData(quint64 value)
{
    QByteArray data(8, '\0');
    qToLittleEndian(value, data.data());
    return data;
}

namespace {
QString utf16Units(const QByteArray &data)
{
    QString text;
    // Integer division drops an odd last byte: five bytes give two units.
    const int units = data.size() / 2;
    text.reserve(units);
    for (int i = 0; i < units; ++i) {
        // Without the uchar casts a byte of 0x80 or more could be sign-extended, and a low byte E9
        // would turn the unit into FFE9.
        const ushort u = static_cast<uchar>(data.at(2 * i)) | (static_cast<uchar>(data.at(2 * i + 1)) << 8);
        text.append(QChar(u));
    }
    return text;
}
} // namespace

// Removes NULs only at the end, however many there are; a NUL between characters stays in the
// text.
QString registryDataToString(const QByteArray &data)
{
    QString text = utf16Units(data);
    while (text.endsWith(QChar(0)))
        text.chop(1);
    return text;
}

// Stops at the first empty string, and also accepts data whose terminators are missing: the units
// of "a", NUL, "b" give "a" and "b".
QStringList registryDataToMultiString(const QByteArray &data)
{
    QStringList result;
    const QString text = utf16Units(data);
    int start = 0;
    while (start < text.size()) {
        const int end = text.indexOf(QChar(0), start);
        // A length of -1 makes mid() take everything up to the end, which covers a last string
        // without a NUL.
        const QString piece = text.mid(start, end < 0 ? -1 : end - start);
        if (piece.isEmpty())
            break; // the terminating empty string
        result.append(piece);
        if (end < 0)
            break;
        start = end + 1;
    }
    return result;
}

// A wrong size leaves value untouched; a null value only tests the size.
bool registryDataToDword(const QByteArray &data, quint32 *value)
{
    if (data.size() != 4)
        return false;
    if (value)
        *value = qFromLittleEndian<quint32>(data.constData());
    return true;
}

bool registryDataToQword(const QByteArray &data, quint64 *value)
{
    if (data.size() != 8)
        return false;
    if (value)
        *value = qFromLittleEndian<quint64>(data.constData());
    return true;
}

QString registryErrorText(int code)
{
    switch (code) {
    case RegistryError::Success:
        return QStringLiteral("The operation completed successfully.");
    case RegistryError::FileNotFound:
        return QStringLiteral("The system cannot find the file specified.");
    case RegistryError::AccessDenied:
        return QStringLiteral("Access is denied.");
    case RegistryError::InvalidData:
        return QStringLiteral("The data is invalid.");
    case RegistryError::LockViolation:
        return QStringLiteral("The registry store is locked by another process.");
    case RegistryError::InvalidParameter:
        return QStringLiteral("The parameter is incorrect.");
    case RegistryError::CantRead:
        return QStringLiteral("The configuration registry key could not be read.");
    case RegistryError::CantWrite:
        return QStringLiteral("The configuration registry key could not be written.");
    case RegistryError::UnsupportedType:
        return QStringLiteral("Data of this type is not supported.");
    default:
        return QStringLiteral("Registry error %1.").arg(code);
    }
}
