/*
 * Answers the access list calls on a system without such lists: queries find nothing, restoring
 * succeeds without doing anything and applying is refused. Only restricting a file does real work,
 * through its permission bits.
 */
#include "platform/accessrules.h"

#include "platform/windowserror.h"

#include <QDebug>
#include <QFile>

int folderHasExactAccess(const QString &, const QString &, bool *matches)
{
    *matches = false; // no access lists here: none is ever locked down
    return WindowsError::Success;
}

int restoreInheritedFolderAccess(const QString &)
{
    return WindowsError::Success;
}

int applyFolderAccess(const QString &path, const QString &sddl)
{
    qWarning().noquote() << "[Platform] Access lists are not available on this platform; not applied:" << sddl
                         << path;
    return WindowsError::NotSupported;
}

QString folderAccessText(const QString &)
{
    return QString();
}

int restrictFileToCurrentUser(const QString &path)
{
    // setPermissions only says yes or no, so a missing file is told apart beforehand; any other
    // failure becomes AccessDenied.
    if (!QFile::exists(path))
        return WindowsError::FileNotFound;
    return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner) ? WindowsError::Success
                                                                                         : WindowsError::AccessDenied;
}
