/*
 * Downloads the update manifest in one blocking call, with limits on time and size. The address
 * and the cancel flag are checked before any network object exists. A local wait then runs the
 * event loop while signal handlers move the body into memory piece by piece. Afterwards the
 * outcome is judged in a fixed order: cancel, timeout, size, network error, HTTP status. Only a
 * reply that passes them all reaches the caller's buffer.
 */
#include "sync/manifestfetch.h"

#include "app/controlflag.h"
#include "app/enginemessages.h"
#include "app/failure.h"
#include "net/networkrequest.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

#include <memory>

bool fetchUpdateManifest(const std::atomic<int> *cancelFlag, const QString &url, QByteArray *bytes,
                         QString *errorText, const ManifestFetchTimings &timings, ErrorKind *errorKind)
{
    const auto fail = [errorText, errorKind](ErrorKind kind, const QString &text) {
        return ::fail(errorText, errorKind, kind, text);
    };
    const QUrl address(url.trimmed());
    // Lower case makes the scheme test independent of how the address was typed.
    const QString scheme = address.scheme().toLower();
    if (!address.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return fail(ErrorKind::InvalidRequest, QStringLiteral("更新清单地址无效。"));
    if (isFlagSet(cancelFlag))
        return fail(ErrorKind::Cancelled, EngineMessages::incrementalUpdateCancelled());

    // Our own manager: the caller's thread has no other network object to share.
    QNetworkAccessManager manager;
    // Declared after the manager and before the wait, so destruction runs in reverse: the wait
    // goes first, then the reply, then the manager that made it.
    std::unique_ptr<QNetworkReply> reply(manager.get(makeNetworkRequest(address)));
    // With a bounded buffer Qt stops reading from the socket when it is full, so the readyRead
    // handler must keep draining it for the transfer to go on.
    reply->setReadBufferSize(kReplyReadBufferBytes);
    ReplyWait wait(reply.get(), timings.timeoutMs, timings.cancelPollMs);
    wait.setCancelCheck([cancelFlag]() { return isFlagSet(cancelFlag); });

    // Read as it arrives, so an oversized body is stopped at the limit.
    QByteArray body;
    bool oversized = false;
    // The flag is set before abort() because aborting can emit signals at once, and the handlers
    // below must then see it and stay out.
    const auto stopOversized = [&]() {
        oversized = true;
        reply->abort();
        wait.finish();
    };
    // Refuses by the announced length before the body is read. With the default limit, 67108864
    // bytes pass and 67108865 do not; a reply without a length is left to the count in readyRead.
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &wait, [&]() {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (!oversized && length.isValid() && length.toLongLong() > timings.maxBodyBytes)
            stopOversized();
    });
    QObject::connect(reply.get(), &QIODevice::readyRead, &wait, [&]() {
        if (oversized)
            return;
        if (takeReplyBody(reply.get(), &body, timings.maxBodyBytes))
            stopOversized();
    });
    const WaitOutcome outcome = wait.exec();
    // From here on the handlers must not run again, since the body is finished by hand below.
    QObject::disconnect(reply.get(), nullptr, &wait, nullptr);

    // A cancel that arrived while the last bytes came in still wins.
    if (outcome == WaitOutcome::Cancelled || isFlagSet(cancelFlag)) {
        reply->abort();
        return fail(ErrorKind::Cancelled, EngineMessages::incrementalUpdateCancelled());
    }
    if (outcome == WaitOutcome::TimedOut)
        return fail(ErrorKind::Network, QStringLiteral("获取更新清单超时。"));
    // Collects what arrived after the last readyRead; this remainder can still push the body over
    // the limit.
    if (!oversized)
        oversized = takeReplyBody(reply.get(), &body, timings.maxBodyBytes);
    // Stands before the reply->error() test: abort() leaves an error on the reply, and an
    // oversized manifest would otherwise be reported as a network failure.
    if (oversized) {
        reply->abort();
        return fail(ErrorKind::ServerContent, QStringLiteral("更新清单过大：超过 %1 字节。").arg(timings.maxBodyBytes));
    }

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError)
        return fail(ErrorKind::Network, QStringLiteral("获取更新清单失败：%1").arg(reply->errorString()));
    // Status 0 means the reply carried no HTTP status and is let through. A redirect that was not
    // followed, such as 302, ends here although Qt reports no error for it.
    if (status != 0 && (status < 200 || status > 299)) {
        const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        return fail(ErrorKind::Network, QStringLiteral("获取更新清单失败：%1")
                                   .arg(QStringLiteral("HTTP %1 %2").arg(status).arg(reason).trimmed()));
    }

    if (bytes)
        *bytes = body;
    return true;
}
