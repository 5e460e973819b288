/*
 * Redirects the process environment into a temporary directory, recording each variable before
 * overwriting it and replaying the record on destruction. Folders are created along the way, and
 * any failure leaves the object invalid.
 */
#include "tests/support/temporaryhome.h"

#include <QDir>
#include <QFile>

void TemporaryHome::setPath(const char *name, const QString &path)
{
    // The old value has to be read before qputenv below replaces it.
    m_previous.append(qMakePair(QByteArray(name), qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray()));
    if (!QDir().mkpath(path))
        m_valid = false;
    qputenv(name, QFile::encodeName(path));
}

TemporaryHome::TemporaryHome()
{
    // Nothing has been recorded yet, so the environment stays untouched and the destructor has
    // nothing to restore.
    if (!m_dir.isValid())
        return;
    m_valid = true;
    const QString root = m_dir.path();
    setPath("HOME", root);
    setPath("XDG_CONFIG_HOME", root + QStringLiteral("/.config"));
    setPath("XDG_DATA_HOME", root + QStringLiteral("/.local/share"));
    setPath("XDG_CACHE_HOME", root + QStringLiteral("/.cache"));
    setPath("XDG_STATE_HOME", root + QStringLiteral("/.local/state"));
    setPath("XDG_RUNTIME_DIR", root + QStringLiteral("/runtime"));
    // The XDG rules want a runtime directory that its owner alone can access, mode 0700.
    QFile::setPermissions(root + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    setPath("TANDREL_REGISTRY_DIR", registryDir());

    // The download location comes from the user-dirs file; the folder itself is
    // left for the program to create.
    QFile userDirs(root + QStringLiteral("/.config/user-dirs.dirs"));
    // Opening works because setPath has already created .config.
    if (!userDirs.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || userDirs.write("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                          "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n")
               < 0) {
        m_valid = false;
    }
}

TemporaryHome::~TemporaryHome()
{
    // Going backwards means the oldest value wins if a name was recorded twice.
    for (auto it = m_previous.crbegin(); it != m_previous.crend(); ++it) {
        if (it->second.isNull())
            qunsetenv(it->first.constData());
        else
            qputenv(it->first.constData(), it->second);
    }
}

QString TemporaryHome::downloadDir() const { return m_dir.path() + QStringLiteral("/Downloads"); }
QString TemporaryHome::registryDir() const { return m_dir.path() + QStringLiteral("/registry"); }
