/*
 * Carries out the registry store's calls on the Win32 registry and hands back Win32 error codes as
 * plain integers. A root, sub-key and view are first turned into a Location by locate, which also
 * decides between the real registry and a sandbox. The location is then opened as a Key, and the
 * read and list helpers work on its handle. Write protection lives in the keys' access lists:
 * readMark and writeMark handle one key, propagateMark carries the change to the keys below.
 * Handles are opened afresh within a call, so other processes may change the registry between two
 * calls.
 */
#include "platform/registrystore.h"

#include <QCryptographicHash>
#include <QDir>

#include <algorithm>
#include <vector>

#include <windows.h>

// The Win32 registry itself. A store given a directory (tests set
// TANDREL_REGISTRY_DIR, as they do on Linux) keeps every root and view under
// a private key of its own instead, so parallel tests never meet:
// HKEY_CURRENT_USER\Software\Norwick\RegistrySandbox\<digest of the directory>\<root>-<bits>.

namespace {

const wchar_t kSandboxBase[] = L"Software\\Norwick\\RegistrySandbox\\";

// What an open needs: a predefined root, a path below it and the WOW64 flag. It owns no handle, so
// it can be dropped freely.
struct Location
{
    HKEY root = nullptr;
    std::wstring path; // below root
    REGSAM view = 0;
    bool sandboxRoot = false; // a root of a sandbox: made on first use
};

HKEY rootHandle(RegistryRoot root)
{
    switch (root) {
    case RegistryRoot::ClassesRoot:
        return HKEY_CLASSES_ROOT;
    case RegistryRoot::CurrentUser:
        return HKEY_CURRENT_USER;
    case RegistryRoot::LocalMachine:
        break;
    }
    return HKEY_LOCAL_MACHINE;
}

int bitsOf(RegistryView view)
{
    return view == RegistryView::View32 ? 32 : 64;
}

QString sandboxName(const QString &directory)
{
    // cleanPath drops trailing and doubled separators, so C:/t/reg/ and C:/t/reg share one
    // sandbox. A relative path is not made absolute.
    const QByteArray digest =
        QCryptographicHash::hash(QDir::cleanPath(directory).toUtf8(), QCryptographicHash::Sha1).toHex();
    return QString::fromLatin1(digest.left(24));
}

// Where a key lives; false for a malformed key path.
bool locate(const QString &directory, RegistryRoot root, const QString &subKey, RegistryView view,
            Location *location, QStringList *parts = nullptr)
{
    QStringList components;
    if (!splitRegistrySubKey(subKey, &components))
        return false;
    if (parts)
        *parts = components;
    const std::wstring inner = components.join(QLatin1Char('\\')).toStdWString();
    if (directory.isEmpty()) {
        location->root = rootHandle(root);
        location->path = inner;
        // The flag picks the 32-bit or 64-bit half of the registry whatever the bitness of this
        // process.
        location->view = bitsOf(view) == 32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
    } else {
        location->root = HKEY_CURRENT_USER;
        location->path = kSandboxBase + sandboxName(directory).toStdWString() + L"\\"
            + registryRootShortName(root).toStdWString() + L"-" + std::to_wstring(bitsOf(view));
        if (!inner.empty())
            location->path += L"\\" + inner;
        // The two views are already separate keys here, ending in -32 and -64, so a WOW64 flag has
        // nothing to choose.
        location->view = 0;
        location->sandboxRoot = inner.empty();
    }
    return true;
}

// An open key, closed when it goes.
class Key
{
public:
    Key() = default;
    ~Key()
    {
        if (m_key)
            RegCloseKey(m_key);
    }
    // A copy would hold the same handle and close it a second time.
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    // For the API to fill. An earlier handle is not closed first, so pass this from a Key that is
    // still empty; storedSpelling also swaps handles through it.
    HKEY *out() { return &m_key; }
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

int openLocation(const Location &location, REGSAM access, Key *key)
{
    // A root always exists, also in a sandbox nothing was written to yet.
    if (location.sandboxRoot)
        return int(RegCreateKeyExW(location.root, location.path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                   nullptr, key->out(), nullptr));
    // A null path stands for the root itself in the real registry. The view flag is not needed in
    // the branch above, where location.view is 0.
    return int(RegOpenKeyExW(location.root, location.path.empty() ? nullptr : location.path.c_str(), 0,
                             access | location.view, key->out()));
}

// Opens the key named by a store's directory, root, sub-key and view;
// InvalidParameter for a malformed sub-key.
int openKeyAt(const QString &directory, RegistryRoot root, const QString &subKey, RegistryView view, REGSAM access,
              Key *key)
{
    Location location;
    if (!locate(directory, root, subKey, view, &location))
        return RegistryError::InvalidParameter;
    return openLocation(location, access, key);
}

// Reads type and data into value and leaves value->name to the caller. An empty name reads the
// key's default value. On an error value is unchanged.
int readValue(HKEY key, const std::wstring &name, RegistryValue *value)
{
    DWORD type = 0;
    DWORD size = 0;
    LONG result = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    QByteArray data;
    // Another process may lengthen the value between two calls. If 10 bytes were reported and 20
    // are there now, the read gives ERROR_MORE_DATA with size set to 20, and the loop tries again
    // with that.
    while (result == ERROR_SUCCESS || result == ERROR_MORE_DATA) {
        data.resize(int(size));
        result = RegQueryValueExW(key, name.c_str(), nullptr, &type,
                                  reinterpret_cast<BYTE *>(data.data()), &size);
        if (result == ERROR_SUCCESS) {
            // The value may also have shrunk, so the array is cut to the bytes really read.
            data.resize(int(size));
            value->type = quint32(type);
            value->data = data;
            return RegistryError::Success;
        }
    }
    return int(result);
}

int listValues(HKEY key, QList<RegistryValue> *values)
{
    DWORD count = 0;
    DWORD longestName = 0;
    LONG result = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &longestName,
                                   nullptr, nullptr, nullptr);
    if (result != ERROR_SUCCESS)
        return int(result);
    // The reported length leaves out the closing NUL, which the buffer must hold; the second extra
    // character is spare.
    std::vector<wchar_t> name(longestName + 2);
    for (DWORD index = 0; index < count; ++index) {
        DWORD length = DWORD(name.size());
        result = RegEnumValueW(key, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        if (result != ERROR_SUCCESS)
            return int(result);
        RegistryValue value;
        value.name = QString::fromWCharArray(name.data(), int(length));
        // Type and data come from a second lookup by name, so a value deleted in between ends the
        // listing with that lookup's error.
        const int read = readValue(key, value.name.toStdWString(), &value);
        if (read != RegistryError::Success)
            return read;
        values->append(value);
    }
    return RegistryError::Success;
}

int listSubKeys(HKEY key, QStringList *names)
{
    // A key name has at most 255 characters, so 256 leaves room for the NUL and no retry is
    // needed.
    std::vector<wchar_t> name(256);
    for (DWORD index = 0;; ++index) {
        DWORD length = DWORD(name.size());
        const LONG result = RegEnumKeyExW(key, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        if (result != ERROR_SUCCESS)
            return int(result);
        names->append(QString::fromWCharArray(name.data(), int(length)));
    }
    // The registry promises no order of sub-keys. Names compare without regard to case, and the
    // case-sensitive second test settles ties, so the order is the same from run to run.
    std::sort(names->begin(), names->end(), [](const QString &a, const QString &b) {
        const int c = a.compare(b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;
    });
    return RegistryError::Success;
}

// The stored spelling of every component of the path, as the registry keeps it.
QString storedSpelling(HKEY base, const QStringList &parts, REGSAM view)
{
    // Walks down from base one component at a time and looks for the sub-key that matches without
    // regard to case: a part given as software comes out as Software if the key was created so.
    QStringList spelled;
    Key current;
    HKEY parent = base;
    for (const QString &part : parts) {
        QStringList names;
        if (listSubKeys(parent, &names) != RegistryError::Success)
            return parts.join(QLatin1Char('\\'));
        const auto it = std::find_if(names.cbegin(), names.cend(),
                                     [&](const QString &name) { return name.compare(part, Qt::CaseInsensitive) == 0; });
        spelled.append(it != names.cend() ? *it : part);
        Key next;
        if (RegOpenKeyExW(parent, part.toStdWString().c_str(), 0, KEY_READ | view, next.out()) != ERROR_SUCCESS)
            return parts.join(QLatin1Char('\\'));
        // current takes the new handle and next the former one, which closes as next goes out of
        // scope; the key just opened stays open as parent for the next round. base is the caller's
        // handle and enters neither, so it is not closed here.
        std::swap(*current.out(), *next.out());
        parent = current.get();
    }
    return spelled.join(QLatin1Char('\\'));
}

// The deny-write mark is an entry of the key's access list that denies
// everyone the rights that change a key. Windows looks only at a key's own
// list, so the entry is copied to every key below, flagged as inherited;
// no new key can appear below, as creating one needs a right it denies.
const DWORD kDeniedRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE;

// Both flags can hold at once, for a marked key below another marked key; clearing one must then
// leave the other.
struct Mark
{
    bool own = false;       // set on this key
    bool inherited = false; // copied from a marked key above
};

bool isEveryone(PSID sid)
{
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(buffer);
    return CreateWellKnownSid(WinWorldSid, nullptr, buffer, &size) && EqualSid(sid, buffer);
}

bool isMarkEntry(const ACE_HEADER *header)
{
    if (header->AceType != ACCESS_DENIED_ACE_TYPE)
        return false;
    const auto *entry = reinterpret_cast<const ACCESS_DENIED_ACE *>(header);
    // The mask has to be exactly the mark's: an entry that denies everyone KEY_SET_VALUE alone is
    // not a mark, and writeMark keeps it. SidStart is the first part of the SID stored inside the
    // entry, so its address is the SID's.
    return entry->Mask == kDeniedRights && isEveryone(const_cast<DWORD *>(&entry->SidStart));
}

// The key's access list; *dacl stays null when the key has none (open to all).
int readAccessList(HKEY key, std::vector<BYTE> *descriptor, PACL *dacl)
{
    *dacl = nullptr;
    DWORD size = 0;
    LONG result = RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
    if (result != ERROR_INSUFFICIENT_BUFFER)
        return int(result);
    // *dacl will point into this buffer, so the caller must keep descriptor alive and unresized
    // while it uses the list.
    descriptor->resize(size);
    result = RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor->data(), &size);
    if (result != ERROR_SUCCESS)
        return int(result);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorDacl(descriptor->data(), &present, dacl, &defaulted))
        return int(GetLastError());
    if (!present)
        *dacl = nullptr;
    return RegistryError::Success;
}

int readMark(HKEY key, Mark *mark)
{
    *mark = Mark();
    std::vector<BYTE> descriptor;
    PACL dacl = nullptr;
    const int result = readAccessList(key, &descriptor, &dacl);
    if (result != RegistryError::Success || !dacl)
        return result;
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        ACE_HEADER *header = nullptr;
        // INHERITED_ACE tells a copy from a mark set on the key itself, and the conditional picks
        // the field to set.
        if (GetAce(dacl, index, reinterpret_cast<void **>(&header)) && isMarkEntry(header))
            (header->AceFlags & INHERITED_ACE ? mark->inherited : mark->own) = true;
    }
    return RegistryError::Success;
}

// Rewrites the key's access list with the mark entries first (a deny entry
// counts only before the entries that allow), the key's other entries kept.
int writeMark(HKEY key, const Mark &mark)
{
    std::vector<BYTE> descriptor;
    PACL dacl = nullptr;
    int result = readAccessList(key, &descriptor, &dacl);
    if (result != RegistryError::Success)
        return result;
    BYTE everyone[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof(everyone);
    if (!CreateWellKnownSid(WinWorldSid, nullptr, everyone, &sidSize))
        return int(GetLastError());
    const DWORD entrySize = DWORD(sizeof(ACCESS_ALLOWED_ACE)) + GetLengthSid(everyone);
    // Room for the old list and three new entries: the own mark, the inherited mark and, for a key
    // without a list, the one that allows. For Everyone an entry counts 12 + 12 = 24 bytes, so
    // with no old list the buffer has 8 + 72 = 80.
    std::vector<BYTE> list((dacl ? dacl->AclSize : sizeof(ACL)) + 3 * entrySize);
    PACL next = reinterpret_cast<PACL>(list.data());
    if (!InitializeAcl(next, DWORD(list.size()), ACL_REVISION))
        return int(GetLastError());
    if (mark.own && !AddAccessDeniedAceEx(next, ACL_REVISION, CONTAINER_INHERIT_ACE, kDeniedRights, everyone))
        return int(GetLastError());
    if (mark.inherited
        && !AddAccessDeniedAceEx(next, ACL_REVISION, CONTAINER_INHERIT_ACE | INHERITED_ACE, kDeniedRights, everyone))
        return int(GetLastError());
    if (dacl) {
        for (DWORD index = 0; index < dacl->AceCount; ++index) {
            ACE_HEADER *header = nullptr;
            if (!GetAce(dacl, index, reinterpret_cast<void **>(&header)))
                return int(GetLastError());
            // Old mark entries are dropped here, so repeated calls neither pile them up nor keep
            // one that mark no longer asks for. The rest are appended at the end (MAXDWORD) in
            // their old order.
            if (!isMarkEntry(header) && !AddAce(next, ACL_REVISION, MAXDWORD, header, header->AceSize))
                return int(GetLastError());
        }
    } else if (!AddAccessAllowedAce(next, ACL_REVISION, KEY_ALL_ACCESS, everyone)) {
        // No list meant open to all; a list with only the deny entry would shut everyone out.
        return int(GetLastError());
    }
    // The descriptor just points to next, so list has to live until RegSetKeySecurity has
    // returned.
    SECURITY_DESCRIPTOR updated;
    if (!InitializeSecurityDescriptor(&updated, SECURITY_DESCRIPTOR_REVISION)
        || !SetSecurityDescriptorDacl(&updated, TRUE, next, FALSE))
        return int(GetLastError());
    // With DACL_SECURITY_INFORMATION alone, the key's owner and group stay as they are.
    return int(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &updated));
}

// None of these rights is among kDeniedRights, so the mark itself does not stop a key from being
// opened to read or remove it.
const REGSAM kMarkAccess = READ_CONTROL | WRITE_DAC | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE;

// Gives every key below the inherited entry when a key above is marked, and
// takes it away when none is.
int propagateMark(HKEY key, bool markedAbove)
{
    QStringList children;
    int result = listSubKeys(key, &children);
    if (result != RegistryError::Success)
        return result;
    for (const QString &name : qAsConst(children)) {
        Key child;
        result = int(RegOpenKeyExW(key, name.toStdWString().c_str(), 0, kMarkAccess, child.out()));
        Mark mark;
        if (result == RegistryError::Success)
            result = readMark(child.get(), &mark);
        if (result == RegistryError::Success && mark.inherited != markedAbove) {
            mark.inherited = markedAbove;
            result = writeMark(child.get(), mark);
        }
        // A key's own mark counts for the keys below it. Take A and A\B both marked, with A\B\C
        // below: when A is cleared, B loses its inherited entry but still passes true on, so C
        // keeps its own copy.
        if (result == RegistryError::Success)
            result = propagateMark(child.get(), markedAbove || mark.own);
        if (result != RegistryError::Success)
            return result;
    }
    return RegistryError::Success;
}

// AccessDenied when the key or one below may not be deleted: a tree is
// deleted key by key, so a refusal half-way would leave part of it gone.
// (Asked together with the right to list sub-keys, DELETE is checked against
// the access list by Wine too, which grants it to a key's owner otherwise.)
int checkDeletable(HKEY parent, const std::wstring &name, REGSAM view)
{
    Key key;
    int result = int(RegOpenKeyExW(parent, name.c_str(), 0, DELETE | KEY_ENUMERATE_SUB_KEYS | view, key.out()));
    if (result != RegistryError::Success)
        return result;
    QStringList children;
    result = listSubKeys(key.get(), &children);
    for (int i = 0; result == RegistryError::Success && i < children.size(); ++i)
        result = checkDeletable(key.get(), children.at(i).toStdWString(), view);
    return result;
}

// Appends the key and then its sub-keys, depth first in the order of listSubKeys, so a parent
// stands before its children. After an error keys holds the part read so far.
int collectTree(HKEY key, RegistryRoot root, const QString &subKey, QList<RegistryKeySnapshot> *keys)
{
    RegistryKeySnapshot snapshot;
    snapshot.root = root;
    snapshot.subKey = subKey;
    Mark mark;
    int result = readMark(key, &mark);
    if (result != RegistryError::Success)
        return result;
    // An inherited mark is not recorded, as it follows from the marked key above.
    snapshot.writeDenied = mark.own;
    result = listValues(key, &snapshot.values);
    if (result != RegistryError::Success)
        return result;
    keys->append(snapshot);
    QStringList children;
    result = listSubKeys(key, &children);
    if (result != RegistryError::Success)
        return result;
    for (const QString &child : qAsConst(children)) {
        Key childKey;
        result = int(RegOpenKeyExW(key, child.toStdWString().c_str(), 0, KEY_READ, childKey.out()));
        if (result != RegistryError::Success)
            return result;
        // Under a bare root the child's name is the whole path, which avoids a leading backslash.
        result = collectTree(childKey.get(), root, subKey.isEmpty() ? child : subKey + QLatin1Char('\\') + child,
                             keys);
        if (result != RegistryError::Success)
            return result;
    }
    return RegistryError::Success;
}

} // namespace

// Empty: the machine's registry.
QString RegistryStore::defaultDirectory()
{
    return qEnvironmentVariable("TANDREL_REGISTRY_DIR");
}

// Where the root and view live, as a key path (there is no file).
QString RegistryStore::hiveFilePath(RegistryRoot root, RegistryView view) const
{
    Location location;
    locate(m_directory, root, QString(), view, &location);
    // A sandbox lies below HKEY_CURRENT_USER whatever root was asked for, so that root is named
    // there.
    const QString rootName = location.root == HKEY_CURRENT_USER && !m_directory.isEmpty()
        ? registryRootName(RegistryRoot::CurrentUser)
        : registryRootName(root);
    return location.path.empty() ? rootName : rootName + QLatin1Char('\\') + QString::fromStdWString(location.path);
}

int RegistryStore::createKey(RegistryRoot root, const QString &subKey, bool *created, RegistryView view)
{
    if (created)
        *created = false;
    Location location;
    QStringList parts;
    if (!locate(m_directory, root, subKey, view, &location, &parts)
        || !std::all_of(parts.cbegin(), parts.cend(), isCreatableRegistryKeyName))
        return RegistryError::InvalidParameter;
    // A bare root of the real registry cannot be created, so this just checks that it can be
    // opened for writing.
    if (location.path.empty())
        return openKey(root, subKey, true, view);
    Key key;
    // An existing key ends here with Success and created still false, a refused one with its
    // error. FileNotFound alone leads on to creating.
    int result = openLocation(location, KEY_READ | KEY_WRITE, &key);
    if (result != RegistryError::FileNotFound)
        return result;
    // A new key needs the right to create sub-keys in the deepest key that
    // exists. Windows checks it as it creates; Wine does not, so it is asked
    // for here (a sandbox's own keys are made on first use, unchecked).
    for (int depth = parts.size() - 1; depth >= 0; --depth) {
        // For A\B\C with A alone present, depth 2 tries A\B and finds nothing, then depth 1 opens
        // A and stops; depth 0 is the root. A marked key refuses this right, so nothing is created
        // below it.
        Location parent;
        locate(m_directory, root, parts.mid(0, depth).join(QLatin1Char('\\')), view, &parent);
        Key parentKey;
        result = openLocation(parent, KEY_CREATE_SUB_KEY, &parentKey);
        if (result == RegistryError::Success)
            break;
        if (result != RegistryError::FileNotFound)
            return result;
    }
    DWORD disposition = 0;
    // Makes missing keys in between as well. If another process made the key since the open above,
    // disposition says it existed and created stays false.
    result = int(RegCreateKeyExW(location.root, location.path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_READ | KEY_WRITE | location.view, nullptr, key.out(), &disposition));
    // A bare root always exists, also where a sandbox makes its key on first use.
    if (result == RegistryError::Success && created)
        *created = disposition == REG_CREATED_NEW_KEY && !parts.isEmpty();
    return result;
}

int RegistryStore::openKey(RegistryRoot root, const QString &subKey, bool writeAccess, RegistryView view) const
{
    Key key;
    return openKeyAt(m_directory, root, subKey, view, writeAccess ? KEY_READ | KEY_WRITE : KEY_READ, &key);
}

int RegistryStore::queryValue(RegistryRoot root, const QString &subKey, const QString &name, quint32 *type,
                              QByteArray *data, RegistryView view) const
{
    Key key;
    int result = openKeyAt(m_directory, root, subKey, view, KEY_QUERY_VALUE, &key);
    if (result != RegistryError::Success)
        return result;
    RegistryValue value;
    result = readValue(key.get(), name.toStdWString(), &value);
    if (result != RegistryError::Success)
        return result;
    if (type)
        *type = value.type;
    if (data)
        *data = value.data;
    return RegistryError::Success;
}

// Written one after the other: the registry has no transaction here.
int RegistryStore::setValues(RegistryRoot root, const QString &subKey, const QList<RegistryValue> &values,
                             RegistryView view)
{
    Key key;
    // KEY_SET_VALUE is one of the denied rights, so a marked key is refused here before a value is
    // written.
    const int opened = openKeyAt(m_directory, root, subKey, view, KEY_SET_VALUE, &key);
    if (opened != RegistryError::Success)
        return opened;
    for (const RegistryValue &value : values) {
        // For a string whose given bytes end without a NUL, the system counts
        // in a NUL that happens to follow them; a guard after the bytes keeps
        // the value exactly as given.
        QByteArray data = value.data;
        // Appending detaches the copy, so the caller's bytes stay as they are. The bytes 41 00
        // become 41 00 ff ff, while the size passed on is value.data.size(), still 2.
        data.append("\xff\xff", 2);
        const LONG result = RegSetValueExW(key.get(), value.name.toStdWString().c_str(), 0, DWORD(value.type),
                                           reinterpret_cast<const BYTE *>(data.constData()), DWORD(value.data.size()));
        if (result != ERROR_SUCCESS)
            return int(result);
    }
    return RegistryError::Success;
}

int RegistryStore::deleteValue(RegistryRoot root, const QString &subKey, const QString &name, RegistryView view)
{
    Key key;
    const int opened = openKeyAt(m_directory, root, subKey, view, KEY_SET_VALUE, &key);
    if (opened != RegistryError::Success)
        return opened;
    // An empty name removes the key's default value; a missing value gives FileNotFound.
    return int(RegDeleteValueW(key.get(), name.toStdWString().c_str()));
}

int RegistryStore::deleteAllValues(RegistryRoot root, const QString &subKey, RegistryView view)
{
    Key key;
    int result = openKeyAt(m_directory, root, subKey, view, KEY_READ | KEY_SET_VALUE, &key);
    if (result != RegistryError::Success)
        return result;
    QList<RegistryValue> values;
    // The values are gathered before the first deletion, since removing one shifts the indexes an
    // enumeration goes by.
    result = listValues(key.get(), &values);
    if (result != RegistryError::Success)
        return result;
    for (const RegistryValue &value : qAsConst(values)) {
        result = int(RegDeleteValueW(key.get(), value.name.toStdWString().c_str()));
        if (result != RegistryError::Success)
            return result;
    }
    return RegistryError::Success;
}

int RegistryStore::deleteKey(RegistryRoot root, const QString &subKey, RegistryView view, bool withSubKeys)
{
    Location location;
    QStringList parts;
    if (!locate(m_directory, root, subKey, view, &location, &parts))
        return RegistryError::InvalidParameter;
    if (parts.isEmpty())
        return RegistryError::AccessDenied; // a root stays
    Location parentLocation;
    // Both deletions name the key relative to its parent. Asking for KEY_WRITE there also refuses
    // a key right below a marked one.
    locate(m_directory, root, parts.mid(0, parts.size() - 1).join(QLatin1Char('\\')), view, &parentLocation);
    Key parent;
    int result = openLocation(parentLocation, KEY_READ | KEY_WRITE, &parent);
    if (result != RegistryError::Success)
        return result;
    const std::wstring name = parts.last().toStdWString();
    Key key;
    result = int(RegOpenKeyExW(parent.get(), name.c_str(), 0, KEY_READ | location.view, key.out()));
    if (result != RegistryError::Success)
        return result;
    DWORD subKeys = 0;
    result = int(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr));
    if (result != RegistryError::Success)
        return result;
    if (subKeys > 0 && !withSubKeys)
        return RegistryError::AccessDenied;
    result = checkDeletable(parent.get(), name, location.view);
    if (result != RegistryError::Success)
        return result;
    // Takes no view argument and works from the parent's handle, which was opened with the view.
    // Given a name, it removes that key along with the tree below it.
    if (subKeys > 0)
        return int(RegDeleteTreeW(parent.get(), name.c_str()));
    return int(RegDeleteKeyExW(parent.get(), name.c_str(), location.view, 0));
}

int RegistryStore::enumerateValues(RegistryRoot root, const QString &subKey, QList<RegistryValue> *values,
                                   RegistryView view) const
{
    // Cleared even if the open fails, so old entries do not pass for a result. With a null list
    // the call just says whether the key can be read.
    if (values)
        values->clear();
    Key key;
    const int result = openKeyAt(m_directory, root, subKey, view, KEY_READ, &key);
    if (result != RegistryError::Success || !values)
        return result;
    return listValues(key.get(), values);
}

int RegistryStore::enumerateSubKeys(RegistryRoot root, const QString &subKey, QStringList *names,
                                    RegistryView view) const
{
    if (names)
        names->clear();
    Key key;
    const int result = openKeyAt(m_directory, root, subKey, view, KEY_READ, &key);
    if (result != RegistryError::Success || !names)
        return result;
    return listSubKeys(key.get(), names);
}

int RegistryStore::readKeyTree(RegistryRoot root, const QString &subKey, QList<RegistryKeySnapshot> *keys,
                               RegistryView view) const
{
    if (keys)
        keys->clear();
    Location location;
    QStringList parts;
    if (!locate(m_directory, root, subKey, view, &location, &parts))
        return RegistryError::InvalidParameter;
    Key key;
    const int result = openLocation(location, KEY_READ, &key);
    if (result != RegistryError::Success || !keys)
        return result;
    Location base;
    // The walk for the spelling starts at the root as a caller sees it, so a sandbox's own prefix
    // does not show up in the snapshots.
    locate(m_directory, root, QString(), view, &base);
    Key baseKey;
    const QString spelling = openLocation(base, KEY_READ, &baseKey) == RegistryError::Success
        ? storedSpelling(baseKey.get(), parts, location.view)
        : parts.join(QLatin1Char('\\'));
    return collectTree(key.get(), root, spelling, keys);
}

int RegistryStore::setWriteDenied(RegistryRoot root, const QString &subKey, bool denied, RegistryView view)
{
    Location location;
    if (!locate(m_directory, root, subKey, view, &location))
        return RegistryError::InvalidParameter;
    Key key;
    int result = RegistryError::Success;
    // Marking creates a missing key. Clearing goes through openLocation, so a missing sub-key
    // gives FileNotFound.
    if (denied)
        result = int(RegCreateKeyExW(location.root, location.path.empty() ? nullptr : location.path.c_str(), 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, kMarkAccess | location.view, nullptr, key.out(), nullptr));
    else
        result = openLocation(location, kMarkAccess, &key);
    Mark mark;
    if (result == RegistryError::Success)
        result = readMark(key.get(), &mark);
    if (result == RegistryError::Success && mark.own != denied) {
        mark.own = denied;
        result = writeMark(key.get(), mark);
    }
    // Runs even if the mark did not change, so a repeated call can complete a walk that stopped on
    // an error. A key cleared below a marked one still has its inherited entry, and the keys below
    // must keep theirs, hence the second test.
    if (result == RegistryError::Success)
        result = propagateMark(key.get(), mark.own || mark.inherited);
    return result;
}

int RegistryStore::isWriteDenied(RegistryRoot root, const QString &subKey, bool *denied, RegistryView view) const
{
    if (denied)
        *denied = false;
    // A missing or unreadable key is reported as an error, not as one free to write.
    const int result = openKey(root, subKey, false, view);
    if (result != RegistryError::Success)
        return result;
    // Judged by trying, not by readMark: a refusal from another entry of the access list counts
    // too, so a key can be write denied without a mark. Other errors from this open leave denied
    // false.
    if (openKey(root, subKey, true, view) == RegistryError::AccessDenied && denied)
        *denied = true;
    return RegistryError::Success;
}
