/*
 * Converts paths and error codes for the Windows platform code, and reports facilities it lacks.
 */
#include "platform/win32support_p.h"

#include "platform/windowserror.h"

#include <QDebug>
#include <QDir>

#include <windows.h>

std::wstring win32Path(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

QString win32ErrorText(unsigned long code)
{
    // With ALLOCATE_BUFFER the system allocates the text and stores its address here, so it must
    // be released with LocalFree.
    wchar_t *buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                            | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, DWORD(code), 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    // System messages end in a line break, which trimmed removes. Without a text, code 5 would
    // give "error 5".
    QString text = length > 0 ? QString::fromWCharArray(buffer, int(length)).trimmed()
                              : QStringLiteral("error %1").arg(code);
    if (buffer)
        LocalFree(buffer);
    return text;
}

int reportUnavailable(const char *facility)
{
    qWarning().noquote() << "[Platform]" << QLatin1String(facility) << "is not available on this platform";
    return WindowsError::NotSupported;
}
