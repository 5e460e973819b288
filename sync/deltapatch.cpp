#include "sync/deltapatch.h"

#include "app/enginemessages.h"
#include "app/failure.h"
#include "platform/fileoperations.h"
#include "platform/filesystemsync.h"
#include "platform/mappedbytes.h"
#include "sync/filehash.h"

#include <QFile>
#include <QSaveFile>

// For the stable output buffer of the decoder.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr size_t kOutputPieceBytes = 256 * 1024;
// The rebuilt file is handed to the disk in steps of this size, as a transfer
// hands its file, so that making the installation durable finds it written.
constexpr qint64 kWriteBackStepBytes = 8 * 1024 * 1024;
// Pages of the old copy this far behind the output are let go.
constexpr qint64 kReferenceKeptBehindBytes = 16 * 1024 * 1024;
// A decoder that grew past this for a large file gives its memory back.
constexpr size_t kKeptDecoderBytes = 16 * 1024 * 1024;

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

struct DecodeStep
{
    ZSTD_DCtx *context;
    ZSTD_outBuffer *out;
    ZSTD_inBuffer *in;
    size_t code;
};

// Plain C calls only: a reference cut short ends this midway.
void decodeStep(void *data)
{
    DecodeStep *step = static_cast<DecodeStep *>(data);
    step->code = ZSTD_decompressStream(step->context, step->out, step->in);
}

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

struct DeltaDecoder::Buffers
{
    std::unique_ptr<ZSTD_DCtx, DCtxDeleter> context;
    std::vector<char> in;
    // The rebuilt file as a whole: the decoder copies from what it already
    // wrote, so the output is its history and it needs no window of its own.
    std::unique_ptr<char[]> out;
    size_t outCapacity = 0;
};

DeltaDecoder::DeltaDecoder() : m_buffers(std::make_unique<Buffers>()) {}

DeltaDecoder::~DeltaDecoder() = default;

bool DeltaDecoder::apply(const QString &referencePath, const QString &patchPath, const QString &outputPath,
                         qint64 expectedSize, const DeltaContinueCheck &keepGoing, QByteArray *outputSha256,
                         QString *errorText)
{
    if (expectedSize < 0 || expectedSize > kDeltaMaxFileSize)
        return fail(errorText, QStringLiteral("patch result too large: %1 bytes").arg(expectedSize));
    MappedReference reference;
    if (!reference.open(referencePath, errorText))
        return false;
    QFile patch(patchPath);
    if (!patch.open(QIODevice::ReadOnly))
        return fail(errorText, QStringLiteral("cannot read the patch %1 (%2)").arg(patchPath, patch.errorString()));
    QFile output(outputPath);
    QString writeError;
    if (!openFileForWriting(&output, &writeError))
        return fail(errorText, QStringLiteral("无法创建暂存文件：%1").arg(writeError));

    Buffers &buffers = *m_buffers;
    // Large buffers go with the file that needed them; small ones serve the next file too.
    const auto release = [&buffers]() {
        if (buffers.outCapacity > kKeptDecoderBytes) {
            buffers.out.reset();
            buffers.outCapacity = 0;
        }
        if (buffers.context && ZSTD_sizeof_DCtx(buffers.context.get()) > kKeptDecoderBytes)
            buffers.context.reset();
    };
    // One byte more than listed, so that a longer result shows as such.
    const size_t outSize = size_t(expectedSize) + 1;
    if (buffers.outCapacity < outSize) {
        buffers.out.reset();
        buffers.out.reset(new (std::nothrow) char[outSize]);
        buffers.outCapacity = buffers.out ? outSize : 0;
        if (!buffers.out)
            return fail(errorText, QStringLiteral("no memory to rebuild %1 bytes").arg(expectedSize));
    }
    if (!buffers.context)
        buffers.context.reset(ZSTD_createDCtx());
    ZSTD_DCtx *context = buffers.context.get();
    if (!context)
        return fail(errorText, QStringLiteral("cannot create a zstd decoder"));
    // The window a genuine patch needs, no more: a patch claiming a larger one is
    // refused before the decoder allocates it.
    const int windowLog = std::min(deltaWindowLog(reference.size(), expectedSize),
                                   ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound);
    size_t code = ZSTD_DCtx_reset(context, ZSTD_reset_session_and_parameters);
    if (!ZSTD_isError(code))
        code = ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, windowLog);
    if (!ZSTD_isError(code))
        code = ZSTD_DCtx_setParameter(context, ZSTD_d_stableOutBuffer, 1);
    if (!ZSTD_isError(code))
        code = ZSTD_DCtx_refPrefix(context, reference.data(), size_t(reference.size()));
    if (ZSTD_isError(code)) {
        release();
        return fail(errorText, QStringLiteral("zstd decoder setup failed: %1").arg(zstdError(code)));
    }

    buffers.in.resize(ZSTD_DStreamInSize());
    ZSTD_outBuffer out{buffers.out.get(), outSize, 0};
    Sha256Stream hasher;
    size_t writtenBack = 0;
    bool frameEnded = false;
    QString error;
    while (error.isEmpty()) {
        if (keepGoing && !keepGoing()) {
            error = EngineMessages::updateCancelled();
            break;
        }
        const qint64 count = patch.read(buffers.in.data(), qint64(buffers.in.size()));
        if (count < 0) {
            error = QStringLiteral("cannot read the patch: %1").arg(patch.errorString());
            break;
        }
        if (count == 0)
            break;
        ZSTD_inBuffer in{buffers.in.data(), size_t(count), 0};
        while (in.pos < in.size) {
            // One frame per patch: the prefix applies to the first frame only.
            if (frameEnded) {
                error = QStringLiteral("patch holds bytes after its frame");
                break;
            }
            const size_t before = out.pos;
            DecodeStep step{context, &out, &in, 0};
            if (!runGuardingMappedBytes(reference.data(), reference.size(), decodeStep, &step)) {
                // Left midway: the decoder's state is no longer to be trusted.
                buffers.context.reset();
                error = QStringLiteral("patch reference %1 was cut short while in use").arg(referencePath);
                break;
            }
            code = step.code;
            if (out.pos > size_t(expectedSize)
                || (ZSTD_isError(code) && ZSTD_getErrorCode(code) == ZSTD_error_dstSize_tooSmall)) {
                error = QStringLiteral("patch rebuilds more than the listed %1 bytes").arg(expectedSize);
                break;
            }
            if (ZSTD_isError(code)) {
                error = QStringLiteral("patch decoding failed: %1").arg(zstdError(code));
                break;
            }
            // One call may rebuild megabytes; they are hashed and written in
            // pieces, which the kernel takes several times faster than one
            // write of 2 MiB, and which are still in the cache for the write.
            for (size_t at = before; at < out.pos && error.isEmpty(); at += kOutputPieceBytes) {
                const char *piece = buffers.out.get() + at;
                const qint64 pieceSize = qint64(std::min(kOutputPieceBytes, out.pos - at));
                hasher.add(piece, pieceSize);
                if (!writeToFile(&output, piece, pieceSize, &writeError))
                    error = QStringLiteral("写入暂存文件失败：%1").arg(writeError);
            }
            if (!error.isEmpty())
                break;
            if (qint64(out.pos - writtenBack) >= kWriteBackStepBytes) {
                startWriteBack(output, qint64(writtenBack), qint64(out.pos - writtenBack));
                writtenBack = out.pos;
                // Copies come mostly from about where the output is; what lies
                // well behind reads back from the cache if it is needed again.
                const qint64 behind = std::min(qint64(out.pos), reference.size()) - kReferenceKeptBehindBytes;
                if (behind > 0)
                    releaseMappedBytes(reference.data(), behind);
            }
            frameEnded = code == 0;
        }
    }
    release();
    if (!error.isEmpty())
        return fail(errorText, error);
    if (!frameEnded)
        return fail(errorText, QStringLiteral("patch ends inside its frame"));
    startWriteBack(output, qint64(writtenBack), 0);
    output.close();
    if (qint64(out.pos) != expectedSize) {
        return fail(errorText, QStringLiteral("patch rebuilds %2 bytes instead of the listed %1")
                                .arg(expectedSize)
                                .arg(qint64(out.pos)));
    }
    *outputSha256 = hasher.result();
    if (outputSha256->isEmpty())
        return fail(errorText, QStringLiteral("cannot hash the rebuilt file"));
    return true;
}

bool applyDeltaPatch(const QString &referencePath, const QString &patchPath, const QString &outputPath,
                     qint64 expectedSize, const DeltaContinueCheck &keepGoing, QByteArray *outputSha256,
                     QString *errorText)
{
    DeltaDecoder decoder;
    return decoder.apply(referencePath, patchPath, outputPath, expectedSize, keepGoing, outputSha256, errorText);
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
