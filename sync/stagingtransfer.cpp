#include "sync/stagingtransfer.h"

#include "sync/filehash.h"
#include "sync/updatemanifest.h"

#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace {

// What the network layer may hold for a transfer before the connection waits
// for us. Unlimited, a connection faster than the disk piles the file up in
// memory; bounded, memory stays flat however large the file.
constexpr qint64 kReadBufferBytes = 1024 * 1024;

const char kUserAgent[] = "devezudaruru/1.0 (+QtNetwork)";

// Workers create the parent folders of their files at the same time; one at a time
// keeps two of them from racing on a shared missing parent.
QMutex &parentFolderMutex()
{
    static QMutex mutex;
    return mutex;
}

bool flagSet(const std::atomic<int> *flag)
{
    return flag && flag->load(std::memory_order_acquire) != 0;
}

void setFlag(bool *target, bool value)
{
    if (target)
        *target = value;
}

void setError(QString *target, const QString &text)
{
    if (target)
        *target = text;
}

} // namespace

bool isTransferStopped(const StagingTransferFlags &flags)
{
    return flagSet(flags.cancelFlag) || flagSet(flags.failedFlag);
}

bool isTransferHeld(const StagingTransferFlags &flags)
{
    return flagSet(flags.pausedFlag) || (flags.issueState && flags.issueState->load(std::memory_order_acquire) == 1);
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

bool downloadToStaging(QNetworkAccessManager *networkManager, const QUrl &url, const QString &stagedPath,
                       const QString &relativePath, const StagingTransferFlags &flags, QString *errorText,
                       bool *retryable, bool *storageFailure, qint64 maxBytes,
                       const StagingTransferTimings &timings)
{
    setFlag(retryable, false);
    setFlag(storageFailure, false);

    if (!url.isValid() || url.scheme().isEmpty() || !networkManager) {
        setError(errorText, QStringLiteral("文件下载地址无效：%1").arg(url.toString()));
        return false;
    }

    const QString parentPath = QFileInfo(stagedPath).absolutePath();
    {
        QMutexLocker locker(&parentFolderMutex());
        if (!QDir().mkpath(parentPath)) {
            setError(errorText, QStringLiteral("无法创建父目录：%1").arg(parentPath));
            setFlag(storageFailure, true);
            return false;
        }
    }

    const QString temporaryPath = stagedPath + QStringLiteral(".downloading");
    if (QFileInfo(temporaryPath).exists() || QFileInfo(temporaryPath).isSymLink()) {
        if (!QFile::remove(temporaryPath)) {
            setError(errorText, QStringLiteral("无法清理暂存临时文件：%1").arg(temporaryPath));
            setFlag(storageFailure, true);
            return false;
        }
    }
    QFile file(temporaryPath);
    // Unbuffered, so a failing write (disk full, size limit) shows at the write that failed.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        setError(errorText, QStringLiteral("无法创建暂存文件：%1").arg(file.errorString()));
        setFlag(storageFailure, true);
        return false;
    }

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArray(kUserAgent));
    QNetworkReply *reply = networkManager->get(request);
    reply->setReadBufferSize(kReadBufferBytes);

    QEventLoop loop;
    QTimer inactivityTimer;
    inactivityTimer.setSingleShot(true);
    inactivityTimer.setTimerType(Qt::PreciseTimer); // a coarse long timer may fire a second early
    inactivityTimer.setInterval(timings.inactivityTimeoutMs);
    QTimer pollTimer;
    pollTimer.setInterval(timings.pollIntervalMs);

    bool held = false;
    bool timedOut = false;
    bool cancelled = false;
    bool writeFailed = false;
    bool oversized = false;
    bool ended = false;
    qint64 receivedBytes = 0;
    QString writeErrorText;

    const auto endLoop = [&]() {
        ended = true;
        inactivityTimer.stop();
        pollTimer.stop();
        loop.quit();
    };
    // Reads what the reply holds and writes it out; returns false once the attempt is lost.
    const auto drain = [&]() -> bool {
        while (!writeFailed && !oversized && reply->bytesAvailable() > 0) {
            const QByteArray data = reply->readAll();
            if (data.isEmpty())
                break;
            receivedBytes += data.size();
            // The body of an error status is not the file: it must neither count against the
            // file's size nor be able to fill the disk, and the attempt fails anyway.
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status != 0 && (status < 200 || status > 299)) {
                if (!timedOut && !ended)
                    inactivityTimer.start();
                continue;
            }
            if (maxBytes >= 0 && receivedBytes > maxBytes) {
                oversized = true;
                reply->abort();
                return false;
            }
            if (file.write(data) != data.size()) {
                writeFailed = true;
                writeErrorText = file.errorString();
                reply->abort();
                return false;
            }
            if (!timedOut && !ended)
                inactivityTimer.start();
        }
        return !writeFailed && !oversized;
    };
    const auto applyHold = [&]() {
        const bool nowHeld = isTransferHeld(flags);
        if (nowHeld == held)
            return;
        held = nowHeld;
        if (held) {
            // A one-byte read buffer makes the network layer stop reading from the connection.
            reply->setReadBufferSize(1);
            inactivityTimer.stop();
        } else {
            reply->setReadBufferSize(kReadBufferBytes);
            if (!timedOut)
                inactivityTimer.start();
            drain();
        }
    };

    QObject::connect(reply, &QIODevice::readyRead, &loop, [&]() {
        if (held || ended)
            return;
        if (!drain())
            endLoop();
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, [&]() {
        if (!held && !ended)
            endLoop();
    });
    QObject::connect(&inactivityTimer, &QTimer::timeout, &loop, [&]() {
        if (ended)
            return;
        timedOut = true;
        reply->abort();
        endLoop();
    });
    QObject::connect(&pollTimer, &QTimer::timeout, &loop, [&]() {
        if (ended)
            return;
        if (isTransferStopped(flags)) {
            cancelled = true;
            reply->abort();
            endLoop();
            return;
        }
        applyHold();
        if (ended)
            return;
        if (writeFailed || oversized || (reply->isFinished() && !held))
            endLoop();
    });

    if (isTransferStopped(flags)) {
        cancelled = true;
        reply->abort();
    } else {
        applyHold();
        if (!held)
            inactivityTimer.start();
        pollTimer.start();
        if (!reply->isFinished() && !writeFailed && !oversized)
            loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    ended = true;
    inactivityTimer.stop();
    pollTimer.stop();
    QObject::disconnect(reply, nullptr, &loop, nullptr);

    if (!cancelled && !timedOut && !writeFailed && !oversized)
        drain();
    if (!writeFailed && !file.flush()) {
        writeFailed = true;
        writeErrorText = file.errorString();
    }
    file.close();

    const QNetworkReply::NetworkError networkError = reply->error();
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString networkErrorText = reply->errorString();
    delete reply;

    const bool httpOk = networkError == QNetworkReply::NoError && (httpStatus == 0 || (httpStatus >= 200 && httpStatus <= 299));
    if (!timedOut && !cancelled && !writeFailed && !oversized && httpOk) {
        if (QFileInfo(stagedPath).exists() || QFileInfo(stagedPath).isSymLink()) {
            if (!QFile::remove(stagedPath)) {
                QFile::remove(temporaryPath);
                setError(errorText, QStringLiteral("无法替换旧暂存文件：%1").arg(stagedPath));
                setFlag(storageFailure, true);
                return false;
            }
        }
        if (!QFile::rename(temporaryPath, stagedPath)) {
            QFile::remove(temporaryPath);
            setError(errorText, QStringLiteral("无法提交暂存文件：%1").arg(stagedPath));
            setFlag(storageFailure, true);
            return false;
        }
        return true;
    }

    QFile::remove(temporaryPath);
    setFlag(storageFailure, writeFailed && !cancelled);
    setFlag(retryable, (timedOut || oversized || !httpOk) && !cancelled && !writeFailed);
    qWarning().noquote() << "[文件更新][请求结果]"
                         << "path=" << relativePath
                         << "networkError=" << int(networkError)
                         << "httpStatus=" << httpStatus
                         << "receivedBytes=" << receivedBytes
                         << "timedOut=" << timedOut
                         << "cancelled=" << cancelled
                         << "writeFailed=" << writeFailed;
    if (cancelled) {
        setError(errorText, QStringLiteral("更新已取消。"));
    } else if (timedOut) {
        setError(errorText, QStringLiteral("下载文件超时：%1").arg(url.toString()));
    } else if (writeFailed) {
        setError(errorText, QStringLiteral("写入暂存文件失败：%1").arg(writeErrorText));
    } else if (oversized) {
        // Stopped early: the body had already outgrown the size the manifest promises.
        qWarning().noquote() << "[文件更新][超出清单大小]" << "path=" << relativePath
                             << "expectedSize=" << maxBytes << "receivedBytes=" << receivedBytes;
        setError(errorText, QStringLiteral("文件大小校验失败：%1，期望 %2 字节，实际 %3 字节")
                                .arg(relativePath).arg(maxBytes).arg(receivedBytes));
    } else {
        setError(errorText, QStringLiteral("下载文件失败：%1（%2）").arg(url.toString(), networkErrorText));
    }
    return false;
}

bool verifyStagedFile(const QString &path, const ManifestFileEntry &entry, const std::atomic<int> *cancelFlag,
                      QString *errorText, bool *retryable)
{
    setFlag(retryable, false);
    const QFileInfo info(path);
    const bool regular = info.exists() && info.isFile() && !info.isSymLink();
    const qint64 actualSize = regular ? info.size() : -1;
    if (!regular || actualSize != entry.size) {
        setFlag(retryable, true);
        setError(errorText, QStringLiteral("文件大小校验失败：%1，期望 %2 字节，实际 %3 字节")
                                .arg(entry.path).arg(entry.size).arg(actualSize));
        return false;
    }
    QByteArray digest;
    if (!fileSha256(path, cancelFlag, &digest, errorText))
        return false;
    if (digest != entry.sha256) {
        setFlag(retryable, true);
        setError(errorText, QStringLiteral("文件 SHA-256 校验失败：%1").arg(entry.path));
        return false;
    }
    return true;
}
