/*
 * Gives wizard tests a throwaway registry and placeholder product installations to look for.
 * start() has to succeed before anything else is called, because the other methods use the folder
 * and the store it creates. installProduct() writes an executable and passes its quoted path to
 * registerOpenCommand(), which enters the command in the store.
 */
#pragma once

#include "app/productprofile.h"
#include "platform/registrystore.h"
#include "platform/registryvalue.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QScopedPointer>
#include <QString>
#include <QTemporaryDir>

// A registry store and a scratch folder of their own for one test function;
// the pages find the store through TANDREL_REGISTRY_DIR.
class WizardFixture
{
public:
    bool start()
    {
        m_dir.reset(new QTemporaryDir);
        if (!m_dir->isValid())
            return false;
        const QString registry = m_dir->path() + QStringLiteral("/registry");
        qputenv("TANDREL_REGISTRY_DIR", QFile::encodeName(registry));
        m_store.reset(new RegistryStore(registry));
        return true;
    }
    QString path(const QString &relative) const { return m_dir->path() + QLatin1Char('/') + relative; }
    RegistryStore *store() const { return m_store.data(); }

    // Registers the product's open command in one view, the way registration writes it.
    bool registerOpenCommand(const QString &command, RegistryView view = RegistryView::Default,
                             quint32 type = RegistryType::Sz)
    {
        const QString key = ProductProfile::productAppName() + QStringLiteral("\\shell\\open\\command");
        if (m_store->createKey(RegistryRoot::ClassesRoot, key, nullptr, view) != RegistryError::Success)
            return false;
        return m_store->setValue(RegistryRoot::ClassesRoot, key, QString(), type, registryStringData(command), view)
               == RegistryError::Success;
    }
    // An installed product executable at folder/<executable name>, registered.
    QString installProduct(const QString &folder, RegistryView view = RegistryView::Default)
    {
        // A folder that cannot be made shows up just below, as a file that cannot be opened, so
        // the caller gets an empty string.
        QDir().mkpath(folder);
        const QString exe = folder + QLatin1Char('/') + ProductProfile::productExecutableName();
        QFile file(exe);
        if (!file.open(QIODevice::WriteOnly) || file.write("#!/bin/sh\n") < 0)
            return QString();
        file.close();
        // Both placeholders are filled in one pass, so the literal %1 stays in the command for the
        // document to open: /tmp/x/app.exe gives "/tmp/x/app.exe" "%1".
        if (!registerOpenCommand(QStringLiteral("\"%1\" \"%2\"").arg(QDir::toNativeSeparators(exe),
                                                                   QStringLiteral("%1")),
                                 view))
            return QString();
        return exe;
    }

private:
    // Declared before the store so that it is destroyed after it: the folder is deleted once the
    // store object is gone.
    QScopedPointer<QTemporaryDir> m_dir;
    QScopedPointer<RegistryStore> m_store;
};
