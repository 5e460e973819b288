#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// The product stand-ins of the host-maintenance tests: copies of the built
// loom-test-hosthelper under the product's program names, told what to do
// through behaviour files and recording how they were called, in a control
// folder named by $LOOM_HOSTHELPER_DIR (which child processes inherit).

// Copies the helper to path (parent folders created, executable bits set).
bool installHostHelper(const QString &path);

// Points $LOOM_HOSTHELPER_DIR at folder for this process and its children.
void setHostHelperControl(const QString &folder);

// Writes "<control>/<fileName>.behaviour" from key=value lines.
bool setHostHelperBehaviour(const QString &fileName, const QStringList &lines);

// The recorded calls of the helper named fileName, one per line ("" for a
// start without arguments, "closed" when it honoured a close request).
QStringList hostHelperCalls(const QString &fileName);

// Starts the helper at path without arguments (after the prefix program and
// its arguments, e.g. setpriv) and waits until it has recorded its start, its
// signal handling in place. Null on failure.
std::unique_ptr<QProcess> startHostHelper(const QString &path, const QStringList &prefix = QStringList());

// A fresh temporary world for one host-maintenance test: an installation
// folder, the helpers' control folder, a service database of its own
// ($TANDREL_REGISTRY_DIR) and the build's programs as the system directory
// ($TANDREL_SYSTEM_DIR, where sc is), all set for this process and its children.
class HostSandbox
{
public:
    bool start();
    QString root() const { return m_dir->path(); }
    QString install() const { return root() + QStringLiteral("/install"); }
    QString control() const { return root() + QStringLiteral("/control"); }
    QString registry() const { return root() + QStringLiteral("/registry"); }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};
