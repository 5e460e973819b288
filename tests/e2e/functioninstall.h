#pragma once

#include "tests/support/temporaryhome.h"

#include <QScopedPointer>
#include <QString>
#include <QTemporaryDir>

// A home, an installation and a product marker of its own for each test
// function: base() is the programs folder the downloader is given, install()
// the product's folder in it, marker() the file the product writes when it runs.
class FunctionInstall
{
public:
    bool start(const QString &app)
    {
        if (!m_home.start())
            return false;
        m_dir.reset(new QTemporaryDir);
        if (!m_dir->isValid())
            return false;
        m_base = m_dir->filePath(QStringLiteral("programs"));
        m_install = m_base + QLatin1Char('/') + app;
        m_marker = m_dir->filePath(QStringLiteral("product-ran.txt"));
        return true;
    }
    void stop()
    {
        m_dir.reset();
        m_home.stop();
    }

    QString base() const { return m_base; }
    QString install() const { return m_install; }
    QString marker() const { return m_marker; }
    // A path in the function's own temporary folder.
    QString filePath(const QString &name) const { return m_dir->filePath(name); }

private:
    TestFunctionHome m_home;
    QScopedPointer<QTemporaryDir> m_dir;
    QString m_base;
    QString m_install;
    QString m_marker;
};
