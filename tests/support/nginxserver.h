#pragma once

#include "tests/support/boundprocess.h"

#include <QString>
#include <QTemporaryDir>

// A real web server for end-to-end tests and benchmarks: Debian's nginx,
// started on a free loopback port with a configuration of its own, serving
// one folder as static files. Runs in the foreground as a single process, so
// it reads what the current user can read and stops with this object, or
// with the process that started it when that one is killed.
class NginxServer
{
public:
    NginxServer() = default;
    ~NginxServer();

    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;

    static QString executable(); // empty when nginx is not installed

    // port 0: a free port; otherwise exactly that one (e.g. the address a build points at).
    bool start(const QString &rootDir, QString *errorText, quint16 port = 0);
    void stop();

    quint16 port() const { return m_port; }
    qint64 processId() const { return m_process.processId(); }
    QString baseUrl() const; // http://127.0.0.1:<port>

private:
    QTemporaryDir m_prefix;
    BoundProcess m_process;
    quint16 m_port = 0;
};
