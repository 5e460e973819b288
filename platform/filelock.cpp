/*
 * Construction only stores the path, without locking; destruction releases whatever is held.
 */
#include "platform/filelock.h"

FileLock::FileLock(const QString &path)
    : m_path(path)
{
}

FileLock::~FileLock()
{
    unlock();
}
