// Holds a FileLock for the tests of the cross-process lock: takes the lock on
// the file named by its argument, prints "locked" and keeps the lock until its
// standard input closes or it is killed.

#include "platform/filelock.h"

#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: lockholder LOCKFILE\n", stderr);
        return 2;
    }
    FileLock lock(QFile::decodeName(argv[1]));
    const int result = lock.lock(30000);
    if (result != 0) {
        std::fprintf(stderr, "lock failed: %d\n", result);
        return 1;
    }
    std::puts("locked");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}
