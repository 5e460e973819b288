#pragma once

#include <QString>
#include <QtGlobal>

// Which file a path names and in which state: device, inode, size and the
// modification time in nanoseconds, as lstat reports them (on Windows: volume
// serial, file index, size and last-write time). Two equal valid
// identities mean the same file, not rewritten in between by ordinary means.
struct FileIdentity
{
    bool valid = false;
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modifiedNs = 0;

    bool operator==(const FileIdentity &other) const
    {
        return valid && other.valid && device == other.device && inode == other.inode && size == other.size
            && modifiedNs == other.modifiedNs;
    }
    bool operator!=(const FileIdentity &other) const { return !(*this == other); }
};

// The identity of the file at path (never through a link); invalid when it cannot be read.
FileIdentity fileIdentity(const QString &path);
