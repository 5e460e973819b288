// Archive expansion child of the resource archive job: validates every entry
// of CV_RESOURCE_ZIP, then expands it into CV_RESOURCE_STAGE. Exit code 0 on
// success; otherwise 1 with the first violation on standard error (UTF-8).

#include "archivestage.h"

#include <QByteArray>
#include <QString>

#include <cstdio>

int main()
{
    QString errorText;
    if (!stageResourceArchive(qgetenv("CV_RESOURCE_ZIP"), qgetenv("CV_RESOURCE_STAGE"), &errorText)) {
        const QByteArray message = errorText.toUtf8() + '\n';
        std::fwrite(message.constData(), 1, size_t(message.size()), stderr);
        return 1;
    }
    return 0;
}
