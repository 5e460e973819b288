#include "archivestage.h"
#include "archivestage_p.h"

#include "app/failure.h"

#include <QDir>
#include <QRegularExpression>
#include <QSet>

#include <zip.h>

// The entry rules and the reading of the archive's directory, the same on
// every system.

QString zipErrorText(zip_t *archive)
{
    return QString::fromUtf8(zip_strerror(archive));
}

QString normalizedName(const QByteArray &raw)
{
    QString name = QString::fromUtf8(raw);
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return name;
}

QString relativeName(const QString &name)
{
    QString relative = name;
    while (relative.endsWith(QLatin1Char('/')))
        relative.chop(1);
    return relative;
}

namespace {

// A leading separator or a drive letter, as Windows reads a path.
bool isRooted(const QString &name)
{
    if (name.startsWith(QLatin1Char('/')))
        return true;
    return name.size() >= 2 && name.at(1) == QLatin1Char(':') && name.at(0).unicode() < 128
        && name.at(0).isLetter();
}

bool isInvalidFileNameChar(QChar c)
{
    const ushort u = c.unicode();
    if (u < 32)
        return true;
    switch (u) {
    case '"':
    case '<':
    case '>':
    case '|':
    case ':':
    case '*':
    case '?':
    case '\\':
    case '/':
        return true;
    default:
        return false;
    }
}

bool isUnsafeSegment(const QString &segment)
{
    static const QRegularExpression deviceName(QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(\\..*)?$"),
                                               QRegularExpression::CaseInsensitiveOption
                                                   | QRegularExpression::DotMatchesEverythingOption);
    if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
        return true;
    if (segment.endsWith(QLatin1Char('.')) || segment.endsWith(QLatin1Char(' ')))
        return true;
    for (const QChar c : segment) {
        if (isInvalidFileNameChar(c))
            return true;
    }
    return deviceName.match(segment).hasMatch();
}

bool isLinkEntry(quint32 attributes)
{
    return (attributes & 0xF0000000u) == 0xA0000000u || (attributes & 0x400u) != 0;
}

} // namespace

bool validateArchiveEntries(const QList<ArchiveEntryName> &entries, const QString &stageRoot, QString *errorText)
{
    QString root = stageRoot;
    while (root.size() > 1 && root.endsWith(QLatin1Char('/')))
        root.chop(1);
    const QString prefix = root == QLatin1String("/") ? root : root + QLatin1Char('/');
    QSet<QString> seen;
    QSet<QString> files;   // case-folded names of file entries
    QSet<QString> folders; // case-folded names of folders, named or implied by a deeper entry
    for (const ArchiveEntryName &entry : entries) {
        const QString name = normalizedName(entry.name);
        const QString relative = relativeName(name);
        if (relative.trimmed().isEmpty() || isRooted(name))
            return fail(errorText, QStringLiteral("Invalid ZIP path."));
        const QStringList segments = relative.split(QLatin1Char('/'));
        for (const QString &segment : segments) {
            if (isUnsafeSegment(segment))
                return fail(errorText, QStringLiteral("Unsafe ZIP path: ") + name);
        }
        const QString key = relative.toCaseFolded();
        if (seen.contains(key))
            return fail(errorText, QStringLiteral("Duplicate ZIP path: ") + name);
        seen.insert(key);
        // A file and a folder of one name cannot both be written; found here,
        // before anything is, not half-way through the expansion.
        const bool isFolder = name.endsWith(QLatin1Char('/'));
        if ((isFolder ? files : folders).contains(key))
            return fail(errorText, QStringLiteral("Duplicate ZIP path: ") + name);
        (isFolder ? folders : files).insert(key);
        for (int slash = key.indexOf(QLatin1Char('/')); slash > 0; slash = key.indexOf(QLatin1Char('/'), slash + 1)) {
            const QString parent = key.left(slash);
            if (files.contains(parent))
                return fail(errorText, QStringLiteral("Duplicate ZIP path: ") + name);
            folders.insert(parent);
        }
        if (isLinkEntry(entry.externalAttributes))
            return fail(errorText, QStringLiteral("ZIP links are not supported: ") + name);
        const QString full = QDir::cleanPath(prefix + relative);
        if (!full.startsWith(prefix, Qt::CaseInsensitive))
            return fail(errorText, QStringLiteral("ZIP path escapes staging."));
    }
    return true;
}

bool readArchiveEntryNames(void *handle, QList<ArchiveEntryName> *entries, QString *errorText)
{
    auto *archive = static_cast<zip_t *>(handle);
    entries->clear();
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0)
        return fail(errorText, QStringLiteral("Cannot read ZIP directory: ") + zipErrorText(archive));
    for (zip_int64_t i = 0; i < count; ++i) {
        const char *name = zip_get_name(archive, zip_uint64_t(i), ZIP_FL_ENC_GUESS);
        if (!name)
            return fail(errorText, QStringLiteral("Invalid ZIP path."));
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, zip_uint64_t(i), 0, &system, &attributes) != 0)
            return fail(errorText, QStringLiteral("Cannot read ZIP entry: %1: %2")
                                       .arg(QString::fromUtf8(name), zipErrorText(archive)));
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, zip_uint64_t(i), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
            return fail(errorText, QStringLiteral("Cannot read ZIP entry: %1: %2")
                                       .arg(QString::fromUtf8(name), zipErrorText(archive)));
        entries->append(ArchiveEntryName{QByteArray(name), attributes, quint64(stat.size)});
    }
    return true;
}

bool copyArchiveEntry(zip_t *archive, zip_uint64_t index, qint64 declaredSize, const QString &name, char *buffer,
                      const ArchiveWrite &write, QString *errorText)
{
    zip_file_t *in = zip_fopen_index(archive, index, 0);
    if (!in)
        return fail(errorText, QStringLiteral("Cannot read ZIP entry: %1: %2").arg(name, zipErrorText(archive)));
    qint64 written = 0;
    bool readFailed = false;
    QString readError;
    for (;;) {
        const qint64 wanted = qMin<qint64>(kArchiveCopyBufferSize, declaredSize - written + 1);
        const zip_int64_t got = zip_fread(in, buffer, zip_uint64_t(wanted));
        if (got < 0) {
            readFailed = true;
            readError = QString::fromUtf8(zip_file_strerror(in));
            break;
        }
        if (got == 0)
            break;
        if (written + got > declaredSize) {
            written += got;
            break;
        }
        QString reason;
        if (!write(buffer, got, &reason)) {
            zip_fclose(in);
            return fail(errorText, QStringLiteral("Cannot write ZIP file: %1: %2").arg(name, reason));
        }
        written += got;
    }
    zip_fclose(in);
    if (written != declaredSize)
        return fail(errorText, QStringLiteral("Incomplete ZIP entry: ") + name);
    if (readFailed)
        return fail(errorText, QStringLiteral("Cannot read ZIP entry: %1: %2").arg(name, readError));
    return true;
}

bool checkExpandedSize(quint64 declaredTotal, qint64 limit, qint64 available, QString *errorText)
{
    if (declaredTotal > quint64(limit))
        return fail(errorText, QStringLiteral("ZIP expands beyond the allowed size: %1 bytes declared, at most %2.")
                                   .arg(declaredTotal)
                                   .arg(limit));
    if (available >= 0 && declaredTotal > quint64(available))
        return fail(errorText, QStringLiteral("Not enough free space to expand ZIP: %1 bytes declared, %2 available.")
                                   .arg(declaredTotal)
                                   .arg(available));
    return true;
}

ZipArchive openCheckedArchive(const QByteArray &archivePath, const QString &stageRoot, QList<ArchiveEntryName> *entries,
                              quint64 *declaredTotal, QString *errorText)
{
    int zipError = 0;
    ZipArchive archive(zip_open(archivePath.constData(), ZIP_RDONLY, &zipError), zip_close);
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, zipError);
        const QString text = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        fail(errorText, QStringLiteral("Cannot open ZIP: %1: %2").arg(QString::fromUtf8(archivePath), text));
        return ZipArchive(nullptr, zip_close);
    }
    if (!readArchiveEntryNames(archive.get(), entries, errorText) || !validateArchiveEntries(*entries, stageRoot, errorText))
        return ZipArchive(nullptr, zip_close);
    quint64 total = 0;
    for (const ArchiveEntryName &entry : qAsConst(*entries))
        total = total + entry.declaredSize < total ? ~quint64(0) : total + entry.declaredSize;
    *declaredTotal = total;
    return archive;
}
