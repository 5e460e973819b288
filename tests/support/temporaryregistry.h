#pragma once

#include "platform/registrystore.h"
#include "tests/support/testfiles.h"

#include <QScopedPointer>
#include <QString>
#include <QTemporaryDir>

// The Win32 registry keeps its keys in no file of ours: tests of the hive
// files and their locks (the file-backed store on Linux) have nothing to look
// at there. Use where QtTest is included.
#ifdef Q_OS_WIN
#define LOOM_SKIP_WITHOUT_HIVE_FILES() QSKIP("the Win32 registry keeps its keys in no hive file of ours")
#else
#define LOOM_SKIP_WITHOUT_HIVE_FILES() \
    do {                               \
    } while (false)
#endif

// Everything one root holds, to show that a refused write changed nothing:
// the hive file as it lies on disk, or, in the Win32 registry, every key with
// its values and deny-write marks.
inline QByteArray registryImage(const RegistryStore &store, RegistryRoot root)
{
#ifdef Q_OS_WIN
    QList<RegistryKeySnapshot> keys;
    const int result = store.readKeyTree(root, QString(), &keys);
    if (result != RegistryError::Success)
        return "unreadable: " + QByteArray::number(result);
    QByteArray image;
    for (const RegistryKeySnapshot &key : qAsConst(keys)) {
        image += "[" + key.subKey.toUtf8() + (key.writeDenied ? "] denied\n" : "]\n");
        for (const RegistryValue &value : key.values)
            image += value.name.toUtf8() + "=" + QByteArray::number(value.type) + ":" + value.data.toHex() + "\n";
    }
    return image;
#else
    return readFile(store.hiveFilePath(root));
#endif
}

// A registry store of its own in a fresh temporary folder, for tests that must
// not share hives: start() it in init() and stop() it in cleanup(), so each
// test function begins with an empty registry.
class TemporaryRegistry
{
public:
    bool start()
    {
        stop();
        m_dir.reset(new QTemporaryDir);
        if (!m_dir->isValid())
            return false;
        m_store.reset(new RegistryStore(m_dir->path() + QStringLiteral("/registry")));
        return true;
    }
    void stop()
    {
        m_store.reset();
        m_dir.reset();
    }

    RegistryStore *store() const { return m_store.data(); }
    // The temporary folder; the hives live in its "registry" subfolder.
    QString folder() const { return m_dir->path(); }

private:
    QScopedPointer<QTemporaryDir> m_dir;
    QScopedPointer<RegistryStore> m_store;
};
