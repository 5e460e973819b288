#pragma once

#include "tests/support/nginxserver.h"

#include <QString>

// nginx serving a folder on the build's own content address, the one the
// downloader reads without being told: the update manifest goes to
// manifestDir(), the file pool beside it is served at poolUrl().
class BuildContentServer
{
public:
    bool start(const QString &wwwDir, QString *errorText);
    void stop() { m_nginx.stop(); }

    QString wwwDir() const { return m_www; }
    QString manifestDir() const { return m_manifestDir; }
    QString poolUrl() const { return m_poolUrl; }

private:
    NginxServer m_nginx;
    QString m_www;
    QString m_manifestDir;
    QString m_poolUrl;
};
