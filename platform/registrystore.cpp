#include "platform/registrystore.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtEndian>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

const QLatin1String kHiveFormat("loom-registry-hive");
const int kHiveVersion = 1;
const int kMaxKeyNameLength = 255;
const int kMaxKeyDepth = 512; // as on Windows

struct Node
{
    QString name;
    bool denyWrite = false;
    QList<RegistryValue> values;
    std::vector<Node> children; // kept sorted without regard to case
};

bool sameName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool nameLess(const QString &a, const QString &b)
{
    const int c = a.compare(b, Qt::CaseInsensitive);
    return c != 0 ? c < 0 : a < b;
}

Node *findChild(Node &node, const QString &name)
{
    for (Node &child : node.children) {
        if (sameName(child.name, name))
            return &child;
    }
    return nullptr;
}

const Node *findChild(const Node &node, const QString &name)
{
    for (const Node &child : node.children) {
        if (sameName(child.name, name))
            return &child;
    }
    return nullptr;
}

Node *addChild(Node &node, const QString &name)
{
    Node child;
    child.name = name;
    auto it = std::lower_bound(node.children.begin(), node.children.end(), name,
                               [](const Node &n, const QString &key) { return nameLess(n.name, key); });
    it = node.children.insert(it, std::move(child));
    return &*it;
}

int findValue(const QList<RegistryValue> &values, const QString &name)
{
    for (int i = 0; i < values.size(); ++i) {
        if (sameName(values.at(i).name, name))
            return i;
    }
    return -1;
}

void putValue(Node &node, const RegistryValue &value)
{
    const int index = findValue(node.values, value.name);
    if (index >= 0) {
        // The stored spelling of the name stays, as on Windows.
        node.values[index].type = value.type;
        node.values[index].data = value.data;
    } else {
        node.values.append(value);
    }
}

bool anyDenied(const Node &node)
{
    if (node.denyWrite)
        return true;
    for (const Node &child : node.children) {
        if (anyDenied(child))
            return true;
    }
    return false;
}

bool splitSubKey(const QString &subKey, QStringList *parts)
{
    QString trimmed = subKey;
    while (trimmed.startsWith(QLatin1Char('\\')))
        trimmed.remove(0, 1);
    while (trimmed.endsWith(QLatin1Char('\\')))
        trimmed.chop(1);
    parts->clear();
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

// Walks to the key; *deniedOnPath tells whether it or a parent carries the mark,
// *spelling collects the stored spelling of each component found.
const Node *walk(const Node &root, const QStringList &parts, bool *deniedOnPath = nullptr,
                 QStringList *spelling = nullptr)
{
    const Node *node = &root;
    bool denied = node->denyWrite;
    for (const QString &part : parts) {
        node = findChild(*node, part);
        if (!node)
            break;
        denied = denied || node->denyWrite;
        if (spelling)
            spelling->append(node->name);
    }
    if (deniedOnPath)
        *deniedOnPath = denied;
    return node;
}

Node *walk(Node &root, const QStringList &parts, bool *deniedOnPath = nullptr)
{
    return const_cast<Node *>(walk(static_cast<const Node &>(root), parts, deniedOnPath));
}

// ---- hive file format -------------------------------------------------------

// The hive is stored as a flat list of keys, parents before children, so the
// document's nesting stays shallow however deep the key tree is.
void appendKeys(const Node &node, const QString &path, QJsonArray *keys)
{
    QJsonObject object;
    object.insert(QStringLiteral("path"), path);
    if (node.denyWrite)
        object.insert(QStringLiteral("denyWrite"), true);
    QJsonArray values;
    for (const RegistryValue &value : node.values) {
        QJsonObject v;
        v.insert(QStringLiteral("name"), value.name);
        v.insert(QStringLiteral("type"), static_cast<qint64>(value.type));
        v.insert(QStringLiteral("data"), QString::fromLatin1(value.data.toHex()));
        values.append(v);
    }
    object.insert(QStringLiteral("values"), values);
    keys->append(object);
    for (const Node &child : node.children)
        appendKeys(child, path.isEmpty() ? child.name : path + QLatin1Char('\\') + child.name, keys);
}

bool isHexText(const QString &text)
{
    if (text.size() % 2 != 0)
        return false;
    for (const QChar c : text) {
        const char l = c.toLatin1();
        if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f') || (l >= 'A' && l <= 'F')))
            return false;
    }
    return true;
}

bool readValues(const QJsonValue &json, const QString &path, Node *node, QString *error)
{
    if (!json.isArray()) {
        *error = QStringLiteral("values of \"%1\" are not an array").arg(path);
        return false;
    }
    for (const QJsonValue &entry : json.toArray()) {
        const QJsonObject v = entry.toObject();
        const QJsonValue vName = v.value(QStringLiteral("name"));
        const QJsonValue vType = v.value(QStringLiteral("type"));
        const QJsonValue vData = v.value(QStringLiteral("data"));
        const double type = vType.toDouble(-1);
        if (!entry.isObject() || !vName.isString() || !vType.isDouble() || type < 0 || type > 4294967295.0
            || type != static_cast<double>(static_cast<qint64>(type)) || !vData.isString()
            || !isHexText(vData.toString())) {
            *error = QStringLiteral("invalid value entry in \"%1\"").arg(path);
            return false;
        }
        RegistryValue value;
        value.name = vName.toString();
        value.type = static_cast<quint32>(static_cast<qint64>(type));
        value.data = QByteArray::fromHex(vData.toString().toLatin1());
        if (findValue(node->values, value.name) >= 0) {
            *error = QStringLiteral("duplicate value \"%1\" in \"%2\"").arg(value.name, path);
            return false;
        }
        node->values.append(value);
    }
    return true;
}

// Every key must be listed once, after its parent; the first entry is the root.
bool readKeys(const QJsonValue &json, Node *root, QString *error)
{
    if (!json.isArray() || json.toArray().isEmpty()) {
        *error = QStringLiteral("key list is missing");
        return false;
    }
    bool first = true;
    for (const QJsonValue &entry : json.toArray()) {
        const QJsonObject object = entry.toObject();
        const QJsonValue pathValue = object.value(QStringLiteral("path"));
        QStringList parts;
        if (!entry.isObject() || !pathValue.isString() || !splitSubKey(pathValue.toString(), &parts)
            || (parts.join(QLatin1Char('\\')) != pathValue.toString())) {
            *error = QStringLiteral("key entry without a valid path");
            return false;
        }
        const QString path = pathValue.toString();
        if (first != path.isEmpty()) {
            *error = first ? QStringLiteral("first key is not the root") : QStringLiteral("root listed twice");
            return false;
        }
        first = false;
        Node *node = root;
        if (!parts.isEmpty()) {
            Node *parent = walk(*root, parts.mid(0, parts.size() - 1));
            if (!parent) {
                *error = QStringLiteral("key \"%1\" listed before its parent").arg(path);
                return false;
            }
            if (findChild(*parent, parts.last())) {
                *error = QStringLiteral("key \"%1\" listed twice").arg(path);
                return false;
            }
            node = addChild(*parent, parts.last());
        }
        const QJsonValue deny = object.value(QStringLiteral("denyWrite"));
        if (!deny.isUndefined() && !deny.isBool()) {
            *error = QStringLiteral("denyWrite of \"%1\" is not a boolean").arg(path);
            return false;
        }
        node->denyWrite = deny.toBool(false);
        if (!readValues(object.value(QStringLiteral("values")), path, node, error))
            return false;
    }
    return true;
}

int viewBits(RegistryView view)
{
    return view == RegistryView::View32 ? 32 : 64;
}

RegistryView effectiveView(RegistryView view)
{
    return view == RegistryView::View32 ? RegistryView::View32 : RegistryView::View64;
}

// A missing file is an empty hive; anything else that cannot be read or parsed is an error.
int loadHive(const QString &path, Node *root)
{
    *root = Node();
    QFileInfo info(path);
    if (!info.exists())
        return RegistryError::Success;
    QFile file(path);
    if (info.isDir() || !file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "[Registry] Hive file cannot be read:" << QDir::toNativeSeparators(path)
                             << file.errorString();
        return RegistryError::CantRead;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        qWarning().noquote() << "[Registry] Hive file cannot be read:" << QDir::toNativeSeparators(path)
                             << file.errorString();
        return RegistryError::CantRead;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    QString error;
    if (parseError.error != QJsonParseError::NoError) {
        error = parseError.errorString();
    } else if (!document.isObject()) {
        error = QStringLiteral("top level is not an object");
    } else {
        const QJsonObject object = document.object();
        if (object.value(QStringLiteral("format")).toString() != kHiveFormat
            || object.value(QStringLiteral("version")).toInt(-1) != kHiveVersion) {
            error = QStringLiteral("unknown format or version");
        } else if (readKeys(object.value(QStringLiteral("keys")), root, &error)) {
            return RegistryError::Success;
        }
    }
    qWarning().noquote() << "[Registry] Hive file is corrupt:" << QDir::toNativeSeparators(path) << error;
    *root = Node();
    return RegistryError::InvalidData;
}

bool saveHive(const QString &path, RegistryRoot rootKey, RegistryView view, const Node &root)
{
    QJsonObject object;
    object.insert(QStringLiteral("format"), kHiveFormat);
    object.insert(QStringLiteral("version"), kHiveVersion);
    object.insert(QStringLiteral("root"), registryRootName(rootKey));
    object.insert(QStringLiteral("view"), viewBits(view));
    QJsonArray keys;
    appendKeys(root, QString(), &keys);
    object.insert(QStringLiteral("keys"), keys);
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented);
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

// Threads of one process queue here before they compete for the file lock.
QMutex &storeMutex()
{
    static QMutex mutex;
    return mutex;
}

void collectTree(const Node &node, RegistryRoot root, const QString &subKey, QList<RegistryKeySnapshot> *keys)
{
    RegistryKeySnapshot snapshot;
    snapshot.root = root;
    snapshot.subKey = subKey;
    snapshot.values = node.values;
    snapshot.writeDenied = node.denyWrite;
    keys->append(snapshot);
    for (const Node &child : node.children)
        collectTree(child, root, subKey.isEmpty() ? child.name : subKey + QLatin1Char('\\') + child.name, keys);
}

} // namespace

// ---- free helpers -----------------------------------------------------------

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

bool parseRegistryKeyPath(const QString &text, RegistryRoot *root, QString *subKey)
{
    const int slash = text.indexOf(QLatin1Char('\\'));
    const QString rootName = slash < 0 ? text : text.left(slash);
    RegistryRoot parsedRoot;
    if (!registryRootFromName(rootName, &parsedRoot))
        return false;
    QStringList parts;
    if (!splitSubKey(slash < 0 ? QString() : text.mid(slash + 1), &parts))
        return false;
    if (root)
        *root = parsedRoot;
    if (subKey)
        *subKey = parts.join(QLatin1Char('\\'));
    return true;
}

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
    const int units = data.size() / 2;
    text.reserve(units);
    for (int i = 0; i < units; ++i) {
        const ushort u = static_cast<uchar>(data.at(2 * i)) | (static_cast<uchar>(data.at(2 * i + 1)) << 8);
        text.append(QChar(u));
    }
    return text;
}
} // namespace

QString registryDataToString(const QByteArray &data)
{
    QString text = utf16Units(data);
    while (text.endsWith(QChar(0)))
        text.chop(1);
    return text;
}

QStringList registryDataToMultiString(const QByteArray &data)
{
    QStringList result;
    const QString text = utf16Units(data);
    int start = 0;
    while (start < text.size()) {
        const int end = text.indexOf(QChar(0), start);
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

// ---- RegistryStore ----------------------------------------------------------

namespace {

using Mutation = std::function<int(Node &root, bool *changed)>;
using KeyChange = std::function<int(Node &key, bool *changed)>;

// Read-modify-write of one hive under the store lock; nothing is written
// unless the mutation succeeds and reports a change.
int mutateHive(const RegistryStore &store, const RegistryStoreLimits &limits, RegistryRoot rootKey,
               RegistryView view, const Mutation &mutation)
{
    const QString path = store.hiveFilePath(rootKey, view);
    if (!QDir().mkpath(store.directory()))
        return RegistryError::CantWrite;
    QMutexLocker processLock(&storeMutex());
    QLockFile lock(path + QStringLiteral(".lock"));
    lock.setStaleLockTime(limits.staleLockAgeMs);
    if (!lock.tryLock(limits.lockTimeoutMs)) {
        qWarning().noquote() << "[Registry] Store lock not acquired:" << QDir::toNativeSeparators(path)
                             << "error=" << lock.error();
        return lock.error() == QLockFile::LockFailedError ? RegistryError::LockViolation : RegistryError::CantWrite;
    }
    Node root;
    const int loaded = loadHive(path, &root);
    if (loaded != RegistryError::Success)
        return loaded;
    bool changed = false;
    const int result = mutation(root, &changed);
    if (result != RegistryError::Success || !changed)
        return result;
    if (!saveHive(path, rootKey, effectiveView(view), root)) {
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
    if (!splitSubKey(subKey, &parts))
        return RegistryError::InvalidParameter;
    return mutateHive(store, limits, root, view, [&](Node &hive, bool *changed) {
        bool denied = false;
        Node *node = walk(hive, parts, &denied);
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
    Node hive;
    const Node *key = nullptr;
    bool deniedOnPath = false;
    QStringList spelling; // stored spelling of each component
};

// Loads the hive and walks to the key, without the store lock (saves are atomic).
int findKey(const QString &hivePath, const QString &subKey, FoundKey *found)
{
    QStringList parts;
    if (!splitSubKey(subKey, &parts))
        return RegistryError::InvalidParameter;
    const int loaded = loadHive(hivePath, &found->hive);
    if (loaded != RegistryError::Success)
        return loaded;
    found->key = walk(found->hive, parts, &found->deniedOnPath, &found->spelling);
    return found->key ? RegistryError::Success : RegistryError::FileNotFound;
}

// A value read for a typed getter: the result, or UnsupportedType when its
// type is not one of the accepted ones.
int queryTyped(const RegistryStore &store, RegistryRoot root, const QString &subKey, const QString &name,
               std::initializer_list<quint32> accepted, QByteArray *data, RegistryView view)
{
    quint32 type = 0;
    const int result = store.queryValue(root, subKey, name, &type, data, view);
    if (result != RegistryError::Success)
        return result;
    return std::find(accepted.begin(), accepted.end(), type) != accepted.end() ? int(RegistryError::Success)
                                                                               : int(RegistryError::UnsupportedType);
}

} // namespace

RegistryStore::RegistryStore()
    : m_directory(defaultDirectory())
{
}

RegistryStore::RegistryStore(const QString &directory, const RegistryStoreLimits &limits)
    : m_directory(directory.isEmpty() ? defaultDirectory() : directory)
    , m_limits(limits)
{
}

QString RegistryStore::defaultDirectory()
{
    const QString fromEnvironment = qEnvironmentVariable("TANDREL_REGISTRY_DIR");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Norwick/registry");
}

QString RegistryStore::hiveFilePath(RegistryRoot root, RegistryView view) const
{
    return m_directory + QLatin1Char('/') + registryRootShortName(root) + QLatin1Char('-')
        + QString::number(viewBits(view)) + QStringLiteral(".json");
}

int RegistryStore::createKey(RegistryRoot root, const QString &subKey, bool *created, RegistryView view)
{
    if (created)
        *created = false;
    QStringList parts;
    if (!splitSubKey(subKey, &parts))
        return RegistryError::InvalidParameter;
    bool wasCreated = false;
    const int result = mutateHive(*this, m_limits, root, view, [&](Node &hive, bool *changed) {
        Node *node = &hive;
        bool denied = node->denyWrite;
        for (const QString &part : parts) {
            Node *child = findChild(*node, part);
            if (!child) {
                if (denied)
                    return int(RegistryError::AccessDenied);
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
    if (type)
        *type = found.key->values.at(index).type;
    if (data)
        *data = found.key->values.at(index).data;
    return RegistryError::Success;
}

int RegistryStore::setValue(RegistryRoot root, const QString &subKey, const QString &name, quint32 type,
                            const QByteArray &data, RegistryView view)
{
    RegistryValue value;
    value.name = name;
    value.type = type;
    value.data = data;
    return setValues(root, subKey, {value}, view);
}

int RegistryStore::setValues(RegistryRoot root, const QString &subKey, const QList<RegistryValue> &values,
                             RegistryView view)
{
    return changeKey(*this, m_limits, root, subKey, view, [&](Node &key, bool *changed) {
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
        key.values.clear();
        return int(RegistryError::Success);
    });
}

int RegistryStore::deleteKey(RegistryRoot root, const QString &subKey, RegistryView view, bool withSubKeys)
{
    QStringList parts;
    if (!splitSubKey(subKey, &parts))
        return RegistryError::InvalidParameter;
    if (parts.isEmpty())
        return RegistryError::AccessDenied; // a root stays
    return mutateHive(*this, m_limits, root, view, [&](Node &hive, bool *changed) {
        bool denied = false;
        Node *parent = walk(hive, parts.mid(0, parts.size() - 1), &denied);
        Node *node = parent ? findChild(*parent, parts.last()) : nullptr;
        if (!node)
            return int(RegistryError::FileNotFound);
        if (denied || anyDenied(*node))
            return int(RegistryError::AccessDenied);
        if (!withSubKeys && !node->children.empty())
            return int(RegistryError::AccessDenied);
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
    if (result == RegistryError::Success && keys)
        collectTree(*found.key, root, found.spelling.join(QLatin1Char('\\')), keys);
    return result;
}

int RegistryStore::setString(RegistryRoot root, const QString &subKey, const QString &name, const QString &value,
                             RegistryView view)
{
    return setValue(root, subKey, name, RegistryType::Sz, registryStringData(value), view);
}

int RegistryStore::setDword(RegistryRoot root, const QString &subKey, const QString &name, quint32 value,
                            RegistryView view)
{
    return setValue(root, subKey, name, RegistryType::Dword, registryDwordData(value), view);
}

int RegistryStore::setQword(RegistryRoot root, const QString &subKey, const QString &name, quint64 value,
                            RegistryView view)
{
    return setValue(root, subKey, name, RegistryType::Qword, registryQwordData(value), view);
}

int RegistryStore::getString(RegistryRoot root, const QString &subKey, const QString &name, QString *value,
                             RegistryView view) const
{
    QByteArray data;
    const int result = queryTyped(*this, root, subKey, name, {RegistryType::Sz, RegistryType::ExpandSz}, &data, view);
    if (result == RegistryError::Success && value)
        *value = registryDataToString(data);
    return result;
}

int RegistryStore::getDword(RegistryRoot root, const QString &subKey, const QString &name, quint32 *value,
                            RegistryView view) const
{
    QByteArray data;
    const int result = queryTyped(*this, root, subKey, name, {RegistryType::Dword}, &data, view);
    if (result != RegistryError::Success)
        return result;
    return registryDataToDword(data, value) ? RegistryError::Success : RegistryError::InvalidData;
}

int RegistryStore::getQword(RegistryRoot root, const QString &subKey, const QString &name, quint64 *value,
                            RegistryView view) const
{
    QByteArray data;
    const int result = queryTyped(*this, root, subKey, name, {RegistryType::Qword}, &data, view);
    if (result != RegistryError::Success)
        return result;
    return registryDataToQword(data, value) ? RegistryError::Success : RegistryError::InvalidData;
}

int RegistryStore::setWriteDenied(RegistryRoot root, const QString &subKey, bool denied, RegistryView view)
{
    QStringList parts;
    if (!splitSubKey(subKey, &parts))
        return RegistryError::InvalidParameter;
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
        if (node->denyWrite != denied) {
            node->denyWrite = denied;
            *changed = true;
        }
        return int(RegistryError::Success);
    });
}

int RegistryStore::isWriteDenied(RegistryRoot root, const QString &subKey, bool *denied, RegistryView view) const
{
    if (denied)
        *denied = false;
    FoundKey found;
    const int result = findKey(hiveFilePath(root, view), subKey, &found);
    if (result == RegistryError::Success && denied)
        *denied = found.deniedOnPath;
    return result;
}
