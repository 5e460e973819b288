#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <zip.h>

#include <functional>
#include <memory>

struct ArchiveEntryName;

// Shared by the rules and the expansion of each system.

QString zipErrorText(zip_t *archive);
// An entry name with backslashes read as separators.
QString normalizedName(const QByteArray &raw);
// The name without its trailing separators.
QString relativeName(const QString &name);

// Copies entry index, declaredSize bytes long, through write (which returns
// false with the system's reason). At most one byte past the declared size is
// read, which is enough to see an entry that holds more than it claims; the
// messages are those of the expansion.
using ArchiveWrite = std::function<bool(const char *data, qint64 length, QString *reason)>;
[[nodiscard]] bool copyArchiveEntry(zip_t *archive, zip_uint64_t index, qint64 declaredSize, const QString &name,
                                    char *buffer, const ArchiveWrite &write, QString *errorText);

using ZipArchive = std::unique_ptr<zip_t, int (*)(zip_t *)>;
// Opens the archive and checks every entry against stageRoot before anything
// is written; *declaredTotal is what the entries say they expand to. Empty
// with the reason in errorText when the archive cannot be used.
ZipArchive openCheckedArchive(const QByteArray &archivePath, const QString &stageRoot, QList<ArchiveEntryName> *entries,
                              quint64 *declaredTotal, QString *errorText);
