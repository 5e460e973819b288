#include "app/installdirectory.h"

#include <QDir>
#include <QFileInfo>

namespace {

bool startsWithDrive(const QString &path)
{
    return path.size() >= 2 && path.at(1) == QLatin1Char(':') && path.at(0).unicode() < 128
        && path.at(0).isLetter();
}

} // namespace

QString normalizeInstallDirectory(const QString &text)
{
    QString path = text.trimmed();
    if (path.isEmpty())
        return QString();
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!startsWithDrive(path))
        return QDir::cleanPath(path);
    // Collapsed below the drive's root, so neither ".." nor a missing slash
    // can turn the drive into an ordinary folder name.
    // One leading slash only: Qt on Windows keeps a leading "//" as the start
    // of a network path.
    QString rest = path.mid(2);
    while (rest.startsWith(QLatin1Char('/')))
        rest.remove(0, 1);
    rest = QDir::cleanPath(QLatin1Char('/') + rest);
    // Above the root is the root itself.
    while (rest == QLatin1String("/..") || rest.startsWith(QLatin1String("/../")))
        rest.remove(0, 3);
    if (rest.isEmpty())
        rest = QStringLiteral("/");
    return path.left(2) + rest;
}

bool isDrivePath(const QString &normalized)
{
    return startsWithDrive(normalized) && (normalized.size() == 2 || normalized.at(2) == QLatin1Char('/'));
}

QString absoluteInstallDirectory(const QString &text)
{
    const QString path = normalizeInstallDirectory(text);
    if (path.isEmpty() || isDrivePath(path))
        return path;
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}
