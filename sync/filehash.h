#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>

// Bytes read per step while hashing; the cancel flag is looked at before each one.
constexpr qint64 kFileHashChunkSize = 1048576;

// SHA-256 of a whole file as the 32 raw digest bytes, read in 1 MiB chunks.
// A non-zero *cancelFlag (may be null) stops before the next chunk with
// "更新已取消。". Safe to call from several threads at once.
bool fileSha256(const QString &path, const std::atomic<int> *cancelFlag, QByteArray *digest,
                QString *errorText);

// The same with a second flag (may be null) that also stops before the next
// chunk; used to abandon hashes whose result is no longer wanted.
bool fileSha256(const QString &path, const std::atomic<int> *cancelFlag, const std::atomic<int> *abortFlag,
                QByteArray *digest, QString *errorText);

// SHA-256 over bytes as they pass (a transfer hashes what it writes). Same
// digest as fileSha256 over the same bytes.
class Sha256Stream
{
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream &) = delete;
    Sha256Stream &operator=(const Sha256Stream &) = delete;

    void reset();
    void add(const char *data, qint64 size);
    // The 32 raw digest bytes of everything added since the last reset; empty
    // when the digest could not be computed.
    QByteArray result();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};
