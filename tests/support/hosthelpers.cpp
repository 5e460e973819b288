/*
 * Installs copies of a helper program, tells them how to behave and reads back what they recorded,
 * all through files in the folder named by $LOOM_HOSTHELPER_DIR. Each program name has its own
 * .behaviour file, written here, and .calls file, read here. The variable must be set, directly or
 * by HostSandbox::start(), before either is used.
 */
#include "tests/support/hosthelpers.h"

#include "tests/support/testfiles.h"
#include "tests/support/testtools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

bool installHostHelper(const QString &path)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    // QFile::copy() never overwrites, so an earlier copy has to go first.
    QFile::remove(path);
    if (!QFile::copy(toolPath(QStringLiteral("loom-test-hosthelper")), path))
        return false;
    return QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                           | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
}

void setHostHelperControl(const QString &folder)
{
    qputenv("LOOM_HOSTHELPER_DIR", QFile::encodeName(folder));
}

static QString controlFolder()
{
    return qEnvironmentVariable("LOOM_HOSTHELPER_DIR");
}

bool setHostHelperBehaviour(const QString &fileName, const QStringList &lines)
{
    return writeFile(controlFolder() + QLatin1Char('/') + fileName + QStringLiteral(".behaviour"),
                     lines.join(QLatin1Char('\n')).toUtf8() + '\n');
}

QStringList hostHelperCalls(const QString &fileName)
{
    const QByteArray content = readFile(controlFolder() + QLatin1Char('/') + fileName + QStringLiteral(".calls"));
    QStringList calls = QString::fromUtf8(content).split(QLatin1Char('\n'));
    // Only the piece after the final newline goes, because an empty line is itself a recorded
    // start: "\n" gives one call, an empty file none.
    if (!calls.isEmpty() && calls.last().isEmpty())
        calls.removeLast();
    return calls;
}

std::unique_ptr<QProcess> startHostHelper(const QString &path, const QStringList &prefix)
{
    const QString name = QFileInfo(path).fileName();
    const auto starts = [&] { return hostHelperCalls(name).count(QString()); };
    // The record may hold earlier starts, so the wait is for growth: with two on record it ends at
    // three.
    const int startsBefore = starts();
    auto process = std::make_unique<QProcess>();
    if (prefix.isEmpty()) {
        process->setProgram(path);
    } else {
        process->setProgram(prefix.first());
        process->setArguments(prefix.mid(1) + QStringList{path});
    }
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->start();
    if (!process->waitForStarted(5000))
        return nullptr;
    // The helper records its start after setting up its signal handling.
    if (!waitFor([&] { return starts() > startsBefore; }, 5000))
        return nullptr;
    return process;
}

bool HostSandbox::start()
{
    // The paths below derive from m_dir, so it is replaced first; this also deletes the folder of
    // an earlier start().
    m_dir.reset(new QTemporaryDir);
    if (!m_dir->isValid() || !QDir().mkpath(install()) || !QDir().mkpath(control()))
        return false;
    setHostHelperControl(control());
    qputenv("TANDREL_REGISTRY_DIR", QFile::encodeName(registry()));
    qputenv("TANDREL_SYSTEM_DIR", QFile::encodeName(QStringLiteral(LOOM_BIN_DIR)));
    return true;
}
