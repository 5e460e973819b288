/*
 * Fetches a URL into memory while blocking the caller, and extends the certificate authorities of
 * the process's default TLS configuration. fetchUrl repeats fetchUrlOnce for as long as the
 * handshake is what failed. Each attempt builds its own manager and reply, whose signal handlers
 * fill or discard one shared body while waitForReply runs the event loop. The result is judged in
 * one place after that wait: cancel first, then timeout, then size, then the reply's own status.
 */
#include "net/networkfetch.h"

#include "app/controlflag.h"
#include "app/enginemessages.h"
#include "app/runlog.h"
#include "net/networkrequest.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStringList>

#include <memory>

namespace {

QString commonNames(const QStringList &names) { return names.join(QStringLiteral(", ")); }

} // namespace

// The default configuration is replaced only after the file has been read and has yielded a
// certificate, so a failed call leaves the trusted authorities as they were.
bool addTrustedCertificateFile(const QString &path, QString *errorText)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (errorText)
            *errorText = QStringLiteral("无法读取证书文件：%1（%2）").arg(path, file.errorString());
        return false;
    }
    // fromData reports no error of its own; text without a readable PEM certificate simply gives
    // an empty list.
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (certificates.isEmpty()) {
        if (errorText)
            *errorText = QStringLiteral("证书文件中没有 PEM 证书：%1").arg(path);
        return false;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // A configuration with CA certificates of its own no longer loads the
    // system's on demand, so they join the list explicitly.
    QList<QSslCertificate> authorities = configuration.caCertificates();
    // The duplicate check keeps the list from growing when a certificate is already known, for
    // instance when the same file is added twice. The count logged below is the number in the
    // file, not the number newly added.
    for (const QSslCertificate &certificate : QSslConfiguration::systemCaCertificates() + certificates) {
        if (!authorities.contains(certificate))
            authorities.append(certificate);
    }
    configuration.setCaCertificates(authorities);
    // The configuration edited above is a copy, so nothing takes effect until it is set as the
    // default here.
    QSslConfiguration::setDefaultConfiguration(configuration);
    qInfo().noquote().nospace() << "[TLS] 已信任证书文件： file=" << path << " count=" << certificates.size();
    return true;
}

// Connected to sslErrors in fetchUrlOnce. It only logs and never tells the reply to go on, so Qt
// ends the reply with a handshake error, which fetchUrl then treats as a reason to retry.
void logCertificateErrors(const QUrl &url, const QList<QSslError> &errors)
{
    markRunLogProblem();
    for (const QSslError &error : errors) {
        const QSslCertificate cert = error.certificate();
        qWarning().noquote() << "[TLS] 证书验证错误：" << url.toString()
                             << "code=" << static_cast<int>(error.error())
                             << "detail=" << error.errorString()
                             << "subject=" << commonNames(cert.subjectInfo(QSslCertificate::CommonName))
                             << "issuer=" << commonNames(cert.issuerInfo(QSslCertificate::CommonName))
                             << "effective=" << cert.effectiveDate().toString(Qt::ISODate)
                             << "expiry=" << cert.expiryDate().toString(Qt::ISODate)
                             << "sha256=" << QString::fromLatin1(cert.digest(QCryptographicHash::Sha256).toHex());
    }
}

bool fetchUrlOnce(const QUrl &url, const std::atomic<int> *cancelFlag, QByteArray *data, QString *errorText,
                  bool *handshakeFailed, const NetworkFetchTimings &timings)
{
    // Reset before the first return, so an invalid address also leaves a defined value.
    if (handshakeFailed)
        *handshakeFailed = false;
    const QString address = url.toString();
    // A text without a scheme can still be a valid relative QUrl, but there is no protocol to
    // fetch it with, so it is refused as well.
    if (!url.isValid() || url.scheme().isEmpty()) {
        if (errorText)
            *errorText = QStringLiteral("网络文件地址无效：%1").arg(address);
        return false;
    }

    // Declared before the reply, so the manager outlives it on every way out.
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.get(makeNetworkRequest(url)));
    QObject::connect(reply.get(), &QNetworkReply::sslErrors,
                     [url](const QList<QSslError> &errors) { logCertificateErrors(url, errors); });
    QNetworkReply *rawReply = reply.get();
    rawReply->setReadBufferSize(kReplyReadBufferBytes);
    bool oversized = false;
    QByteArray body;
    // Taken as it arrives, so the reply never buffers more than a chunk
    // beyond what is kept.
    const auto take = [&]() {
        if (oversized)
            return;
        // True means the body reached limit + 1 bytes; a body of exactly maxBodyBytes is still
        // accepted. The flag is set before abort() because aborting emits the reply's signals at
        // once, and the wait then ends as Finished, leaving only the flag to tell the reason.
        if (takeReplyBody(rawReply, &body, timings.maxBodyBytes)) {
            oversized = true;
            body.clear();
            rawReply->abort();
        }
    };
    QObject::connect(rawReply, &QNetworkReply::metaDataChanged, [&]() {
        const QVariant length = rawReply->header(QNetworkRequest::ContentLengthHeader);
        // A declared length above the limit ends the request before the body is transferred. A
        // missing or too small Content-Length is caught by take() instead.
        if (!oversized && length.isValid() && length.toLongLong() > timings.maxBodyBytes) {
            oversized = true;
            rawReply->abort();
        }
    });
    QObject::connect(rawReply, &QIODevice::readyRead, take);
    const bool timedOut =
        waitForReply(rawReply, timings.requestTimeoutMs, timings.cancelPollMs, cancelFlag) == WaitOutcome::TimedOut;

    bool ok = false;
    QString message;
    // The flag is read again rather than taken from the wait's outcome, so a cancel wins even when
    // the reply finished at the same moment.
    if (isFlagSet(cancelFlag)) {
        qInfo() << "[TLS/网络] 请求已取消。";
        message = EngineMessages::updateCancelled();
    } else if (timedOut) {
        qWarning().noquote() << "[TLS/网络] 请求超时（30秒）：" << address;
        message = QStringLiteral("获取网络文件超时：%1").arg(address);
    } else if (oversized) {
        qWarning().noquote() << "[TLS/网络] 响应内容过大，已中止：" << address << "limit=" << timings.maxBodyBytes;
        message = QStringLiteral("获取网络文件失败：%1（内容超过 %2 字节）").arg(address).arg(timings.maxBodyBytes);
    } else {
        const int status = rawReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QNetworkReply::NetworkError error = rawReply->error();
        // Status 0 means the reply carries no HTTP status, as with schemes other than HTTP. Any
        // other status outside 200 to 299 fails, even when Qt reports no error.
        if (error == QNetworkReply::NoError && (status == 0 || (status >= 200 && status <= 299))) {
            // Collects what is still buffered after the last readyRead. These bytes can be the
            // ones that pass the limit, hence the second check of oversized.
            take();
            if (oversized) {
                qWarning().noquote() << "[TLS/网络] 响应内容过大，已中止：" << address << "limit=" << timings.maxBodyBytes;
                message = QStringLiteral("获取网络文件失败：%1（内容超过 %2 字节）").arg(address).arg(timings.maxBodyBytes);
            } else {
                if (data)
                    *data = body;
                ok = true;
            }
        } else {
            // The only place that reports a handshake failure, so cancelled, timed out and
            // oversized attempts are not retried.
            if (handshakeFailed && error == QNetworkReply::SslHandshakeFailedError)
                *handshakeFailed = true;
            qWarning().noquote() << "[TLS/网络] 请求失败：" << address
                                 << "finalUrl=" << rawReply->url().toString()
                                 << "networkError=" << static_cast<int>(error)
                                 << "httpStatus=" << status
                                 << "reason=" << rawReply->errorString();
            message = QStringLiteral("获取网络文件失败：%1（%2）").arg(address, rawReply->errorString());
        }
    }
    // The handlers hold references to locals declared after the reply, which would be destroyed
    // before it. Deleting the reply here removes the connections while those locals still exist.
    reply.reset();

    if (!ok && errorText)
        *errorText = message;
    return ok;
}

bool fetchUrl(const QUrl &url, const std::atomic<int> *cancelFlag, QByteArray *data, QString *errorText,
              const NetworkFetchTimings &timings)
{
    qInfo().noquote() << "[TLS] 请求环境：Qt=" << qVersion()
                      << "supportsSsl=" << (QSslSocket::supportsSsl() ? 1 : 0)
                      << "buildLibrary=" << QSslSocket::sslLibraryBuildVersionString()
                      << "runtimeLibrary=" << QSslSocket::sslLibraryVersionString();

    // With the defaults, failed handshakes in attempts 1, 2 and 3 are followed by waits of 1000,
    // 2000 and 3000 ms. A fourth failure ends the loop without waiting, so the waits add up to 6 s
    // at most.
    int delayMs = timings.firstRetryDelayMs;
    QString lastError;
    for (int attempt = 1;; ++attempt) {
        qInfo().noquote() << "[TLS/网络] 请求开始：" << url.toString()
                          << "attempt=" << attempt << "/" << timings.maxAttempts;
        bool handshakeFailed = false;
        QByteArray body;
        if (fetchUrlOnce(url, cancelFlag, &body, &lastError, &handshakeFailed, timings)) {
            if (data)
                *data = body;
            if (errorText)
                errorText->clear();
            qInfo() << "[TLS/网络] 请求成功：attempt=" << attempt;
            return true;
        }
        if (!handshakeFailed || isFlagSet(cancelFlag))
            break;

        markRunLogProblem();
        if (attempt >= timings.maxAttempts) {
            qWarning() << "[TLS] 握手重试次数已用尽。";
            break;
        }
        qWarning() << "[TLS] 握手失败，等待后重试，毫秒：" << delayMs;
        waitOrCancel(delayMs, timings.cancelPollMs, cancelFlag);
        if (isFlagSet(cancelFlag)) {
            // lastError still holds the handshake message of the failed attempt, so it is replaced
            // by the cancel text.
            lastError = EngineMessages::updateCancelled();
            qInfo() << "[TLS] 等待重试期间取消。";
            break;
        }
        delayMs += timings.retryDelayStepMs;
    }

    // On failure the caller's buffer is emptied, so content from before the call cannot pass for a
    // result.
    if (data)
        data->clear();
    if (errorText)
        *errorText = lastError;
    return false;
}
