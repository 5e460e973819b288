#pragma once

// The in-memory key tree of one hive and its file format. Private to the
// registry store: nothing outside platform/registry*.cpp includes it.

#include "platform/registryvalue.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

namespace RegistryHive {

struct Node
{
    QString name;
    bool denyWrite = false;
    QList<RegistryValue> values;
    std::vector<Node> children; // kept sorted without regard to case
};

bool sameName(const QString &a, const QString &b);

Node *findChild(Node &node, const QString &name);
const Node *findChild(const Node &node, const QString &name);
// Inserts a new child in sorted position; the caller has checked it is missing.
Node *addChild(Node &node, const QString &name);
// Index of the value with this name, -1 when there is none.
int findValue(const QList<RegistryValue> &values, const QString &name);
// Replaces the value's type and data (the stored spelling of its name stays) or appends it.
void putValue(Node &node, const RegistryValue &value);
// True when the node or any key below it carries the deny-write mark.
bool anyDenied(const Node &node);

// Walks to the key; *deniedOnPath tells whether it or a parent carries the mark,
// *spelling collects the stored spelling of each component found.
const Node *walk(const Node &root, const QStringList &parts, bool *deniedOnPath = nullptr,
                 QStringList *spelling = nullptr);
Node *walk(Node &root, const QStringList &parts, bool *deniedOnPath = nullptr);

// 32 or 64; the default view is the 64-bit one.
int viewBits(RegistryView view);

// A missing file is an empty hive; anything else that cannot be read
// (CantRead) or parsed (InvalidData) is an error and leaves *root empty.
[[nodiscard]] int loadHive(const QString &path, Node *root);
// Writes the hive atomically; false when it cannot be written.
[[nodiscard]] bool saveHive(const QString &path, RegistryRoot rootKey, RegistryView view, const Node &root);

// The key and everything below it, parents before children.
void collectTree(const Node &node, RegistryRoot root, const QString &subKey, QList<RegistryKeySnapshot> *keys);

} // namespace RegistryHive
