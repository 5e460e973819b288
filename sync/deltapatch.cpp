#include "sync/deltapatch.h"

#include "app/enginemessages.h"
#include "app/failure.h"
#include "sync/filehash.h"

#include <QFile>
#include <QSaveFile>

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr qint64 kOutputChunkBytes = 1024 * 1024;

QString zstdError(size_t code)
{
    return QString::fromLatin1(ZSTD_getErrorName(code));
}

// The old copy, mapped read-only for as long as the patch is applied or made.
class MappedReference
{
public:
    bool open(const QString &path, QString *errorText)
    {
        m_file.setFileName(path);
        if (!m_file.open(QIODevice::ReadOnly))
            return fail(errorText, QStringLiteral("cannot open the patch reference %1 (%2)").arg(path, m_file.errorString()));
        m_size = m_file.size();
        if (m_size > kDeltaMaxFileSize)
            return fail(errorText, QStringLiteral("patch reference too large: %1").arg(path));
        // An empty file cannot be mapped; it is an empty prefix.
        if (m_size > 0) {
            m_data = m_file.map(0, m_size);
            if (!m_data)
                return fail(errorText, QStringLiteral("cannot map the patch reference %1 (%2)").arg(path, m_file.errorString()));
        }
        return true;
    }

    const void *data() const { return m_data; }
    qint64 size() const { return m_size; }

private:
    QFile m_file; // unmaps when closed
    uchar *m_data = nullptr;
    qint64 m_size = 0;
};

struct DCtxDeleter
{
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};
struct CCtxDeleter
{
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};

} // namespace

int deltaWindowLog(qint64 referenceSize, qint64 targetSize)
{
    const qint64 span = std::max<qint64>(1, referenceSize + targetSize);
    int log = 0;
    while (log < 62 && (qint64(1) << log) < span)
        ++log;
    const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_windowLog);
    return std::max(bounds.lowerBound, std::min(bounds.upperBound, log));
}

bool applyDeltaPatch(const QString &referencePath, const QString &patchPath, const QString &outputPath,
                     qint64 expectedSize, const DeltaContinueCheck &keepGoing, QByteArray *outputSha256,
                     QString *errorText)
{
    MappedReference reference;
    if (!reference.open(referencePath, errorText))
        return false;
    QFile patch(patchPath);
    if (!patch.open(QIODevice::ReadOnly))
        return fail(errorText, QStringLiteral("cannot read the patch %1 (%2)").arg(patchPath, patch.errorString()));
    QFile output(outputPath);
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return fail(errorText, QStringLiteral("无法创建暂存文件：%1").arg(output.errorString()));

    std::unique_ptr<ZSTD_DCtx, DCtxDeleter> context(ZSTD_createDCtx());
    if (!context)
        return fail(errorText, QStringLiteral("cannot create a zstd decoder"));
    // The window a genuine patch needs, no more: a patch claiming a larger one is
    // refused before the decoder allocates it.
    const int windowLog = std::min(deltaWindowLog(reference.size(), expectedSize),
                                   ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound);
    size_t code = ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, windowLog);
    if (!ZSTD_isError(code))
        code = ZSTD_DCtx_refPrefix(context.get(), reference.data(), size_t(reference.size()));
    if (ZSTD_isError(code))
        return fail(errorText, QStringLiteral("zstd decoder setup failed: %1").arg(zstdError(code)));

    std::vector<char> inBuffer(ZSTD_DStreamInSize());
    std::vector<char> outBuffer(static_cast<size_t>(kOutputChunkBytes));
    Sha256Stream hasher;
    qint64 written = 0;
    bool frameEnded = false;
    for (;;) {
        if (keepGoing && !keepGoing())
            return fail(errorText, EngineMessages::updateCancelled());
        const qint64 count = patch.read(inBuffer.data(), qint64(inBuffer.size()));
        if (count < 0)
            return fail(errorText, QStringLiteral("cannot read the patch: %1").arg(patch.errorString()));
        if (count == 0)
            break;
        ZSTD_inBuffer in{inBuffer.data(), size_t(count), 0};
        while (in.pos < in.size) {
            // One frame per patch: the prefix applies to the first frame only.
            if (frameEnded)
                return fail(errorText, QStringLiteral("patch holds bytes after its frame"));
            ZSTD_outBuffer out{outBuffer.data(), outBuffer.size(), 0};
            code = ZSTD_decompressStream(context.get(), &out, &in);
            if (ZSTD_isError(code))
                return fail(errorText, QStringLiteral("patch decoding failed: %1").arg(zstdError(code)));
            written += qint64(out.pos);
            if (written > expectedSize)
                return fail(errorText, QStringLiteral("patch rebuilds more than the listed %1 bytes").arg(expectedSize));
            if (out.pos > 0 && output.write(outBuffer.data(), qint64(out.pos)) != qint64(out.pos))
                return fail(errorText, QStringLiteral("写入暂存文件失败：%1").arg(output.errorString()));
            hasher.add(outBuffer.data(), qint64(out.pos));
            frameEnded = code == 0;
        }
    }
    if (!frameEnded)
        return fail(errorText, QStringLiteral("patch ends inside its frame"));
    if (!output.flush())
        return fail(errorText, QStringLiteral("写入暂存文件失败：%1").arg(output.errorString()));
    output.close();
    if (written != expectedSize) {
        return fail(errorText, QStringLiteral("patch rebuilds %2 bytes instead of the listed %1")
                                .arg(expectedSize)
                                .arg(written));
    }
    *outputSha256 = hasher.result();
    if (outputSha256->isEmpty())
        return fail(errorText, QStringLiteral("cannot hash the rebuilt file"));
    return true;
}

bool createDeltaPatch(const QString &referencePath, const QString &targetPath, const QString &patchPath, int level,
                      QString *errorText)
{
    MappedReference reference;
    if (!reference.open(referencePath, errorText))
        return false;
    QFile target(targetPath);
    if (!target.open(QIODevice::ReadOnly))
        return fail(errorText, QStringLiteral("cannot read %1: %2").arg(targetPath, target.errorString()));
    const qint64 targetSize = target.size();
    QSaveFile out(patchPath);
    if (!out.open(QIODevice::WriteOnly))
        return fail(errorText, QStringLiteral("cannot write %1: %2").arg(patchPath, out.errorString()));

    std::unique_ptr<ZSTD_CCtx, CCtxDeleter> context(ZSTD_createCCtx());
    if (!context)
        return fail(errorText, QStringLiteral("cannot create a zstd compressor"));
    ZSTD_CCtx *cctx = context.get();
    size_t code = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    if (!ZSTD_isError(code))
        code = ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
    if (!ZSTD_isError(code))
        code = ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, deltaWindowLog(reference.size(), targetSize));
    if (!ZSTD_isError(code))
        code = ZSTD_CCtx_setPledgedSrcSize(cctx, (unsigned long long)targetSize);
    if (!ZSTD_isError(code))
        code = ZSTD_CCtx_refPrefix(cctx, reference.data(), size_t(reference.size()));
    if (ZSTD_isError(code))
        return fail(errorText, QStringLiteral("zstd compressor setup failed: %1").arg(zstdError(code)));

    std::vector<char> inBuffer(ZSTD_CStreamInSize());
    std::vector<char> outBuffer(ZSTD_CStreamOutSize());
    qint64 consumed = 0;
    for (;;) {
        const qint64 count = target.read(inBuffer.data(), qint64(inBuffer.size()));
        if (count < 0)
            return fail(errorText, QStringLiteral("cannot read %1: %2").arg(targetPath, target.errorString()));
        consumed += count;
        const bool last = consumed >= targetSize || count == 0;
        const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
        ZSTD_inBuffer in{inBuffer.data(), size_t(count), 0};
        bool finished = false;
        while (!finished) {
            ZSTD_outBuffer outChunk{outBuffer.data(), outBuffer.size(), 0};
            code = ZSTD_compressStream2(cctx, &outChunk, &in, mode);
            if (ZSTD_isError(code))
                return fail(errorText, QStringLiteral("zstd compression of %1 failed: %2").arg(targetPath, zstdError(code)));
            if (out.write(outBuffer.data(), qint64(outChunk.pos)) != qint64(outChunk.pos))
                return fail(errorText, QStringLiteral("cannot write %1: %2").arg(patchPath, out.errorString()));
            finished = last ? code == 0 : in.pos == in.size;
        }
        if (last)
            break;
    }
    if (!out.commit())
        return fail(errorText, QStringLiteral("cannot write %1: %2").arg(patchPath, out.errorString()));
    return true;
}
