/*
 * Fills a missing or empty HOME from the user database entry of the real user ID.
 */
#include "platform/userhome.h"

#include <QByteArray>
#include <QtGlobal>

#include <pwd.h>
#include <unistd.h>

#include <vector>

bool ensureHomeEnvironment()
{
    if (!qEnvironmentVariableIsEmpty("HOME"))
        return false;
    // sysconf gives -1 when the system names no size.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0)
        size = 16384;
    std::vector<char> buffer(static_cast<size_t>(size));
    struct passwd entry;
    struct passwd *found = nullptr;
    // A user without an entry still returns 0, but leaves found null.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir
        || found->pw_dir[0] != '/')
        return false;
    return qputenv("HOME", QByteArray(found->pw_dir));
}
