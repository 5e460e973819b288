#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>

// Files larger than this (old copy or new file) always come whole: rebuilding one
// maps the old copy and holds up to the new file's size in the decoder's window.
constexpr qint64 kDeltaMaxFileSize = 512LL * 1024 * 1024;

// Compression level of the patches the publisher writes.
constexpr int kDeltaCompressionLevel = 19;

// The window (as a power of two) a patch from referenceSize bytes to targetSize
// bytes needs so that every byte of the old copy stays reachable.
int deltaWindowLog(qint64 referenceSize, qint64 targetSize);

// Called between steps of a long rebuild: may wait (a pause), returns false to
// stop (cancel). An empty function never stops.
using DeltaContinueCheck = std::function<bool()>;

// Rebuilds files from zstd patches. One decoder serves one thread and keeps
// its buffers from one file to the next, except those a large file needed.
class DeltaDecoder
{
public:
    DeltaDecoder();
    ~DeltaDecoder();
    DeltaDecoder(const DeltaDecoder &) = delete;
    DeltaDecoder &operator=(const DeltaDecoder &) = delete;

    // Rebuilds a file into outputPath (created or truncated) from the old copy at
    // referencePath, mapped read-only, and the zstd patch at patchPath. The result
    // must come to exactly expectedSize bytes; more is refused as soon as it shows.
    // *outputSha256 gets the SHA-256 of the bytes as they were written. An old
    // copy cut short by another program meanwhile fails the rebuild. On failure
    // the output may hold a partial file; the caller removes it.
    [[nodiscard]] bool apply(const QString &referencePath, const QString &patchPath, const QString &outputPath,
                             qint64 expectedSize, const DeltaContinueCheck &keepGoing, QByteArray *outputSha256,
                             QString *errorText);

private:
    struct Buffers;
    std::unique_ptr<Buffers> m_buffers;
};

// The same with a decoder of its own.
[[nodiscard]] bool applyDeltaPatch(const QString &referencePath, const QString &patchPath, const QString &outputPath,
                                   qint64 expectedSize, const DeltaContinueCheck &keepGoing, QByteArray *outputSha256,
                                   QString *errorText);

// Writes the zstd patch (long-distance matching, the old copy as prefix) that
// turns referencePath into targetPath, to patchPath.
[[nodiscard]] bool createDeltaPatch(const QString &referencePath, const QString &targetPath, const QString &patchPath,
                                    int level, QString *errorText);
