/*
 * Keeps each hive as a file that is loaded anew for a read or change, with no tree held between
 * calls. Changes run as callbacks inside mutateHive, which locks, loads, lets the callback edit
 * the tree and report through *changed, and then saves. changeKey adds the walk and the mark check
 * for edits to one existing key, while createKey, deleteKey and setWriteDenied work on the whole
 * tree and call mutateHive directly. Reads go through findKey into a private FoundKey without
 * locking and copy out what the caller asked for.
 */
#include "platform/registrystore.h"

#include "platform/filelock.h"
#include "platform/registryhive_p.h"

#include <QDebug>
#include <QDir>
#include <QStandardPaths>

#include <algorithm>
#include <functional>

using namespace RegistryHive;

namespace {

using Mutation = std::function<int(Node &root, bool *changed)>;
using KeyChange = std::function<int(Node &key, bool *changed)>;

// Read-modify-write of one hive under the store lock; nothing is written
// unless the mutation succeeds and reports a change.
int mutateHive(const RegistryStore &store, const RegistryStoreLimits &limits, RegistryRoot rootKey,
               RegistryView view, const Mutation &mutation)
{
    const QString path = store.hiveFilePath(rootKey, view);
    // The directory must exist before the lock is tried, because the lock file lives in it next to
    // the hive.
    if (!QDir().mkpath(store.directory()))
        return RegistryError::CantWrite;
    // Writers wait in turn; the lock dies with its holder, so a crashed writer never blocks the store.
    FileLock lock(path + QStringLiteral(".lock"));
    const int locked = lock.lock(limits.lockTimeoutMs);
    if (locked != RegistryError::Success) {
        qWarning().noquote() << "[Registry] Store lock not acquired:" << QDir::toNativeSeparators(path)
                             << "code=" << locked << registryErrorText(locked);
        return locked == RegistryError::LockViolation ? int(RegistryError::LockViolation)
                                                      : int(RegistryError::CantWrite);
    }
    Node root;
    // Load only once the lock is held. Were it done earlier, two writers adding values A and B
    // could both start from the same tree, and the second save would drop the first one's value. A
    // load error returns before saveHive, so a damaged file stays as it is.
    const int loaded = loadHive(path, &root);
    if (loaded != RegistryError::Success)
        return loaded;
    bool changed = false;
    const int result = mutation(root, &changed);
    // root is a local copy, so returning here discards whatever the mutation did to it. A mutation
    // that forgets to set *changed succeeds without storing anything.
    if (result != RegistryError::Success || !changed)
        return result;
    if (!saveHive(path, rootKey, view, root)) {
        qWarning().noquote() << "[Registry] Hive file cannot be written:" << QDir::toNativeSeparators(path);
        return RegistryError::CantWrite;
    }
    return RegistryError::Success;
}

// A change to one existing key outside every deny-write mark.
int changeKey(const RegistryStore &store, const RegistryStoreLimits &limits, RegistryRoot root,
              const QString &subKey, RegistryView view, const KeyChange &change)
{
    QStringList parts;
    if (!splitRegistrySubKey(subKey, &parts))
        return RegistryError::InvalidParameter;
    return mutateHive(store, limits, root, view, [&](Node &hive, bool *changed) {
        bool denied = false;
        Node *node = walk(hive, parts, &denied);
        // A missing key is reported before the mark is looked at, so it gives FileNotFound even
        // below a marked parent.
        if (!node)
            return int(RegistryError::FileNotFound);
        if (denied)
            return int(RegistryError::AccessDenied);
        return change(*node, changed);
    });
}

// One key as found by a reader; key points into hive.
struct FoundKey
{
    // Copying a FoundKey would leave key pointing into the hive of the source, so findKey fills
    // the caller's object in place.
    Node hive;
    const Node *key = nullptr;
    bool deniedOnPath = false;
    QStringList spelling; // stored spelling of each component
};

// Loads the hive and walks to the key, without the store lock (saves are atomic).
int findKey(const QString &hivePath, const QString &subKey, FoundKey *found)
{
    QStringList parts;
    if (!splitRegistrySubKey(subKey, &parts))
        return RegistryError::InvalidParameter;
    const int loaded = loadHive(hivePath, &found->hive);
    if (loaded != RegistryError::Success)
        return loaded;
    found->key = walk(found->hive, parts, &found->deniedOnPath, &found->spelling);
    return found->key ? RegistryError::Success : RegistryError::FileNotFound;
}

} // namespace

QString RegistryStore::defaultDirectory()
{
    const QString fromEnvironment = qEnvironmentVariable("TANDREL_REGISTRY_DIR");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Norwick/registry");
}

QString RegistryStore::hiveFilePath(RegistryRoot root, RegistryView view) const
{
    // viewBits maps the default view to 64, so Default and the explicit 64-bit view share one file
    // ending in -64.json.
    return m_directory + QLatin1Char('/') + registryRootShortName(root) + QLatin1Char('-')
        + QString::number(viewBits(view)) + QStringLiteral(".json");
}

int RegistryStore::createKey(RegistryRoot root, const QString &subKey, bool *created, RegistryView view)
{
    if (created)
        *created = false;
    QStringList parts;
    if (!splitRegistrySubKey(subKey, &parts)
        || !std::all_of(parts.cbegin(), parts.cend(), isCreatableRegistryKeyName))
        return RegistryError::InvalidParameter;
    bool wasCreated = false;
    const int result = mutateHive(*this, m_limits, root, view, [&](Node &hive, bool *changed) {
        Node *node = &hive;
        // denied gathers the marks from the root down. For A\B\C with A present and marked, the
        // step to A sets it and the missing B is refused before anything is added; with A unmarked
        // and B missing, B and C are both created.
        bool denied = node->denyWrite;
        for (const QString &part : parts) {
            Node *child = findChild(*node, part);
            if (!child) {
                if (denied)
                    return int(RegistryError::AccessDenied);
                // Inserting may move the siblings in the vector, so go on with the returned
                // pointer; node itself lies outside that vector and stays valid.
                child = addChild(*node, part);
                wasCreated = true;
            }
            node = child;
            denied = denied || node->denyWrite;
        }
        if (denied)
            return int(RegistryError::AccessDenied);
        *changed = wasCreated;
        return int(RegistryError::Success);
    });
    // Set only after the save, so a key that could not be written is not reported as created.
    if (result == RegistryError::Success && created)
        *created = wasCreated;
    return result;
}

int RegistryStore::openKey(RegistryRoot root, const QString &subKey, bool writeAccess, RegistryView view) const
{
    FoundKey found;
    const int result = findKey(hiveFilePath(root, view), subKey, &found);
    if (result != RegistryError::Success)
        return result;
    return writeAccess && found.deniedOnPath ? RegistryError::AccessDenied : RegistryError::Success;
}

int RegistryStore::queryValue(RegistryRoot root, const QString &subKey, const QString &name, quint32 *type,
                              QByteArray *data, RegistryView view) const
{
    FoundKey found;
    const int result = findKey(hiveFilePath(root, view), subKey, &found);
    if (result != RegistryError::Success)
        return result;
    const int index = findValue(found.key->values, name);
    if (index < 0)
        return RegistryError::FileNotFound;
    // Both outputs are optional and written only on success; with both null the call is a plain
    // existence test.
    if (type)
        *type = found.key->values.at(index).type;
    if (data)
        *data = found.key->values.at(index).data;
    return RegistryError::Success;
}

int RegistryStore::setValues(RegistryRoot root, const QString &subKey, const QList<RegistryValue> &values,
                             RegistryView view)
{
    return changeKey(*this, m_limits, root, subKey, view, [&](Node &key, bool *changed) {
        // Values are applied in list order, so of two entries with the same name the later one's
        // type and data stay. An empty list still reports a missing or marked key but writes no
        // hive.
        for (const RegistryValue &value : values)
            putValue(key, value);
        *changed = !values.isEmpty();
        return int(RegistryError::Success);
    });
}

int RegistryStore::deleteValue(RegistryRoot root, const QString &subKey, const QString &name, RegistryView view)
{
    return changeKey(*this, m_limits, root, subKey, view, [&](Node &key, bool *changed) {
        const int index = findValue(key.values, name);
        if (index < 0)
            return int(RegistryError::FileNotFound);
        key.values.removeAt(index);
        *changed = true;
        return int(RegistryError::Success);
    });
}

int RegistryStore::deleteAllValues(RegistryRoot root, const QString &subKey, RegistryView view)
{
    return changeKey(*this, m_limits, root, subKey, view, [](Node &key, bool *changed) {
        *changed = !key.values.isEmpty();
        // Clearing must follow the emptiness test above; in the other order *changed would always
        // be false and the removal would never be saved.
        key.values.clear();
        return int(RegistryError::Success);
    });
}

int RegistryStore::deleteKey(RegistryRoot root, const QString &subKey, RegistryView view, bool withSubKeys)
{
    QStringList parts;
    if (!splitRegistrySubKey(subKey, &parts))
        return RegistryError::InvalidParameter;
    if (parts.isEmpty())
        return RegistryError::AccessDenied; // a root stays
    return mutateHive(*this, m_limits, root, view, [&](Node &hive, bool *changed) {
        bool denied = false;
        // The parent is needed to unlink the key from its children. For A\B\C this walks to A\B
        // and looks up C there; for a single component the shortened path is empty and the parent
        // is the root.
        Node *parent = walk(hive, parts.mid(0, parts.size() - 1), &denied);
        Node *node = parent ? findChild(*parent, parts.last()) : nullptr;
        if (!node)
            return int(RegistryError::FileNotFound);
        if (denied || anyDenied(*node))
            return int(RegistryError::AccessDenied);
        if (!withSubKeys && !node->children.empty())
            return int(RegistryError::AccessDenied);
        // erase needs an iterator, so the node is found again by its address. It is an element of
        // this vector, so the search succeeds.
        const auto it = std::find_if(parent->children.begin(), parent->children.end(),
                                     [node](const Node &n) { return &n == node; });
        parent->children.erase(it);
        *changed = true;
        return int(RegistryError::Success);
    });
}

int RegistryStore::enumerateValues(RegistryRoot root, const QString &subKey, QList<RegistryValue> *values,
                                   RegistryView view) const
{
    if (values)
        values->clear();
    FoundKey found;
    const int result = findKey(hiveFilePath(root, view), subKey, &found);
    if (result == RegistryError::Success && values)
        *values = found.key->values;
    return result;
}

int RegistryStore::enumerateSubKeys(RegistryRoot root, const QString &subKey, QStringList *names,
                                    RegistryView view) const
{
    if (names)
        names->clear();
    FoundKey found;
    const int result = findKey(hiveFilePath(root, view), subKey, &found);
    if (result == RegistryError::Success && names) {
        for (const Node &child : found.key->children)
            names->append(child.name);
    }
    return result;
}

int RegistryStore::readKeyTree(RegistryRoot root, const QString &subKey, QList<RegistryKeySnapshot> *keys,
                               RegistryView view) const
{
    if (keys)
        keys->clear();
    FoundKey found;
    const int result = findKey(hiveFilePath(root, view), subKey, &found);
    // The path is built from the stored spelling, so a request for software\app returns keys under
    // Software\App if they were created that way.
    if (result == RegistryError::Success && keys)
        collectTree(*found.key, root, found.spelling.join(QLatin1Char('\\')), keys);
    return result;
}

int RegistryStore::setWriteDenied(RegistryRoot root, const QString &subKey, bool denied, RegistryView view)
{
    QStringList parts;
    if (!splitRegistrySubKey(subKey, &parts))
        return RegistryError::InvalidParameter;
    // changeKey does not fit here: it refuses marked and missing keys, while a mark must be
    // clearable and may be set on a new key.
    return mutateHive(*this, m_limits, root, view, [&](Node &hive, bool *changed) {
        Node *node = &hive;
        for (const QString &part : parts) {
            Node *child = findChild(*node, part);
            if (!child) {
                if (!denied)
                    return int(RegistryError::FileNotFound);
                child = addChild(*node, part);
                *changed = true;
            }
            node = child;
        }
        // Only this key's own mark changes; after clearing, a mark on a parent still denies
        // writes. Asking for the state the key already has writes no hive.
        if (node->denyWrite != denied) {
            node->denyWrite = denied;
            *changed = true;
        }
        return int(RegistryError::Success);
    });
}

int RegistryStore::isWriteDenied(RegistryRoot root, const QString &subKey, bool *denied, RegistryView view) const
{
    // False also stands after a failure, so the result must be read before *denied.
    if (denied)
        *denied = false;
    FoundKey found;
    const int result = findKey(hiveFilePath(root, view), subKey, &found);
    if (result == RegistryError::Success && denied)
        *denied = found.deniedOnPath;
    return result;
}
