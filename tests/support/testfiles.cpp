#include "tests/support/testfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

QByteArray readFile(const QString &path, const QByteArray &ifUnreadable)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : ifUnreadable;
}

QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(sha256(bytes).toHex());
}

bool setImmutable(const QString &path, bool on)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("chattr"));
    if (program.isEmpty())
        return false;
    QProcess process;
    process.start(program, {on ? QStringLiteral("+i") : QStringLiteral("-i"), path});
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool immutableFilesSupported()
{
    QTemporaryDir dir;
    const QString probe = dir.path() + QStringLiteral("/probe");
    if (!dir.isValid() || !writeFile(probe, "x") || !setImmutable(probe, true))
        return false;
    setImmutable(probe, false);
    return true;
}

ImmutableGuard::~ImmutableGuard()
{
    for (const QString &path : qAsConst(m_paths))
        setImmutable(path, false);
}

bool ImmutableGuard::lock(const QString &path)
{
    if (!setImmutable(path, true))
        return false;
    m_paths.prepend(path);
    return true;
}
