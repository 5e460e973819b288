#include "archivestage.h"
#include "archivestage_p.h"

#include "app/failure.h"

#include <QDir>

#include <windows.h>

#include <limits>
#include <memory>
#include <zip.h>

// Expansion with the Windows file calls. Every folder on the way is created
// or entered only when it is a plain folder (no junction or other reparse
// point), and every file is created new (CREATE_NEW never opens an existing
// file or link), so nothing written lands outside the stage.

namespace {

QString systemText(DWORD code)
{
    wchar_t *buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                            | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    QString text = length > 0 ? QString::fromWCharArray(buffer, int(length)).trimmed()
                              : QStringLiteral("error %1").arg(code);
    if (buffer)
        LocalFree(buffer);
    return text;
}

std::wstring wide(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

class FileHandle
{
public:
    explicit FileHandle(HANDLE handle)
        : m_handle(handle)
    {
    }
    ~FileHandle()
    {
        if (valid())
            CloseHandle(m_handle);
    }
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;
    bool valid() const { return m_handle != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return m_handle; }

private:
    HANDLE m_handle;
};

// A plain folder: exists, is a folder, and is no reparse point.
bool isPlainFolder(const QString &path, DWORD *error)
{
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *error = GetLastError();
        return false;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        *error = ERROR_DIRECTORY;
        return false;
    }
    return true;
}

// Creates (or enters) each folder of relative below root; fails at a link.
bool makeFolderChain(const QString &root, const QString &relative, const QString &entryName, QString *errorText)
{
    QString current = root;
    for (const QString &segment : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        current += QLatin1Char('/') + segment;
        if (!CreateDirectoryW(wide(current).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return fail(errorText,
                        QStringLiteral("Cannot create ZIP folder: %1: %2").arg(entryName, systemText(GetLastError())));
        DWORD error = 0;
        if (!isPlainFolder(current, &error))
            return fail(errorText, QStringLiteral("Cannot create ZIP folder: %1: %2").arg(entryName, systemText(error)));
    }
    return true;
}

bool writeAll(HANDLE file, const char *data, qint64 length)
{
    while (length > 0) {
        DWORD written = 0;
        const DWORD chunk = DWORD(qMin<qint64>(length, 1 << 30));
        if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0)
            return false;
        data += written;
        length -= written;
    }
    return true;
}

bool expandFile(zip_t *archive, zip_uint64_t index, const QString &root, const QString &relative,
                const QString &name, char *buffer, QString *errorText)
{
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
        return fail(errorText, QStringLiteral("Cannot read ZIP entry: %1: %2").arg(name, zipErrorText(archive)));
    const qint64 declared = qint64(stat.size);

    const int slash = relative.lastIndexOf(QLatin1Char('/'));
    if (!makeFolderChain(root, slash < 0 ? QString() : relative.left(slash), name, errorText))
        return false;
    FileHandle out(CreateFileW(wide(root + QLatin1Char('/') + relative).c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!out.valid())
        return fail(errorText, QStringLiteral("Cannot create ZIP file: %1: %2").arg(name, systemText(GetLastError())));

    return copyArchiveEntry(archive, index, declared, name, buffer,
                            [&](const char *data, qint64 length, QString *reason) {
                                if (writeAll(out.get(), data, length))
                                    return true;
                                *reason = systemText(GetLastError());
                                return false;
                            },
                            errorText);
}

} // namespace

bool stageResourceArchive(const QByteArray &archivePath, const QByteArray &stagePath, QString *errorText)
{
    if (archivePath.isEmpty())
        return fail(errorText, QStringLiteral("CV_RESOURCE_ZIP is not set."));
    if (stagePath.isEmpty())
        return fail(errorText, QStringLiteral("CV_RESOURCE_STAGE is not set."));

    QString root = QDir::cleanPath(QDir::fromNativeSeparators(QDir(QString::fromUtf8(stagePath)).absolutePath()));
    while (root.size() > 3 && root.endsWith(QLatin1Char('/')))
        root.chop(1);
    if (!QDir().mkpath(root))
        return fail(errorText, QStringLiteral("Cannot create staging folder: %1: %2")
                                   .arg(QDir::toNativeSeparators(root), systemText(GetLastError())));
    DWORD rootError = 0;
    if (!isPlainFolder(root, &rootError))
        return fail(errorText, QStringLiteral("Cannot open staging folder: %1: %2")
                                   .arg(QDir::toNativeSeparators(root), systemText(rootError)));

    // The rules compare with forward slashes and the drive, as the folder is named here.
    QList<ArchiveEntryName> entries;
    quint64 declaredTotal = 0;
    ZipArchive archive = openCheckedArchive(archivePath, root, &entries, &declaredTotal, errorText);
    if (!archive)
        return false;
    ULARGE_INTEGER free{};
    const qint64 available = GetDiskFreeSpaceExW(wide(root).c_str(), &free, nullptr, nullptr)
        ? qint64(qMin<quint64>(free.QuadPart, quint64(std::numeric_limits<qint64>::max())))
        : qint64(-1);
    if (!checkExpandedSize(declaredTotal, kMaxExpandedArchiveBytes, available, errorText))
        return false;

    std::unique_ptr<char[]> buffer(new char[kArchiveCopyBufferSize]);
    for (int i = 0; i < entries.size(); ++i) {
        const QString name = normalizedName(entries.at(i).name);
        const QString relative = relativeName(name);
        if (name.endsWith(QLatin1Char('/'))) {
            if (!makeFolderChain(root, relative, name, errorText))
                return false;
            continue;
        }
        if (!expandFile(archive.get(), zip_uint64_t(i), root, relative, name, buffer.get(), errorText))
            return false;
    }
    return true;
}
