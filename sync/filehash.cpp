#include "sync/filehash.h"

#include "app/controlflag.h"
#include "app/enginemessages.h"
#include "app/failure.h"

#include <QDir>
#include <QFile>
#include <QThreadStorage>

#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace {

struct DigestContextDeleter
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

// Where the chunk starts in memory matters: the system copies from its file
// cache about five times faster into a page-aligned buffer than into the
// 16-byte-aligned start an ordinary allocation gives (1 GiB: 0.1 s against
// 0.5 s of copying, for 0.7 s of hashing).
constexpr size_t kChunkAlignment = 4096;

// One read buffer per thread: planning hashes thousands of small files and a
// fresh 1 MiB allocation for each would cost more than the hashing itself.
// Not thread_local: with mingw-w64 a thread's emulated TLS can be freed
// before its thread_local destructors run; QThreadStorage frees the buffer
// itself once the thread is gone.
struct ChunkBuffer
{
    ChunkBuffer()
        : storage(static_cast<size_t>(kFileHashChunkSize) + kChunkAlignment)
    {
        void *start = storage.data();
        size_t space = storage.size();
        aligned = static_cast<char *>(std::align(kChunkAlignment, size_t(kFileHashChunkSize), start, space));
    }
    std::vector<char> storage;
    char *aligned = nullptr;
};

char *chunkBuffer()
{
    static QThreadStorage<ChunkBuffer> buffers;
    return buffers.localData().aligned;
}

} // namespace

bool fileSha256(const QString &path, const std::atomic<int> *cancelFlag, QByteArray *digest, QString *errorText)
{
    return fileSha256(path, cancelFlag, nullptr, digest, errorText);
}

bool fileSha256(const QString &path, const std::atomic<int> *cancelFlag, const std::atomic<int> *abortFlag,
                QByteArray *digest, QString *errorText)
{
    // Unbuffered: every read goes straight into our chunk, without a second copy.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        setError(errorText, QStringLiteral("无法读取文件计算 SHA-256：%1（%2）")
                                .arg(QDir::toNativeSeparators(path), file.errorString()));
        return false;
    }

    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        setError(errorText, QStringLiteral("读取文件失败：%1").arg(QStringLiteral("SHA-256 unavailable")));
        return false;
    }

    char *buffer = chunkBuffer();
    for (;;) {
        if (isFlagSet(cancelFlag) || isFlagSet(abortFlag)) {
            setError(errorText, EngineMessages::updateCancelled());
            return false;
        }
        const qint64 got = file.read(buffer, kFileHashChunkSize);
        if (got < 0 || (got == 0 && file.error() != QFileDevice::NoError)) {
            setError(errorText, QStringLiteral("读取文件失败：%1").arg(file.errorString()));
            return false;
        }
        if (got == 0)
            break;
        if (EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(got)) != 1) {
            setError(errorText, QStringLiteral("读取文件失败：%1").arg(QStringLiteral("SHA-256 update failed")));
            return false;
        }
    }

    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), raw, &length) != 1) {
        setError(errorText, QStringLiteral("读取文件失败：%1").arg(QStringLiteral("SHA-256 final failed")));
        return false;
    }
    if (digest)
        *digest = QByteArray(reinterpret_cast<const char *>(raw), static_cast<int>(length));
    return true;
}

struct Sha256Stream::Context
{
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> digest{EVP_MD_CTX_new()};
    bool ok = false;
};

Sha256Stream::Sha256Stream() : m_context(new Context)
{
    reset();
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::reset()
{
    m_context->ok = m_context->digest && EVP_DigestInit_ex(m_context->digest.get(), EVP_sha256(), nullptr) == 1;
}

void Sha256Stream::add(const char *data, qint64 size)
{
    if (m_context->ok && size > 0)
        m_context->ok = EVP_DigestUpdate(m_context->digest.get(), data, size_t(size)) == 1;
}

QByteArray Sha256Stream::result()
{
    if (!m_context->ok)
        return QByteArray();
    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    m_context->ok = EVP_DigestFinal_ex(m_context->digest.get(), raw, &length) == 1;
    if (!m_context->ok)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(raw), int(length));
}
