#pragma once

#include "platform/registryvalue.h"

#include <QList>
#include <QString>
#include <QStringList>

// The registry store. On Windows it is the Win32 registry itself (a store
// given a directory keeps its roots under a private key of HKCU instead, so
// tests stay apart; see registrystore_win.cpp). On Linux it is a file-backed
// stand-in:
//
// Each root (HKCR, HKCU, HKLM) and view (64-bit, the default, and 32-bit) is
// one JSON document in the store directory. Key and value names compare
// without regard to case and keep the spelling they were created with. Values
// carry a Windows type and raw bytes exactly as the native API hands them out
// (strings are UTF-16LE with a terminating NUL).
//
// Results are Windows error codes (RegistryError). Every change runs as
// read-modify-write under a cross-process lock (FileLock on "<hive>.lock"),
// re-reading the hive first, and
// is written atomically, so concurrent writers in different processes never
// lose each other's changes. A hive file that cannot be read or parsed is an
// error (InvalidData / CantRead); it is never replaced by an empty hive.

// Time limits of the store.
struct RegistryStoreLimits
{
    // Overall limit for waiting on other writers. They are served in turn and
    // each holds the lock for one read-modify-write, so only a stuck writer
    // comes near it; a dead one releases the lock with its last breath.
    int lockTimeoutMs = 30000;
};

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
    [[nodiscard]] int createKey(RegistryRoot root, const QString &subKey, bool *created = nullptr,
                  RegistryView view = RegistryView::Default);
    // Success when the key exists, FileNotFound otherwise. With writeAccess a
    // key under a deny-write mark gives AccessDenied.
    [[nodiscard]] int openKey(RegistryRoot root, const QString &subKey, bool writeAccess = false,
                RegistryView view = RegistryView::Default) const;

    // FileNotFound when the key or the value does not exist.
    [[nodiscard]] int queryValue(RegistryRoot root, const QString &subKey, const QString &name, quint32 *type,
                   QByteArray *data, RegistryView view = RegistryView::Default) const;
    // The key must exist (FileNotFound otherwise); only createKey creates keys.
    [[nodiscard]] int setValue(RegistryRoot root, const QString &subKey, const QString &name, quint32 type,
                 const QByteArray &data, RegistryView view = RegistryView::Default);
    // Several values of one key in a single atomic change.
    [[nodiscard]] int setValues(RegistryRoot root, const QString &subKey, const QList<RegistryValue> &values,
                  RegistryView view = RegistryView::Default);
    [[nodiscard]] int deleteValue(RegistryRoot root, const QString &subKey, const QString &name,
                    RegistryView view = RegistryView::Default);
    // Removes every value of the key, keeping the key and its sub-keys.
    [[nodiscard]] int deleteAllValues(RegistryRoot root, const QString &subKey, RegistryView view = RegistryView::Default);
    // Removes the key with all its sub-keys. Without withSubKeys a key that has
    // sub-keys is refused with AccessDenied, as RegDeleteKey does. A root cannot
    // be deleted. Refused with AccessDenied when the key, a parent or any key
    // below carries the deny-write mark.
    [[nodiscard]] int deleteKey(RegistryRoot root, const QString &subKey, RegistryView view = RegistryView::Default,
                  bool withSubKeys = true);

    // Values in the order they were first written; sub-key names sorted without regard to case.
    [[nodiscard]] int enumerateValues(RegistryRoot root, const QString &subKey, QList<RegistryValue> *values,
                        RegistryView view = RegistryView::Default) const;
    [[nodiscard]] int enumerateSubKeys(RegistryRoot root, const QString &subKey, QStringList *names,
                         RegistryView view = RegistryView::Default) const;
    // The key and everything below it, depth first (parents before children),
    // from one consistent read of the hive.
    [[nodiscard]] int readKeyTree(RegistryRoot root, const QString &subKey, QList<RegistryKeySnapshot> *keys,
                    RegistryView view = RegistryView::Default) const;

    // Typed helpers. The getters give UnsupportedType for a value of another
    // type (getString accepts REG_SZ and REG_EXPAND_SZ, unexpanded) and
    // InvalidData for a number of the wrong size.
    [[nodiscard]] int setString(RegistryRoot root, const QString &subKey, const QString &name, const QString &value,
                  RegistryView view = RegistryView::Default);
    [[nodiscard]] int setDword(RegistryRoot root, const QString &subKey, const QString &name, quint32 value,
                 RegistryView view = RegistryView::Default);
    [[nodiscard]] int setQword(RegistryRoot root, const QString &subKey, const QString &name, quint64 value,
                 RegistryView view = RegistryView::Default);
    [[nodiscard]] int getString(RegistryRoot root, const QString &subKey, const QString &name, QString *value,
                  RegistryView view = RegistryView::Default) const;
    [[nodiscard]] int getDword(RegistryRoot root, const QString &subKey, const QString &name, quint32 *value,
                 RegistryView view = RegistryView::Default) const;
    [[nodiscard]] int getQword(RegistryRoot root, const QString &subKey, const QString &name, quint64 *value,
                 RegistryView view = RegistryView::Default) const;

    // The deny-write mark: writes to the key and everything below it fail with
    // AccessDenied and change nothing. Setting the mark creates a missing key;
    // clearing it on a missing key gives FileNotFound. Setting or clearing the
    // mark is itself always allowed. In the Win32 registry the mark is an
    // entry of the key's access list denying everyone those writes.
    [[nodiscard]] int setWriteDenied(RegistryRoot root, const QString &subKey, bool denied,
                       RegistryView view = RegistryView::Default);
    // True when the key or one of its parents carries the mark.
    [[nodiscard]] int isWriteDenied(RegistryRoot root, const QString &subKey, bool *denied,
                      RegistryView view = RegistryView::Default) const;

private:
    QString m_directory;
    RegistryStoreLimits m_limits;
};
