#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// A file-backed stand-in for the Windows registry.
//
// Each root (HKCR, HKCU, HKLM) and view (64-bit, the default, and 32-bit) is
// one JSON document in the store directory. Key and value names compare
// without regard to case and keep the spelling they were created with. Values
// carry a Windows type and raw bytes exactly as the native API hands them out
// (strings are UTF-16LE with a terminating NUL).
//
// Results are Windows error codes (RegistryError). Every change runs as
// read-modify-write under a cross-process lock, re-reading the hive first, and
// is written atomically, so concurrent writers in different processes never
// lose each other's changes. A hive file that cannot be read or parsed is an
// error (InvalidData / CantRead); it is never replaced by an empty hive.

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

namespace RegistryError {
enum : int {
    Success = 0,
    FileNotFound = 2,
    AccessDenied = 5,
    InvalidData = 13,       // corrupt hive file, or data of the wrong size
    LockViolation = 33,     // the store lock could not be taken in time
    InvalidParameter = 87,  // malformed key path or name
    CantRead = 1012,        // hive file exists but cannot be read
    CantWrite = 1013,       // hive file or store directory cannot be written
    UnsupportedType = 1630, // typed getter used on a value of another type
};
}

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

// Time limits of the store.
struct RegistryStoreLimits
{
    int lockTimeoutMs = 10000;   // waiting for another writer
    int staleLockAgeMs = 30000;  // a lock older than this from a dead process is taken over
};

// "HKEY_LOCAL_MACHINE" etc.; "HKLM" etc. for the short form.
QString registryRootName(RegistryRoot root);
QString registryRootShortName(RegistryRoot root);
// Accepts the full and the short root names, without regard to case.
bool registryRootFromName(const QString &name, RegistryRoot *root);

// Parses "HKEY_LOCAL_MACHINE\Software\X" or "HKLM\Software\X" (a bare root is
// allowed; the sub-key is then empty). Leading and trailing backslashes of the
// sub-key are dropped; an empty inner component is refused.
bool parseRegistryKeyPath(const QString &text, RegistryRoot *root, QString *subKey);
// Root name and sub-key joined by a backslash ("HKEY_LOCAL_MACHINE\Software\X").
QString registryKeyPathText(RegistryRoot root, const QString &subKey);

// "REG_SZ", "REG_QWORD", ...; unknown types give "REG_UNKNOWN(<n>)".
QString registryTypeName(quint32 type);
bool registryTypeFromName(const QString &name, quint32 *type);

// The raw bytes Windows stores for these types.
QByteArray registryStringData(const QString &text); // UTF-16LE with terminating NUL
QByteArray registryMultiStringData(const QStringList &strings);
QByteArray registryDwordData(quint32 value);
QByteArray registryQwordData(quint64 value);
// Decoders: trailing NULs are dropped from strings; numbers need the exact size.
QString registryDataToString(const QByteArray &data);
QStringList registryDataToMultiString(const QByteArray &data);
bool registryDataToDword(const QByteArray &data, quint32 *value);
bool registryDataToQword(const QByteArray &data, quint64 *value);

// Short English description of an error code, for messages.
QString registryErrorText(int code);

class RegistryStore
{
public:
    // The directory from $TANDREL_REGISTRY_DIR, else GenericDataLocation + "/Norwick/registry".
    RegistryStore();
    explicit RegistryStore(const QString &directory, const RegistryStoreLimits &limits = RegistryStoreLimits());

    static QString defaultDirectory();
    QString directory() const { return m_directory; }
    QString hiveFilePath(RegistryRoot root, RegistryView view = RegistryView::Default) const;

    // Creates the key and its missing parents, or opens it when it exists;
    // *created tells which. Asks for write access, so a key under a
    // deny-write mark gives AccessDenied even when it exists.
    int createKey(RegistryRoot root, const QString &subKey, bool *created = nullptr,
                  RegistryView view = RegistryView::Default);
    // Success when the key exists, FileNotFound otherwise. With writeAccess a
    // key under a deny-write mark gives AccessDenied.
    int openKey(RegistryRoot root, const QString &subKey, bool writeAccess = false,
                RegistryView view = RegistryView::Default) const;

    // FileNotFound when the key or the value does not exist.
    int queryValue(RegistryRoot root, const QString &subKey, const QString &name, quint32 *type,
                   QByteArray *data, RegistryView view = RegistryView::Default) const;
    // The key must exist (FileNotFound otherwise); only createKey creates keys.
    int setValue(RegistryRoot root, const QString &subKey, const QString &name, quint32 type,
                 const QByteArray &data, RegistryView view = RegistryView::Default);
    // Several values of one key in a single atomic change.
    int setValues(RegistryRoot root, const QString &subKey, const QList<RegistryValue> &values,
                  RegistryView view = RegistryView::Default);
    int deleteValue(RegistryRoot root, const QString &subKey, const QString &name,
                    RegistryView view = RegistryView::Default);
    // Removes every value of the key, keeping the key and its sub-keys.
    int deleteAllValues(RegistryRoot root, const QString &subKey, RegistryView view = RegistryView::Default);
    // Removes the key with all its sub-keys. Without withSubKeys a key that has
    // sub-keys is refused with AccessDenied, as RegDeleteKey does. A root cannot
    // be deleted. Refused with AccessDenied when the key, a parent or any key
    // below carries the deny-write mark.
    int deleteKey(RegistryRoot root, const QString &subKey, RegistryView view = RegistryView::Default,
                  bool withSubKeys = true);

    // Values in the order they were first written; sub-key names sorted without regard to case.
    int enumerateValues(RegistryRoot root, const QString &subKey, QList<RegistryValue> *values,
                        RegistryView view = RegistryView::Default) const;
    int enumerateSubKeys(RegistryRoot root, const QString &subKey, QStringList *names,
                         RegistryView view = RegistryView::Default) const;
    // The key and everything below it, depth first (parents before children),
    // from one consistent read of the hive.
    int readKeyTree(RegistryRoot root, const QString &subKey, QList<RegistryKeySnapshot> *keys,
                    RegistryView view = RegistryView::Default) const;

    // Typed helpers. The getters give UnsupportedType for a value of another
    // type (getString accepts REG_SZ and REG_EXPAND_SZ, unexpanded) and
    // InvalidData for a number of the wrong size.
    int setString(RegistryRoot root, const QString &subKey, const QString &name, const QString &value,
                  RegistryView view = RegistryView::Default);
    int setDword(RegistryRoot root, const QString &subKey, const QString &name, quint32 value,
                 RegistryView view = RegistryView::Default);
    int setQword(RegistryRoot root, const QString &subKey, const QString &name, quint64 value,
                 RegistryView view = RegistryView::Default);
    int getString(RegistryRoot root, const QString &subKey, const QString &name, QString *value,
                  RegistryView view = RegistryView::Default) const;
    int getDword(RegistryRoot root, const QString &subKey, const QString &name, quint32 *value,
                 RegistryView view = RegistryView::Default) const;
    int getQword(RegistryRoot root, const QString &subKey, const QString &name, quint64 *value,
                 RegistryView view = RegistryView::Default) const;

    // The deny-write mark: writes to the key and everything below it fail with
    // AccessDenied and change nothing. Setting the mark creates a missing key;
    // clearing it on a missing key gives FileNotFound. Setting or clearing the
    // mark is itself always allowed.
    int setWriteDenied(RegistryRoot root, const QString &subKey, bool denied,
                       RegistryView view = RegistryView::Default);
    // True when the key or one of its parents carries the mark.
    int isWriteDenied(RegistryRoot root, const QString &subKey, bool *denied,
                      RegistryView view = RegistryView::Default) const;

private:
    QString m_directory;
    RegistryStoreLimits m_limits;
};
