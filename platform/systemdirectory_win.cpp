#include "platform/systemdirectory.h"

#include <QDir>

#include <windows.h>

#include <vector>

QString systemProgramsDirectory(int *errorCode)
{
    // No setting of the environment can move it: the downloader runs the
    // programs found there with administrator rights.
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    UINT length = GetSystemDirectoryW(buffer.data(), UINT(buffer.size()));
    if (length >= buffer.size()) {
        buffer.resize(length + 1);
        length = GetSystemDirectoryW(buffer.data(), UINT(buffer.size()));
    }
    if (length == 0 || length >= buffer.size()) {
        const DWORD error = GetLastError();
        if (errorCode)
            *errorCode = error ? int(error) : int(ERROR_INSUFFICIENT_BUFFER);
        return QString();
    }
    if (errorCode)
        *errorCode = 0;
    return QDir::fromNativeSeparators(QString::fromWCharArray(buffer.data(), int(length)));
}
