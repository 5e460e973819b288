/*
 * Renames with the POSIX rename() call on names in Qt's file-name encoding, and turns errno into
 * readable text.
 */
#include "platform/fileoperations_p.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

bool renameEntryNatively(const QString &from, const QString &to, QString *reason)
{
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    *reason = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}
