#pragma once

#include "platform/registrystore.h"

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
