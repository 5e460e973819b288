/*
 * Keeps a registry tree in memory as nested nodes and stores it as a JSON file. loadHive parses
 * the file and rebuilds the tree through readKeys and readValues; saveHive flattens it again with
 * appendKeys. Lookups go through findChild, findValue and walk, which ignore case but preserve the
 * stored spelling. Siblings must stay sorted by nameLess and unique regardless of case: addChild
 * sees to the order, its callers to the uniqueness. Write denial is a mark on a node; walk reports
 * it along a path and anyDenied within a subtree, and neither enforces it.
 */
#include "platform/registryhive_p.h"

#include "platform/fileoperations.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace RegistryHive {

namespace {

const QLatin1String kHiveFormat("loom-registry-hive");
const int kHiveVersion = 1;

// Case is ignored first, so "apple" sorts before "Banana"; names that differ only in case fall
// back to an exact comparison, which keeps the order definite.
bool nameLess(const QString &a, const QString &b)
{
    const int c = a.compare(b, Qt::CaseInsensitive);
    return c != 0 ? c < 0 : a < b;
}

} // namespace

bool sameName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The result points into node.children, so look it up again after siblings were added or removed.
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

// Inserts at the sorted position: "Beta" lands between "Alpha" and "gamma". It does not look for
// an existing child of that name, so call findChild first, as readKeys does.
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

// Looks downward from the node, itself included, and stops at the first mark. Marks on parents are
// walk's concern.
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

// Walks to the key; *deniedOnPath tells whether it or a parent carries the mark,
// *spelling collects the stored spelling of each component found.
const Node *walk(const Node &root, const QStringList &parts, bool *deniedOnPath, QStringList *spelling)
{
    // An empty parts list yields the root itself, with the root's own mark in *deniedOnPath.
    const Node *node = &root;
    bool denied = node->denyWrite;
    for (const QString &part : parts) {
        node = findChild(*node, part);
        // A missing component ends the walk with null, yet the outputs still describe the part
        // that exists: for A, B, C without C, spelling receives A and B, and denied covers the
        // root, A and B.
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

Node *walk(Node &root, const QStringList &parts, bool *deniedOnPath)
{
    // Casting const away is valid because the caller passed a mutable root.
    return const_cast<Node *>(walk(static_cast<const Node &>(root), parts, deniedOnPath));
}

namespace {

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
        // Widened to 64 bits so that types above 2147483647 are not written as negative numbers.
        v.insert(QStringLiteral("type"), static_cast<qint64>(value.type));
        v.insert(QStringLiteral("data"), QString::fromLatin1(value.data.toHex()));
        values.append(v);
    }
    object.insert(QStringLiteral("values"), values);
    keys->append(object);
    // Only the root has an empty path, and its children get no leading backslash: "", then
    // "Software", then "Software\Loom".
    for (const Node &child : node.children)
        appendKeys(child, path.isEmpty() ? child.name : path + QLatin1Char('\\') + child.name, keys);
}

// Needed before QByteArray::fromHex, which skips invalid characters instead of failing. Empty text
// passes and stands for empty data; characters outside Latin-1 turn into 0 and are refused.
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
        // The type must be a whole number that fits 32 bits: 1.5 becomes 1 in the round trip and
        // is refused. The range tests come first because casting a double outside the integer's
        // range is undefined.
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
        // The comparison ignores case, so "Path" and "PATH" in the same key count as duplicates.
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
        // The parts must join back to exactly the text in the file, so that each key has a single
        // accepted way to write its path.
        if (!entry.isObject() || !pathValue.isString() || !splitRegistrySubKey(pathValue.toString(), &parts)
            || (parts.join(QLatin1Char('\\')) != pathValue.toString())) {
            *error = QStringLiteral("key entry without a valid path");
            return false;
        }
        const QString path = pathValue.toString();
        // Both sides must agree: the first entry needs the empty path and later ones must not have
        // it.
        if (first != path.isEmpty()) {
            *error = first ? QStringLiteral("first key is not the root") : QStringLiteral("root listed twice");
            return false;
        }
        first = false;
        Node *node = root;
        if (!parts.isEmpty()) {
            // For "Software\Loom" this finds "Software"; for "Software" the list is empty and the
            // walk returns the root.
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
        // A missing mark means false, matching appendKeys, which writes it only when set.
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

} // namespace

int viewBits(RegistryView view)
{
    return view == RegistryView::View32 ? 32 : 64;
}

// Returns a RegistryError code. A missing file counts as success with an empty tree, and on an
// error the caller also gets an empty root, never a partial one.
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
    // readAll returns what it got before a read error, so without this check a failing disk would
    // be reported as a corrupt hive.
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
    // readKeys fills the tree as it goes and may stop halfway, hence the reset before returning.
    qWarning().noquote() << "[Registry] Hive file is corrupt:" << QDir::toNativeSeparators(path) << error;
    *root = Node();
    return RegistryError::InvalidData;
}

bool saveHive(const QString &path, RegistryRoot rootKey, RegistryView view, const Node &root)
{
    QJsonObject object;
    object.insert(QStringLiteral("format"), kHiveFormat);
    object.insert(QStringLiteral("version"), kHiveVersion);
    // The root name and view are recorded in the file, but loadHive does not compare them with
    // anything.
    object.insert(QStringLiteral("root"), registryRootName(rootKey));
    object.insert(QStringLiteral("view"), viewBits(view));
    QJsonArray keys;
    appendKeys(root, QString(), &keys);
    object.insert(QStringLiteral("keys"), keys);
    QString error;
    if (writeFileAtomically(path, QJsonDocument(object).toJson(QJsonDocument::Indented), &error))
        return true;
    qWarning().noquote() << "[Registry] Hive file not replaced:" << QDir::toNativeSeparators(path) << error;
    return false;
}

// Flattens the subtree into copies, parents before children, so later changes to the tree do not
// reach the snapshots. Entries are appended; what *keys already holds stays. subKey is the path of
// node itself and may be empty for the root.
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

} // namespace RegistryHive
