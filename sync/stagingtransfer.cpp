#include "sync/stagingtransfer.h"

#include "app/controlflag.h"
#include "app/enginemessages.h"
#include "app/failure.h"
#include "net/networkrequest.h"
#include "platform/fileattributes.h"
#include "platform/fileoperations.h"
#include "platform/filesystemsync.h"
#include "sync/filehash.h"
#include "sync/updatemanifest.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

// What the network layer may hold for a transfer before the connection waits
// for us. Unlimited, a connection faster than the disk piles the file up in
// memory; bounded, memory stays flat however large the file.
constexpr qint64 kReadBufferBytes = 1024 * 1024;

// Written data is handed to the disk in pieces of this size while the rest still
// arrives, so the flush before the commit finds little left to do and a large
// file never piles up in the page cache.
constexpr qint64 kWriteBackChunkBytes = 8 * 1024 * 1024;

// Workers create the parent folders of their files at the same time; one at a time
// keeps two of them from racing on a shared missing parent.
QMutex &parentFolderMutex()
{
    static QMutex mutex;
    return mutex;
}

void setFlag(bool *target, bool value)
{
    if (target)
        *target = value;
}

} // namespace

void removeTemporary(const QString &path)
{
    QString error;
    if (!removeFileEntry(path, &error))
        qWarning().noquote() << "[文件更新] cannot remove a temporary file:" << QDir::toNativeSeparators(path) << error;
}

bool isTransferStopped(const StagingTransferFlags &flags)
{
    return isFlagSet(flags.cancelFlag) || isFlagSet(flags.failedFlag);
}

bool isTransferHeld(const StagingTransferFlags &flags)
{
    return isFlagSet(flags.pausedFlag) || isIssuePromptOpen(flags.issueState);
}

QString fileUrlText(const QString &downloadBaseUrl, const QString &relativePath)
{
    QString text = downloadBaseUrl.trimmed();
    if (!text.endsWith(QLatin1Char('/')))
        text += QLatin1Char('/');
    QStringList encoded;
    const QStringList segments = relativePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &segment : segments) {
        // toPercentEncoding leaves exactly the unreserved set (letters, digits, "-._~") alone.
        encoded << QString::fromLatin1(QUrl::toPercentEncoding(segment));
    }
    return text + encoded.join(QLatin1Char('/'));
}

QUrl fileUrl(const QString &downloadBaseUrl, const QString &relativePath)
{
    return QUrl::fromUserInput(fileUrlText(downloadBaseUrl, relativePath));
}

StagingTransfer::StagingTransfer(QNetworkAccessManager *networkManager, const StagingTransferFlags &flags,
                                 const StagingTransferTimings &timings)
    : m_networkManager(networkManager), m_flags(flags), m_timings(timings)
{
}

bool StagingTransfer::openTemporaryFile(const QString &stagedPath, const QString &temporaryPath, QFile *file,
                                        StagingTransferResult *result)
{
    const auto storageError = [result](const QString &text) {
        result->error = text;
        result->storageFailure = true;
        return false;
    };
    const auto makeParents = [&]() {
        for (const QString &path : {stagedPath, temporaryPath}) {
            const QString parentPath = QFileInfo(path).absolutePath();
            if (m_madeFolders.contains(parentPath))
                continue;
            QMutexLocker locker(&parentFolderMutex());
            if (!createFolderPath(parentPath))
                return storageError(EngineMessages::cannotCreateParentFolder(parentPath));
            m_madeFolders.insert(parentPath);
        }
        return true;
    };
    if (!makeParents())
        return false;
    if (fileIdentity(temporaryPath).valid) { // anything there, a dangling link too
        if (!removeFileEntry(temporaryPath))
            return storageError(QStringLiteral("无法清理暂存临时文件：%1").arg(temporaryPath));
    }
    // Unbuffered, so a failing write (disk full, size limit) shows at the write that failed.
    QString openError;
    if (openFileForWriting(file, &openError))
        return true;
    // A folder removed since it was made: made again, as for a first file.
    const bool folderGone = !QFileInfo(QFileInfo(stagedPath).absolutePath()).isDir()
        || !QFileInfo(QFileInfo(temporaryPath).absolutePath()).isDir();
    if (folderGone) {
        m_madeFolders.clear();
        if (!makeParents())
            return false;
        if (openFileForWriting(file, &openError))
            return true;
    }
    return storageError(QStringLiteral("无法创建暂存文件：%1").arg(openError));
}

bool StagingTransfer::drain()
{
    Attempt &a = m_attempt;
    while (!a.writeFailed && !a.oversized && a.reply->bytesAvailable() > 0) {
        const QByteArray data = a.reply->readAll();
        if (data.isEmpty())
            break;
        a.receivedBytes += data.size();
        // The body of an error status is not the file: it must neither count against the
        // file's size nor be able to fill the disk, and the attempt fails anyway.
        const int status = a.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status != 0 && (status < 200 || status > 299)) {
            if (!a.wait->hasEnded())
                a.wait->restartDeadline();
            continue;
        }
        if (a.maxBytes >= 0 && a.receivedBytes > a.maxBytes) {
            a.oversized = true;
            a.reply->abort();
            return false;
        }
        if (!writeToFile(a.file, data.constData(), data.size(), &a.writeErrorText)) {
            a.writeFailed = true;
            a.reply->abort();
            return false;
        }
        m_hasher.add(data.constData(), data.size());
        if (a.head.size() < WrittenFileDigest::kHeadBytes)
            a.head += data.left(WrittenFileDigest::kHeadBytes - a.head.size());
        a.writtenBytes += data.size();
        if (m_bodyProgress)
            m_bodyProgress(a.writtenBytes);
        if (a.writtenBytes - a.writeBackFrom >= kWriteBackChunkBytes) {
            startWriteBack(*a.file, a.writeBackFrom, a.writtenBytes - a.writeBackFrom);
            a.writeBackFrom = a.writtenBytes;
        }
        if (!a.wait->hasEnded())
            a.wait->restartDeadline();
    }
    return !a.writeFailed && !a.oversized;
}

void StagingTransfer::applyHold()
{
    Attempt &a = m_attempt;
    const bool nowHeld = isTransferHeld(m_flags);
    if (nowHeld == a.held)
        return;
    a.held = nowHeld;
    if (a.held) {
        // A one-byte read buffer makes the network layer stop reading from the connection.
        a.reply->setReadBufferSize(1);
        a.wait->stopDeadline();
    } else {
        a.reply->setReadBufferSize(kReadBufferBytes);
        a.wait->restartDeadline();
        if (!drain())
            a.wait->finish();
    }
}

void StagingTransfer::onMetaDataChanged()
{
    Attempt &a = m_attempt;
    if (!a.wait || a.wait->hasEnded() || !a.refusedReply.isEmpty())
        return;
    // An error status ends the attempt at once: its body, however long, is not the file.
    const int status = a.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 400) {
        a.refusedReply = QStringLiteral("Error transferring %1 - server replied: %2")
                             .arg(a.reply->url().toString(),
                                  a.reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
    } else {
        // The digest is over the raw bytes, and a compressed reply could inflate without bound.
        const QByteArray encoding = a.reply->rawHeader(QByteArrayLiteral("Content-Encoding")).trimmed().toLower();
        if (!encoding.isEmpty() && encoding != "identity")
            a.refusedReply = QStringLiteral("compressed reply refused (Content-Encoding: %1)")
                                 .arg(QString::fromLatin1(encoding));
    }
    if (a.refusedReply.isEmpty())
        return;
    a.reply->abort();
    a.wait->finish();
}

void StagingTransfer::onReadyRead()
{
    if (m_attempt.held || !m_attempt.wait || m_attempt.wait->hasEnded())
        return;
    if (!drain())
        m_attempt.wait->finish();
}

StagingTransferResult StagingTransfer::commit(const QString &temporaryPath, const QString &stagedPath)
{
    StagingTransferResult result;
    result.storageFailure = true;
    if (fileIdentity(stagedPath).valid) {
        if (!removeFileEntry(stagedPath)) {
            removeTemporary(temporaryPath);
            result.error = QStringLiteral("无法替换旧暂存文件：%1").arg(stagedPath);
            return result;
        }
    }
    if (!renameFileEntry(temporaryPath, stagedPath)) {
        removeTemporary(temporaryPath);
        result.error = QStringLiteral("无法提交暂存文件：%1").arg(stagedPath);
        return result;
    }
    result.storageFailure = false;
    result.ok = true;
    return result;
}

bool StagingTransfer::Received::succeeded() const
{
    const bool httpOk = networkError == QNetworkReply::NoError && (httpStatus == 0 || (httpStatus >= 200 && httpStatus <= 299));
    return !timedOut && !cancelled && !writeFailed && !oversized && !refused && httpOk;
}

StagingTransfer::Received StagingTransfer::receive(const QUrl &url, QFile *file, qint64 maxBytes)
{
    QNetworkRequest request = makeNetworkRequest(url);
    // The file as it is stored: what the manifest's size and digest describe.
    request.setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity"));
    QNetworkReply *reply = m_networkManager->get(request);
    reply->setReadBufferSize(kReadBufferBytes);
    ReplyWait wait(reply, m_timings.inactivityTimeoutMs, m_timings.pollIntervalMs);
    m_attempt = Attempt();
    if (m_bodyProgress)
        m_bodyProgress(0);
    m_attempt.reply = reply;
    m_attempt.file = file;
    m_attempt.wait = &wait;
    m_attempt.maxBytes = maxBytes;
    m_hasher.reset();

    wait.setCancelCheck([this]() { return isTransferStopped(m_flags); });
    wait.setPollHook([this]() { applyHold(); });
    // A finished reply of a held transfer is taken up by the poll after the hold ends.
    wait.setFinishGate([this]() { return !m_attempt.held; });
    connect(reply, &QNetworkReply::metaDataChanged, this, &StagingTransfer::onMetaDataChanged);
    connect(reply, &QIODevice::readyRead, this, &StagingTransfer::onReadyRead);

    if (!isTransferStopped(m_flags)) {
        applyHold();
        if (!m_attempt.held)
            wait.restartDeadline();
    }
    const WaitOutcome outcome = wait.exec();
    disconnect(reply, nullptr, this, nullptr);

    Received received;
    received.cancelled = outcome == WaitOutcome::Cancelled;
    received.timedOut = outcome == WaitOutcome::TimedOut;
    if (!received.cancelled && !received.timedOut && !m_attempt.writeFailed && !m_attempt.oversized)
        drain();
    if (!m_attempt.writeFailed && !file->flush()) {
        m_attempt.writeFailed = true;
        m_attempt.writeErrorText = file->errorString();
    }
    // The file is complete: its last piece goes to the disk now, while other files
    // still download, instead of in one flush at the end.
    if (!m_attempt.writeFailed && !received.cancelled)
        startWriteBack(*file, m_attempt.writeBackFrom, 0);
    file->close();
    // Right after the write: the file the digest describes.
    received.written = fileIdentity(file->fileName());
    received.writeFailed = m_attempt.writeFailed;
    received.oversized = m_attempt.oversized;
    received.refused = !m_attempt.refusedReply.isEmpty();
    received.networkError = int(reply->error());
    received.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    received.networkErrorText = received.refused ? m_attempt.refusedReply : reply->errorString();
    received.writeErrorText = m_attempt.writeErrorText;
    received.receivedBytes = m_attempt.receivedBytes;
    received.head = m_attempt.head;
    delete reply;
    m_attempt = Attempt();
    return received;
}

StagingTransferResult StagingTransfer::failure(const Received &received, const QUrl &url,
                                               const QString &relativePath, qint64 maxBytes) const
{
    StagingTransferResult result;
    const bool httpOk = received.networkError == QNetworkReply::NoError
        && (received.httpStatus == 0 || (received.httpStatus >= 200 && received.httpStatus <= 299));
    result.storageFailure = received.writeFailed && !received.cancelled;
    result.retryable = (received.timedOut || received.oversized || received.refused || !httpOk) && !received.cancelled
        && !received.writeFailed;
    qWarning().noquote() << "[文件更新][请求结果]"
                         << "path=" << relativePath
                         << "networkError=" << received.networkError
                         << "httpStatus=" << received.httpStatus
                         << "receivedBytes=" << received.receivedBytes
                         << "timedOut=" << received.timedOut
                         << "cancelled=" << received.cancelled
                         << "writeFailed=" << received.writeFailed;
    if (received.cancelled) {
        result.error = EngineMessages::updateCancelled();
    } else if (received.timedOut) {
        result.error = QStringLiteral("下载文件超时：%1").arg(url.toString());
    } else if (received.writeFailed) {
        result.error = QStringLiteral("写入暂存文件失败：%1").arg(received.writeErrorText);
    } else if (received.oversized) {
        // Stopped early: the body had already outgrown the size the manifest promises.
        qWarning().noquote() << "[文件更新][超出清单大小]" << "path=" << relativePath
                             << "expectedSize=" << maxBytes << "receivedBytes=" << received.receivedBytes;
        result.error = EngineMessages::sizeMismatch(relativePath, maxBytes, received.receivedBytes);
    } else {
        result.error = QStringLiteral("下载文件失败：%1（%2）").arg(url.toString(), received.networkErrorText);
    }
    return result;
}

StagingTransferResult StagingTransfer::downloadToStaging(const QUrl &url, const QString &stagedPath,
                                                         const QString &temporaryPath, const QString &relativePath,
                                                         qint64 maxBytes)
{
    StagingTransferResult result;
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || !m_networkManager) {
        result.error = QStringLiteral("文件下载地址无效：%1").arg(url.toString());
        return result;
    }

    QFile file(temporaryPath);
    if (!openTemporaryFile(stagedPath, temporaryPath, &file, &result))
        return result;
    const Received received = receive(url, &file, maxBytes);
    if (!received.succeeded()) {
        removeTemporary(temporaryPath);
        return failure(received, url, relativePath, maxBytes);
    }
    StagingTransferResult committed = commit(temporaryPath, stagedPath);
    if (committed.ok) {
        committed.written.sha256 = m_hasher.result();
        committed.written.identity = received.written;
        committed.written.head = received.head;
        committed.written.headKnown = true;
    }
    return committed;
}

bool makeStagingParentFolder(const QString &filePath)
{
    QMutexLocker locker(&parentFolderMutex());
    return createFolderPath(QFileInfo(filePath).absolutePath());
}

bool verifyStagedFile(const QString &path, const ManifestFileEntry &entry, const std::atomic<int> *cancelFlag,
                      QString *errorText, bool *retryable, const WrittenFileDigest *written)
{
    setFlag(retryable, false);
    // Still the file that was written (same inode, size and time, so a regular
    // file): its digest from then holds, and one look at the entry suffices.
    const bool asWritten = written && !written->sha256.isEmpty() && fileIdentity(path) == written->identity;
    qint64 actualSize = asWritten ? written->identity.size : -1;
    if (!asWritten) {
        const QFileInfo info(path);
        if (entryKind(info) == EntryKind::File)
            actualSize = info.size();
    }
    if (actualSize < 0 || actualSize != entry.size) {
        setFlag(retryable, true);
        setError(errorText, EngineMessages::sizeMismatch(entry.path, entry.size, actualSize));
        return false;
    }
    QByteArray digest;
    if (asWritten) {
        if (isFlagSet(cancelFlag)) {
            setError(errorText, EngineMessages::updateCancelled());
            return false;
        }
        digest = written->sha256;
    } else if (!fileSha256(path, cancelFlag, &digest, errorText)) {
        return false;
    }
    if (digest != entry.sha256) {
        setFlag(retryable, true);
        setError(errorText, QStringLiteral("文件 SHA-256 校验失败：%1").arg(entry.path));
        return false;
    }
    return true;
}
