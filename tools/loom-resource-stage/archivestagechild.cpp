#include "archivestage.h"

#include <cstdio>

int runResourceStageChild()
{
    QString errorText;
    if (!stageResourceArchive(qgetenv("CV_RESOURCE_ZIP"), qgetenv("CV_RESOURCE_STAGE"), &errorText)) {
        const QByteArray message = errorText.toUtf8() + '\n';
        std::fwrite(message.constData(), 1, size_t(message.size()), stderr);
        return 1;
    }
    return 0;
}
