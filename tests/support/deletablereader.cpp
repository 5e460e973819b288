/*
 * Holds one file open for reading, as a Win32 HANDLE or a heap-allocated QFile behind the same
 * pointer, where open() first drops the earlier handle, readAll() rewinds to the start, and the
 * destructor closes what is left.
 */
#include "tests/support/deletablereader.h"

#include <QDir>
#include <QFile>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

DeletableReader::~DeletableReader()
{
    close();
}

#ifdef Q_OS_WIN

bool DeletableReader::open(const QString &path)
{
    close();
    m_path = path;
    // FILE_SHARE_DELETE is what lets others delete the file while this handle is open; without it
    // their deletion fails with a sharing violation.
    HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null, so that value must stay out
    // of m_handle, where null means closed.
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    m_handle = handle;
    return true;
}

void DeletableReader::close()
{
    if (m_handle)
        CloseHandle(m_handle);
    m_handle = nullptr;
}

QByteArray DeletableReader::readAll()
{
    QByteArray content;
    if (!m_handle || SetFilePointer(m_handle, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
        return content;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(m_handle, buffer, sizeof(buffer), &read, nullptr) && read > 0)
        content.append(buffer, int(read));
    return content;
}

#else

bool DeletableReader::open(const QString &path)
{
    close();
    m_path = path;
    auto *file = new QFile(path);
    if (!file->open(QIODevice::ReadOnly)) {
        delete file;
        return false;
    }
    m_handle = file;
    return true;
}

void DeletableReader::close()
{
    // Deleting null does nothing, so close() may be called again.
    delete static_cast<QFile *>(m_handle);
    m_handle = nullptr;
}

QByteArray DeletableReader::readAll()
{
    auto *file = static_cast<QFile *>(m_handle);
    if (!file || !file->seek(0))
        return QByteArray();
    return file->readAll();
}

#endif
