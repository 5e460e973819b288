#include "platform/executebits.h"

#include <QFile>

// Windows starts a program by its name (".exe") and keeps no execute bits,
// so there is nothing to give; the content check stays the same on both
// systems for the callers that ask.
bool looksExecutable(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return startsLikeProgram(file.read(4));
}

bool applyExecuteBits(const QString &, QString *)
{
    return true;
}

bool applyExecuteBitsFor(const QString &, bool, QString *)
{
    return true;
}
