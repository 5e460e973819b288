#pragma once

#include "platform/windowserror.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The vocabulary of the registry stand-in: roots, views, value types, key
// paths, and the raw value bytes exactly as the native API hands them out
// (strings are UTF-16LE with a terminating NUL, numbers little-endian).

// Root codes are the ones the registration text uses.
enum class RegistryRoot : int {
    ClassesRoot = 0,
    CurrentUser = 1,
    LocalMachine = 2,
};

// Values match the KEY_WOW64_* access flags so a view flag can be cast directly.
enum class RegistryView : int {
    Default = 0, // the 64-bit view, as for a 64-bit process
    View64 = 0x0100,
    View32 = 0x0200,
};

// Results of the store: Success, FileNotFound, AccessDenied, InvalidData
// (corrupt hive file, or data of the wrong size), LockViolation (the store lock
// could not be taken in time), InvalidParameter (malformed key path or name),
// CantRead (hive file exists but cannot be read), CantWrite (hive file or store
// directory cannot be written), UnsupportedType (typed getter used on a value
// of another type).
namespace RegistryError = WindowsError;

namespace RegistryType {
enum : quint32 {
    None = 0,
    Sz = 1,
    ExpandSz = 2,
    Binary = 3,
    Dword = 4,
    DwordBigEndian = 5,
    Link = 6,
    MultiSz = 7,
    ResourceList = 8,
    FullResourceDescriptor = 9,
    ResourceRequirementsList = 10,
    Qword = 11,
};
}

struct RegistryValue
{
    QString name; // empty = the key's default value
    quint32 type = RegistryType::None;
    QByteArray data;
};

// One key with its values, as read for an export (subKey relative to root).
struct RegistryKeySnapshot
{
    RegistryRoot root = RegistryRoot::LocalMachine;
    QString subKey;
    QList<RegistryValue> values;
    bool writeDenied = false; // the mark set on this key itself
};

// "HKEY_LOCAL_MACHINE" etc.; "HKLM" etc. for the short form.
QString registryRootName(RegistryRoot root);
QString registryRootShortName(RegistryRoot root);
// Accepts the full and the short root names, without regard to case.
[[nodiscard]] bool registryRootFromName(const QString &name, RegistryRoot *root);

// Parses "HKEY_LOCAL_MACHINE\Software\X" or "HKLM\Software\X" (a bare root is
// allowed; the sub-key is then empty). Leading and trailing backslashes of the
// sub-key are dropped; an empty inner component is refused.
[[nodiscard]] bool parseRegistryKeyPath(const QString &text, RegistryRoot *root, QString *subKey);
// Splits a sub-key into its components, dropping leading and trailing
// backslashes; false for an empty inner component, a component longer than 255
// characters or more than 512 levels (the limits Windows sets).
[[nodiscard]] bool splitRegistrySubKey(const QString &subKey, QStringList *parts);
// A key name that can be created: a line break or "]" in it could not be
// written to the registry export text, whose key lines are "[path]", and
// reading such an export back would create other keys than were exported.
bool isCreatableRegistryKeyName(const QString &name);
// Root name and sub-key joined by a backslash ("HKEY_LOCAL_MACHINE\Software\X").
QString registryKeyPathText(RegistryRoot root, const QString &subKey);

// "REG_SZ", "REG_QWORD", ...; unknown types give "REG_UNKNOWN(<n>)".
QString registryTypeName(quint32 type);
[[nodiscard]] bool registryTypeFromName(const QString &name, quint32 *type);

// The raw bytes Windows stores for these types.
QByteArray registryStringData(const QString &text); // UTF-16LE with terminating NUL
QByteArray registryMultiStringData(const QStringList &strings);
QByteArray registryDwordData(quint32 value);
QByteArray registryQwordData(quint64 value);
// Decoders: trailing NULs are dropped from strings; numbers need the exact size.
QString registryDataToString(const QByteArray &data);
QStringList registryDataToMultiString(const QByteArray &data);
[[nodiscard]] bool registryDataToDword(const QByteArray &data, quint32 *value);
[[nodiscard]] bool registryDataToQword(const QByteArray &data, quint64 *value);

// Short English description of an error code, for messages.
QString registryErrorText(int code);

