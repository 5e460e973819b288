/*
 * Carries out three kinds of HTTP request over one network manager: a probe for a file's size, a
 * fetch into memory, and a download to disk that is verified and, for a ZIP below the cache
 * directory, unpacked. A Request record in m_requests, keyed by its reply, holds the state; the
 * reply's signals look the record up again, and finding none means the request is over. A download
 * writes to a temporary file, is checked and renamed, and may then move on to m_extractions, keyed
 * by address. Results leave as signals whose handlers may call back in, so values are copied out
 * before cleanUp() deletes a record.
 */
#include "net/downloadmanager.h"

#include "app/languageutilities.h"
#include "app/productprofile.h"
#include "net/networkrequest.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QRegularExpression>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <memory>

namespace {

// The reply's buffer while a download runs. Qt's network thread reads ahead
// without limit when the buffer is unlimited, so on a fast link a whole pack
// would pile up in memory before it reaches the disk; a bounded buffer makes
// the connection wait for the writes instead.
constexpr qint64 kRunningReadBufferBytes = 1 << 20;

int httpStatus(const QNetworkReply *reply)
{
    // An absent attribute converts to 0, which covers both a reply whose headers have not arrived
    // and a scheme without HTTP status.
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Status 0 alone is no failure, so a scheme without HTTP codes can succeed. The range test catches
// answers Qt does not report as errors, such as an unfollowed 302 or a 304, whose body is not the
// wanted content.
bool failedReply(const QNetworkReply *reply)
{
    const int status = httpStatus(reply);
    return reply->error() != QNetworkReply::NoError || (status != 0 && (status < 200 || status > 299));
}

// A non-negative decimal number, or -1.
qint64 parseSize(const QByteArray &text)
{
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    return ok && value >= 0 ? value : -1;
}

// Drops spaces, dashes and other punctuation and lowers the case, so "AB-CD" contributes "abcd".
// The text is returned even when *valid is false, as it is for empty input, so the caller must
// look at the flag first.
QString normalizedMd5(const QString &text, bool *valid)
{
    QString result;
    for (const QChar c : text.trimmed()) {
        if (c.isLetterOrNumber())
            result.append(c.toLower());
    }
    *valid = result.size() == 32;
    // Letters beyond f and digits of other scripts pass the first loop, so a text of the right
    // length can still be invalid.
    for (const QChar c : qAsConst(result)) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            *valid = false;
    }
    return result;
}

QString archiveFailedText(const QString &error)
{
    return LanguageUtilities::instance()
        ->text(QStringLiteral("Download_ArchiveFailed"), QStringLiteral("资源包解压或清理失败，ZIP 已保留：%1"))
        .arg(error);
}


} // namespace

// The state of one reply, owned by m_requests through a raw pointer and deleted by cleanUp() or
// the destructor. The file, paths and hashes are filled in for downloads, data and maxDataBytes
// for in-memory fetches; the flags tell the finish handlers why a reply ended.
struct DownloadManager::Request
{
    int kind = SizeProbe;
    QString url;
    QString expectedMd5;
    QString expectedSha256;
    QString targetPath;
    QString tempPath;
    QString extractTo;
    std::unique_ptr<QFile> file;
    std::unique_ptr<QCryptographicHash> hash;
    std::unique_ptr<QCryptographicHash> sha256;
    QByteArray data;          // an in-memory fetch, as received so far
    qint64 maxDataBytes = 0;  // ... and its limit
    QTimer *timer = nullptr; // child of the reply
    // Set once an outcome has been reported, so the finish that follows an abort does not report a
    // second one.
    bool done = false;
    // Set before abort(), which makes the reply look like a network error; the finish handlers
    // test this flag first to tell the two apart.
    bool cancelRequested = false;
    bool timedOut = false;
    bool tooLarge = false;
    bool paused = false;
};

DownloadManager::DownloadManager(QObject *parent)
    : QObject(parent)
    , m_network(new QNetworkAccessManager(this))
{
}

// Both maps are copied and emptied before anything is torn down, so a call that comes back in
// meanwhile finds no entry pointing to a deleted record. The replies themselves are children of
// the network manager, which goes with this object.
DownloadManager::~DownloadManager()
{
    const QHash<QString, Extraction> extractions = m_extractions;
    m_extractions.clear();
    for (const Extraction &extraction : extractions)
        delete extraction.job.data(); // a destroyed job cancels itself and reports nothing
    const QHash<QNetworkReply *, Request *> requests = m_requests;
    m_requests.clear();
    for (auto it = requests.constBegin(); it != requests.constEnd(); ++it) {
        QNetworkReply *reply = it.key();
        Request *request = it.value();
        // Must precede abort(), which emits finished; the handler would otherwise run on a
        // half-destroyed manager.
        reply->disconnect(this);
        if (request->timer)
            request->timer->stop();
        if (request->file) {
            // Closed first because Windows refuses to delete an open file.
            request->file->close();
            QFile::remove(request->tempPath);
        }
        delete request;
        reply->abort();
    }
}

QString DownloadManager::cacheDirectory() const
{
    QString base = QDir::cleanPath(qEnvironmentVariable("APPDATA").trimmed());
    if (base.isEmpty() || base == QLatin1String(".")) {
        // The per-application location ends in <organisation>/<application>;
        // the cache belongs in the root above them.
        base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        // Each path() call drops one trailing folder, and only when the name that added it is set:
        // "/home/u/.local/share/Org/App" becomes "/home/u/.local/share".
        if (!base.isEmpty() && !QCoreApplication::applicationName().isEmpty())
            base = QFileInfo(base).path();
        if (!base.isEmpty() && !QCoreApplication::organizationName().isEmpty())
            base = QFileInfo(base).path();
    }
    if (base.isEmpty())
        base = QDir::tempPath();
    const QString path = base + QLatin1Char('/')
        + QStringLiteral("%1/%2/zirIviri").arg(ProductProfile::organisationName(), ProductProfile::downloaderCacheFolderName());
    qDebug().noquote() << QStringLiteral("当前获取到缓存路径为: ") + path;
    return path;
}

// Starts the request and registers its record. Returns null, with nothing registered, for an
// address that cannot be parsed, so callers must test the reply before looking up the record. The
// record keeps the address exactly as given, not the parsed form, because signals and cancel calls
// match on that text.
QNetworkReply *DownloadManager::send(int kind, const QString &url)
{
    const QUrl parsed = QUrl::fromUserInput(url);
    if (!parsed.isValid() || parsed.scheme().isEmpty())
        return nullptr;
    QNetworkRequest request = makeNetworkRequest(parsed);
    // Asks for a single byte. A server that supports ranges answers 206 with the full size after
    // the slash of Content-Range; one that does not answers 200 and states it in Content-Length.
    if (kind == SizeProbe)
        request.setRawHeader(QByteArrayLiteral("Range"), QByteArrayLiteral("bytes=0-0"));
    QNetworkReply *reply = m_network->get(request);
    auto *record = new Request;
    record->kind = kind;
    record->url = url;
    m_requests.insert(reply, record);
    return reply;
}

// Each failure goes out twice, first with its kind and then as plain text, so a receiver connected
// to both signals hears of it twice. The data and download variants do the same.
void DownloadManager::failSize(const QString &url, ErrorKind kind, const QString &text)
{
    emit sizeFailedWithKind(url, kind, text);
    emit sizeFailed(url, text);
}

void DownloadManager::failData(const QString &url, ErrorKind kind, const QString &text)
{
    emit dataFailedWithKind(url, kind, text);
    emit dataFailed(url, text);
}

void DownloadManager::failDownload(const QString &url, ErrorKind kind, const QString &text)
{
    emit downloadFailedWithKind(url, kind, text);
    emit downloadFailed(url, text);
}

// For probes and in-memory fetches the timer is started once and limits the whole request. For
// downloads each read or progress report restarts it, so it measures only the time without data.
// Being a child of the reply, it is deleted along with it.
void DownloadManager::startTimer(QNetworkReply *reply, Request *request, int timeoutMs)
{
    request->timer = new QTimer(reply);
    request->timer->setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the limits are promises.
    request->timer->setTimerType(Qt::PreciseTimer);
    request->timer->setInterval(timeoutMs);
    connect(request->timer, &QTimer::timeout, this, [this, reply] {
        Request *current = m_requests.value(reply);
        if (!current)
            return;
        // Set before abort(), since the finish handler that abort() triggers uses it to choose the
        // timeout text over the reply's own "cancelled" error.
        current->timedOut = true;
        reply->abort();
    });
    request->timer->start();
}

// The size is normally known as soon as the headers are in; the finished handler makes a last
// attempt and reports the failure if there was none.
void DownloadManager::requestSize(const QString &url)
{
    QNetworkReply *reply = send(SizeProbe, url);
    if (!reply) {
        failSize(url, ErrorKind::InvalidRequest, QStringLiteral("下载地址无效。"));
        return;
    }
    startTimer(reply, m_requests.value(reply), m_timing.requestTimeoutMs);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] { evaluateSize(reply, false); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { finishSize(reply); });
}

void DownloadManager::evaluateSize(QNetworkReply *reply, bool atFinish)
{
    Request *request = m_requests.value(reply);
    if (!request || request->done)
        return;
    int status = httpStatus(reply);
    // While the reply runs, 0 means that no status is known yet, so wait. After an error-free
    // finish it means the scheme has none, and the answer is treated like a 200.
    if (status == 0) {
        if (!atFinish || reply->error() != QNetworkReply::NoError)
            return;
        status = 200;
    }
    if (status != 200 && status != 206)
        return;
    // From "bytes 0-0/12345" the text after the last slash gives 12345; the Content-Length of such
    // an answer would only be the one byte sent.
    qint64 size = -1;
    const QByteArray range = reply->rawHeader(QByteArrayLiteral("Content-Range"));
    const int slash = range.lastIndexOf('/');
    if (slash >= 0)
        size = parseSize(range.mid(slash + 1));
    if (size < 0 && reply->hasRawHeader(QByteArrayLiteral("Content-Length")))
        size = parseSize(reply->rawHeader(QByteArrayLiteral("Content-Length")));
    if (size < 0)
        return;
    // Marked before the signal and the abort below, so that neither a handler calling back in nor
    // the aborted reply's finish reports again. A size of 0 is a valid result.
    request->done = true;
    emit sizeReady(request->url, size);
    // The body is not wanted.
    if (m_requests.contains(reply) && reply->isRunning())
        reply->abort();
}

// Also runs after evaluateSize() has aborted a probe that succeeded; done is set then, and the
// record is just removed in silence.
void DownloadManager::finishSize(QNetworkReply *reply)
{
    Request *request = m_requests.value(reply);
    if (!request)
        return;
    if (!request->done && !request->cancelRequested)
        evaluateSize(reply, true);
    // Looked up again because evaluateSize() may have emitted sizeReady, and the code run by that
    // signal can call back into this class.
    request = m_requests.value(reply);
    if (!request)
        return;
    const QString url = request->url;
    const bool reported = request->done;
    const bool cancelled = request->cancelRequested;
    const QString text = request->timedOut ? QStringLiteral("获取文件大小超时。") : reply->errorString();
    cleanUp(reply, false);
    // A reported size outranks a cancel: cancelling from within the sizeReady handler brings no
    // requestCancelled.
    if (reported)
        return;
    if (cancelled)
        emit requestCancelled(url);
    else
        failSize(url, ErrorKind::Network, text);
}

// A maxBytes of zero or less selects the configured default limit. Exactly one record exists per
// call, and its outcome is decided in finishData() whether the body arrived, grew too large, timed
// out or was cancelled.
void DownloadManager::fetchData(const QString &url, qint64 maxBytes)
{
    QNetworkReply *reply = send(DataFetch, url);
    if (!reply) {
        failData(url, ErrorKind::InvalidRequest, QStringLiteral("下载地址无效。"));
        return;
    }
    Request *request = m_requests.value(reply);
    request->maxDataBytes = maxBytes > 0 ? maxBytes : m_timing.maxDataBytes;
    reply->setReadBufferSize(kReplyReadBufferBytes);
    startTimer(reply, request, m_timing.requestTimeoutMs);
    // The document is held in memory: it is taken as it arrives, so the reply
    // buffers little, and a reply beyond the limit ends at once.
    const auto take = [this, reply] {
        Request *current = m_requests.value(reply);
        if (!current || current->tooLarge || !reply->isReadable())
            return;
        if (takeReplyBody(reply, &current->data, current->maxDataBytes)) {
            current->tooLarge = true;
            // Frees what was gathered before aborting; the flag keeps later calls from collecting
            // more and makes finishData() report the size limit instead of a network error.
            current->data.clear();
            reply->abort();
        }
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        Request *current = m_requests.value(reply);
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // Refuses on the announced length, before the body is transferred: with a limit of 1000 a
        // Content-Length of 1001 ends the request, 1000 does not. Without the header, the count in
        // take still applies.
        if (current && !current->tooLarge && length.isValid() && length.toLongLong() > current->maxDataBytes) {
            current->tooLarge = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::readyRead, this, take);
    // Bytes may have arrived since the last readyRead, so the rest is collected before the outcome
    // is judged.
    connect(reply, &QNetworkReply::finished, this, [this, reply, take] {
        take();
        finishData(reply);
    });
}

// The order of the tests matters: a cancel and an oversized body both end in abort(), which leaves
// an error on the reply, so they must be recognised before failedReply() would call them network
// failures.
void DownloadManager::finishData(QNetworkReply *reply)
{
    Request *request = m_requests.value(reply);
    if (!request)
        return;
    const QString url = request->url;
    if (request->cancelRequested) {
        cleanUp(reply, false);
        emit requestCancelled(url);
        return;
    }
    if (request->tooLarge) {
        const qint64 limit = request->maxDataBytes;
        cleanUp(reply, false);
        failData(url, ErrorKind::ServerContent, QStringLiteral("数据过大：超过 %1 字节。").arg(limit));
        return;
    }
    if (failedReply(reply)) {
        const QString text = request->timedOut ? QStringLiteral("请求数据超时。") : reply->errorString();
        cleanUp(reply, false);
        failData(url, ErrorKind::Network, text);
        return;
    }
    const QByteArray data = request->data;
    cleanUp(reply, false);
    emit dataReady(url, data);
}

// All refusals are reported through the failure signals, and the checks run before a file is
// created or a request sent. An empty savePath picks a name in the cache directory; an empty
// checksum skips that check.
void DownloadManager::download(const QString &url, const QString &expectedMd5, const QString &savePath,
                               const QString &expectedSha256)
{
    // One address can have only one download or extraction at a time, because m_extractions is
    // keyed by address and cancel and resume find their work by it.
    if (isBusy(url)) {
        failDownload(url, ErrorKind::Busy, QStringLiteral("该地址已有正在执行的请求。"));
        return;
    }
    static const QRegularExpression sha256Pattern(QStringLiteral("^[0-9a-f]{64}$"));
    const QString sha256 = expectedSha256.trimmed().toLower();
    if (!sha256.isEmpty() && !sha256Pattern.match(sha256).hasMatch()) {
        failDownload(url, ErrorKind::InvalidRequest, QStringLiteral("SHA-256 格式无效。"));
        return;
    }
    bool md5Valid = false;
    const QString md5 = normalizedMd5(expectedMd5, &md5Valid);
    // A checksum that was given but cannot be used refuses the download; ignoring it would drop
    // the verification the caller asked for.
    if (!expectedMd5.trimmed().isEmpty() && !md5Valid) {
        failDownload(url, ErrorKind::InvalidRequest, QStringLiteral("MD5 格式无效。"));
        return;
    }

    QString targetPath = QDir::fromNativeSeparators(savePath.trimmed());
    if (targetPath.isEmpty()) {
        QString name = QUrl::fromUserInput(url).fileName(QUrl::FullyDecoded);
        // "." and ".." name folders, not files.
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            name.clear();
        if (name.isEmpty())
            name = QUuid::createUuid().toString(QUuid::WithoutBraces);
        targetPath = cacheDirectory() + QLatin1Char('/') + name;
        // Two addresses may end in the same name (.../a/pack.zip, .../b/pack.zip);
        // while one is in flight the other gets a name of its own, so neither
        // writes into or installs the other's bytes.
        if (targetTaken(url, targetPath)) {
            const QFileInfo info(targetPath);
            // Eight hex digits of the address's MD5, used for naming only. The same address thus
            // gets the same name again: "pack.zip" becomes "pack-" plus the digits plus ".zip".
            const QString tag = QString::fromLatin1(
                QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Md5).toHex().left(8));
            targetPath = info.path() + QLatin1Char('/') + info.completeBaseName() + QLatin1Char('-') + tag
                + (info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix());
        }
    }
    if (targetPath.isEmpty()) {
        failDownload(url, ErrorKind::InvalidRequest, QStringLiteral("无法确定下载文件保存路径。"));
        return;
    }
    // Covers paths chosen by the caller, which get no substitute name, as well as the tagged name
    // made above.
    if (targetTaken(url, targetPath)) {
        failDownload(url, ErrorKind::Busy, QStringLiteral("另一个下载正在写入该文件：%1").arg(targetPath));
        return;
    }

    const QDir targetDir = QFileInfo(targetPath).absoluteDir();
    if (!targetDir.exists() && !QDir().mkpath(targetDir.absolutePath())) {
        failDownload(url, ErrorKind::Storage, QStringLiteral("无法创建下载目录：%1").arg(targetDir.absolutePath()));
        return;
    }
    // Lies next to the target, so the final rename stays within one folder, and an existing target
    // is left alone until the new bytes have passed their checks. A leftover from an earlier run
    // is removed first.
    const QString tempPath = targetPath + QStringLiteral(".downloading");
    if (QFileInfo::exists(tempPath) && !QFile::remove(tempPath)) {
        failDownload(url, ErrorKind::Storage, QStringLiteral("无法清理临时下载文件：%1").arg(tempPath));
        return;
    }
    // Unbuffered, so a failing write shows at the chunk that failed.
    auto file = std::make_unique<QFile>(tempPath);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        failDownload(url, ErrorKind::Storage, QStringLiteral("无法创建下载文件：%1").arg(file->errorString()));
        return;
    }

    QNetworkReply *reply = send(FileDownload, url);
    if (reply)
        reply->setReadBufferSize(kRunningReadBufferBytes);
    // The temporary file was already created above, and with no record to own it cleanUp() cannot
    // remove it, so it is removed here.
    if (!reply) {
        file->close();
        file->remove();
        failDownload(url, ErrorKind::InvalidRequest, QStringLiteral("下载地址无效。"));
        return;
    }
    Request *request = m_requests.value(reply);
    request->expectedMd5 = md5Valid ? md5 : QString();
    request->targetPath = targetPath;
    request->tempPath = tempPath;
    // From here the record owns the file, and cleanUp() closes it on every way out.
    request->file = std::move(file);
    request->hash = std::make_unique<QCryptographicHash>(QCryptographicHash::Md5);
    request->expectedSha256 = sha256;
    if (!sha256.isEmpty())
        request->sha256 = std::make_unique<QCryptographicHash>(QCryptographicHash::Sha256);
    const QString cache = QFileInfo(cacheDirectory()).absoluteFilePath();
    // Only a ZIP inside the cache is unpacked, and always into the cache root, even from a
    // subfolder. The added slash keeps a sibling folder whose name merely starts the same, such as
    // "zirIviri2", from matching.
    if (QFileInfo(targetPath).suffix().compare(QLatin1String("zip"), Qt::CaseInsensitive) == 0
        && QFileInfo(targetPath).absoluteFilePath().startsWith(cache + QLatin1Char('/'), Qt::CaseInsensitive))
        request->extractTo = cache;

    startTimer(reply, request, m_timing.stallTimeoutMs);
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        Request *current = m_requests.value(reply);
        if (current && !current->paused)
            readPending(reply);
    });
    connect(reply, &QNetworkReply::downloadProgress, this,
            [this, reply](qint64 received, qint64 total) { onDownloadProgress(reply, received, total); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { finishDownload(reply); });
    // Emitted last, when record, timer and connections are complete, so a handler may pause or
    // cancel the download right away.
    emit downloadStarted(url, targetPath);
}

// Moves what the reply holds to the file and the hashes and restarts the stall timer. False means
// that the record is gone, after a write error already reported here, so the caller must not touch
// its Request pointer again.
bool DownloadManager::readPending(QNetworkReply *reply)
{
    Request *request = m_requests.value(reply);
    if (!request)
        return false;
    // An aborted reply is closed; there is nothing left to read then.
    const QByteArray chunk = reply->isReadable() ? reply->readAll() : QByteArray();
    if (!chunk.isEmpty()) {
        // A short write (the disk filled up mid-chunk) sets no error; the write
        // of the rest then fails with the system's reason, which the user sees.
        qint64 written = 0;
        // With a chunk of 100 bytes of which the disk takes 60, the next turn offers the remaining
        // 40 from offset 60; if that returns 0 or -1, written stays at 60 and the download fails
        // below.
        while (written < chunk.size()) {
            const qint64 count = request->file->write(chunk.constData() + written, chunk.size() - written);
            if (count <= 0)
                break;
            written += count;
        }
        if (written == chunk.size()) {
            // The hashes see just the bytes that were fully written, in file order, so the digest
            // describes the file on disk.
            request->hash->addData(chunk);
            if (request->sha256)
                request->sha256->addData(chunk);
        } else if (!request->done) {
            // Reported once: the request ends here, before the reply's own finish.
            request->done = true;
            const QString url = request->url;
            const QString text = QStringLiteral("写入下载文件失败：%1").arg(request->file->errorString());
            // Keeps the abort below from calling finishDownload() for a record that cleanUp() has
            // deleted.
            reply->disconnect(this);
            cleanUp(reply, true);
            reply->abort();
            failDownload(url, ErrorKind::Storage, text);
            return false;
        }
    }
    request->timer->start();
    return true;
}

void DownloadManager::onDownloadProgress(QNetworkReply *reply, qint64 received, qint64 total)
{
    Request *request = m_requests.value(reply);
    // A late report must not restart the timer that pauseAll() stopped, or a paused download could
    // time out.
    if (!request || request->paused)
        return;
    request->timer->start();
    emit downloadProgress(request->url, received, total);
}

// Drains the reply, closes the file, then tests in turn for cancel, transport failure and wrong
// checksums; only after that is the target replaced. A download can also finish while paused, and
// the pause then carries over to its extraction.
void DownloadManager::finishDownload(QNetworkReply *reply)
{
    if (!readPending(reply))
        return;
    Request *request = m_requests.value(reply);
    // Closed before the removals and the rename below, which Windows refuses for an open file.
    request->file->close();
    const QString url = request->url;
    const QString targetPath = request->targetPath;

    if (request->cancelRequested) {
        cleanUp(reply, true);
        emit requestCancelled(url);
        return;
    }
    if (failedReply(reply)) {
        const QString text = request->timedOut ? QStringLiteral("下载超时。") : reply->errorString();
        cleanUp(reply, true);
        failDownload(url, ErrorKind::Network, text);
        return;
    }
    if (!request->expectedMd5.isEmpty()) {
        const QString actual = QString::fromLatin1(request->hash->result().toHex());
        if (actual != request->expectedMd5) {
            const QString text = QStringLiteral("MD5 校验失败，期望 %1，实际 %2。").arg(request->expectedMd5, actual);
            cleanUp(reply, true);
            failDownload(url, ErrorKind::Verification, text);
            return;
        }
    }
    if (request->sha256) {
        const QString actual = QString::fromLatin1(request->sha256->result().toHex());
        if (actual != request->expectedSha256) {
            const QString text =
                QStringLiteral("SHA-256 校验失败，期望 %1，实际 %2。").arg(request->expectedSha256, actual);
            cleanUp(reply, true);
            failDownload(url, ErrorKind::Verification, text);
            return;
        }
    }
    // QFile::rename() does not overwrite, so an existing target has to go first. A download that
    // failed its checks never gets here and leaves the old file in place.
    if (QFileInfo::exists(targetPath) && !QFile::remove(targetPath)) {
        cleanUp(reply, true);
        failDownload(url, ErrorKind::Storage, QStringLiteral("无法替换已有文件：%1").arg(targetPath));
        return;
    }
    if (!QFile::rename(request->tempPath, targetPath)) {
        cleanUp(reply, true);
        failDownload(url, ErrorKind::Storage, QStringLiteral("无法保存下载文件：%1").arg(targetPath));
        return;
    }
    const QString extractTo = request->extractTo;
    const bool paused = request->paused;
    // The temporary file now bears its final name, so nothing is removed. The record is deleted
    // here, which is why address, target, destination and pause state were copied.
    cleanUp(reply, false);
    if (extractTo.isEmpty())
        emit downloadFinished(url, targetPath);
    else
        startExtraction(url, targetPath, extractTo, paused);
}

// Takes the record out of the map first, so a second call for the same reply does nothing. The
// reply is deleted later rather than at once because this usually runs inside one of its own
// signals.
void DownloadManager::cleanUp(QNetworkReply *reply, bool removeTemporary)
{
    Request *request = m_requests.take(reply);
    if (!request)
        return;
    if (request->timer)
        request->timer->stop();
    if (request->file) {
        request->file->close();
        if (removeTemporary && !request->tempPath.isEmpty())
            QFile::remove(request->tempPath);
    }
    delete request;
    reply->disconnect(this);
    reply->deleteLater();
}

// Hands the archive to a job from the factory; downloadFinished is held back until that job
// succeeds. Without a factory, or when it returns null, the download is reported as failed with an
// internal error.
void DownloadManager::startExtraction(const QString &url, const QString &archivePath, const QString &destination,
                                      bool paused)
{
    ArchiveJob *job = m_archiveJobFactory ? m_archiveJobFactory(archivePath, destination, this) : nullptr;
    if (!job) {
        const QString error = QStringLiteral("no archive job available");
        qWarning().noquote() << "[Resource ZIP] Extraction failed:" << archivePath << error;
        failDownload(url, ErrorKind::Internal, archiveFailedText(error));
        return;
    }
    // Registered before extractionStarted goes out, so a handler already finds the address busy
    // and can pause or cancel it.
    m_extractions.insert(url, Extraction{job, paused, archivePath});
    job->setPaused(paused);
    connect(job, &ArchiveJob::finished, this, [this, job, url, archivePath](bool success, const QString &error) {
        onExtractionFinished(job, url, archivePath, success, error);
    });
    qInfo().noquote() << "[Resource ZIP] Extracting:" << archivePath << "to:" << destination;
    emit extractionStarted(url);
    // A handler of extractionStarted may have cancelled, which removes the entry; the job is
    // started only while it is still the registered one.
    if (m_extractions.value(url).job == job)
        job->start();
}

void DownloadManager::onExtractionFinished(ArchiveJob *job, const QString &url, const QString &archivePath, bool success,
                                           const QString &error)
{
    // Removed before any signal, so a handler may download the same address again. The job is only
    // scheduled for deletion and can still be asked for its error kind below.
    m_extractions.remove(url);
    job->deleteLater();
    if (success) {
        qInfo().noquote() << "[Resource ZIP] Extracted and removed:" << archivePath;
        emit downloadFinished(url, archivePath);
        return;
    }
    qWarning().noquote() << "[Resource ZIP] Extraction failed:" << archivePath << error;
    failDownload(url, job->errorKind(), archiveFailedText(error));
}

// Works on copies of the keys and looks each one up again, because a handler of downloadPaused may
// remove entries during the loop. Size probes and in-memory fetches are not paused and keep their
// time limits.
void DownloadManager::pauseAll()
{
    const QStringList urls = m_extractions.keys();
    for (const QString &url : urls) {
        auto it = m_extractions.find(url);
        if (it == m_extractions.end() || it->paused || !it->job)
            continue;
        it->paused = true;
        it->job->setPaused(true);
        emit downloadPaused(url);
    }
    const QList<QNetworkReply *> replies = m_requests.keys();
    for (QNetworkReply *reply : replies) {
        Request *request = m_requests.value(reply);
        if (!request || request->kind != FileDownload || request->paused)
            continue;
        request->paused = true;
        // Without this the stall limit would end a download that is paused for longer than it
        // allows.
        request->timer->stop();
        // Takes no more data from the connection while paused.
        reply->setReadBufferSize(1);
        emit downloadPaused(request->url);
    }
}

// An extraction takes precedence over downloads. It is reported as resumed even if it was not
// paused, but its job is only touched if it was.
void DownloadManager::resume(const QString &url)
{
    auto it = m_extractions.find(url);
    if (it != m_extractions.end()) {
        const bool wasPaused = it->paused;
        // Copied out because the handler of downloadResumed may remove the entry and leave the
        // iterator invalid; the guarded pointer turns null if the job is deleted.
        const QPointer<ArchiveJob> job = it->job;
        it->paused = false;
        // Reported before the job goes on, which may finish at once.
        emit downloadResumed(url);
        if (wasPaused && job)
            job->setPaused(false);
        return;
    }
    resumeDownloads(&url);
}

void DownloadManager::resumeAll()
{
    const QStringList urls = m_extractions.keys();
    for (const QString &url : urls)
        resume(url);
    resumeDownloads(nullptr);
}

// A null url resumes every paused download, otherwise only the one with that address.
void DownloadManager::resumeDownloads(const QString *url)
{
    const QList<QNetworkReply *> replies = m_requests.keys();
    for (QNetworkReply *reply : replies) {
        Request *request = m_requests.value(reply);
        if (!request || request->kind != FileDownload || !request->paused || (url && request->url != *url))
            continue;
        request->paused = false;
        reply->setReadBufferSize(kRunningReadBufferBytes);
        // Copied because readPending() deletes the record when writing fails.
        const QString requestUrl = request->url;
        // Reads at once: data buffered during the pause has already had its readyRead, and no
        // other need follow. If the write fails, the failure has been reported and no resume is
        // announced.
        if (!readPending(reply))
            continue;
        request->timer->start();
        emit downloadResumed(requestUrl);
    }
}

// A negative kind matches every request and ignores url. The keys are copied because abort()
// triggers finish handlers that remove records from the map, and those handlers also send
// requestCancelled.
void DownloadManager::abortAll(int kind, const QString &url)
{
    const QList<QNetworkReply *> replies = m_requests.keys();
    for (QNetworkReply *reply : replies) {
        Request *request = m_requests.value(reply);
        if (!request || (kind >= 0 && (request->kind != kind || request->url != url)))
            continue;
        request->cancelRequested = true;
        reply->abort();
    }
}

void DownloadManager::cancelSizeRequest(const QString &url)
{
    abortAll(SizeProbe, url);
}

void DownloadManager::cancelDataRequest(const QString &url)
{
    abortAll(DataFetch, url);
}

void DownloadManager::cancelAll()
{
    // The map is emptied before the signals, so a handler that calls isBusy() finds these
    // addresses free. Extractions report their cancel here, while the remaining requests report
    // theirs from their finish handlers.
    const QHash<QString, Extraction> extractions = m_extractions;
    m_extractions.clear();
    for (auto it = extractions.constBegin(); it != extractions.constEnd(); ++it) {
        if (ArchiveJob *job = it->job.data()) {
            job->cancel();
            job->deleteLater();
        }
        emit requestCancelled(it.key());
    }
    abortAll(-1, QString());
}

// Counts downloads and extractions only; a size probe or in-memory fetch of the same address does
// not block a download.
bool DownloadManager::isBusy(const QString &url) const
{
    if (isExtracting(url))
        return true;
    for (const Request *request : m_requests) {
        if (request->kind == FileDownload && request->url == url)
            return true;
    }
    return false;
}

// Ignores case, since "Pack.zip" and "pack.zip" are one file on Windows. Entries of the same
// address are skipped, and an archive still being unpacked counts as taken because its job works
// on that file.
bool DownloadManager::targetTaken(const QString &url, const QString &path) const
{
    const QString wanted = QFileInfo(path).absoluteFilePath();
    for (const Request *request : m_requests) {
        if (request->kind == FileDownload && request->url != url
            && QFileInfo(request->targetPath).absoluteFilePath().compare(wanted, Qt::CaseInsensitive) == 0)
            return true;
    }
    for (auto it = m_extractions.cbegin(); it != m_extractions.cend(); ++it) {
        if (it.key() != url && QFileInfo(it->archivePath).absoluteFilePath().compare(wanted, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool DownloadManager::isExtracting(const QString &url) const
{
    return m_extractions.contains(url);
}

// Includes paused downloads. Archives being unpacked are absent, as they already carry their final
// names.
QStringList DownloadManager::activeTemporaryFiles() const
{
    QStringList paths;
    for (const Request *request : m_requests) {
        if (request->kind == FileDownload && !paths.contains(request->tempPath))
            paths.append(request->tempPath);
    }
    return paths;
}

#include "downloadmanager.moc"
