#pragma once

#include <QString>
#include <QTemporaryDir>

// Points HOME, the XDG folders, the download folder and the registry store
// into a fresh temporary directory, so no test touches the real user's files.
// Child processes inherit the same environment.
class TemporaryHome
{
public:
    TemporaryHome();
    ~TemporaryHome();

    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString downloadDir() const;
    QString registryDir() const;

private:
    QTemporaryDir m_dir;
};
