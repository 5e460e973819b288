#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

// Expansion of one resource ZIP into a staging folder, in two passes: every
// entry is checked before anything is written, then the entries are written
// as new files that never replace anything. Messages are the fixed English
// texts the resource archive job passes on.

struct ArchiveEntryName
{
    QByteArray name;            // as stored (decoded to UTF-8 by the ZIP library)
    quint32 externalAttributes; // raw 32 bits: Unix mode above, DOS attributes below
    quint64 declaredSize = 0;   // uncompressed size the archive's directory states
};

// The most an archive may expand to. Resource packs are small; a ZIP that
// claims more is refused before anything is written, whatever space is free.
constexpr qint64 kMaxExpandedArchiveBytes = 2LL * 1024 * 1024 * 1024;

// Refuses a declared total above limit or above the free space of the stage
// (available < 0: unknown, not checked).
[[nodiscard]] bool checkExpandedSize(quint64 declaredTotal, qint64 limit, qint64 available, QString *errorText);

// The first rule an entry list breaks, or true when every entry may be
// written below stageRoot (an absolute path without trailing slash).
[[nodiscard]] bool validateArchiveEntries(const QList<ArchiveEntryName> &entries, const QString &stageRoot,
                                          QString *errorText);

// Reads the entry names of an opened archive (a libzip archive handle).
[[nodiscard]] bool readArchiveEntryNames(void *archive, QList<ArchiveEntryName> *entries, QString *errorText);

// The whole job: stage root made absolute and created, archive opened
// read-only, validation, expansion. True on success.
[[nodiscard]] bool stageResourceArchive(const QByteArray &archivePath, const QByteArray &stagePath, QString *errorText);

// Size of the copy buffer used for every entry.
constexpr int kArchiveCopyBufferSize = 262144;

// The expansion child's whole run: reads CV_RESOURCE_ZIP and CV_RESOURCE_STAGE,
// stages the archive and returns the exit code (0, or 1 with the reason on
// standard error). Shared by loom-resource-stage and the downloader's own
// internal mode.
int runResourceStageChild();
