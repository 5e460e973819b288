#include "sync/manifestfetch.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace {

const char kUserAgent[] = "devezudaruru/1.0 (+QtNetwork)";

void setError(QString *errorText, const QString &text)
{
    if (errorText)
        *errorText = text;
}

bool isCancelled(const std::atomic<int> *cancelFlag)
{
    return cancelFlag && cancelFlag->load(std::memory_order_acquire) != 0;
}

} // namespace

bool fetchUpdateManifest(const std::atomic<int> *cancelFlag, const QString &url, QByteArray *bytes,
                         QString *errorText, const ManifestFetchTimings &timings)
{
    const QUrl address(url.trimmed());
    if (!address.isValid() || address.scheme().isEmpty()) {
        setError(errorText, QStringLiteral("更新清单地址无效。"));
        return false;
    }
    if (isCancelled(cancelFlag)) {
        setError(errorText, QStringLiteral("增量更新已取消。"));
        return false;
    }

    // Our own manager: the caller's thread has no other network object to share.
    QNetworkAccessManager manager;
    QNetworkRequest request(address);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArray(kUserAgent));

    std::unique_ptr<QNetworkReply> reply(manager.get(request));

    QEventLoop loop;
    bool cancelled = false;
    bool timedOut = false;

    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&]() {
        timedOut = true;
        loop.quit();
    });

    QTimer cancelPoll;
    QObject::connect(&cancelPoll, &QTimer::timeout, &loop, [&]() {
        if (!isCancelled(cancelFlag))
            return;
        cancelled = true;
        loop.quit();
    });

    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);

    if (!reply->isFinished()) {
        deadline.start(timings.timeoutMs);
        cancelPoll.start(timings.cancelPollMs);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    deadline.stop();
    cancelPoll.stop();

    // A cancel that arrived while the last bytes came in still wins.
    if (cancelled || isCancelled(cancelFlag)) {
        QObject::disconnect(reply.get(), nullptr, &loop, nullptr);
        reply->abort();
        setError(errorText, QStringLiteral("增量更新已取消。"));
        return false;
    }
    if (timedOut) {
        QObject::disconnect(reply.get(), nullptr, &loop, nullptr);
        reply->abort();
        setError(errorText, QStringLiteral("获取更新清单超时。"));
        return false;
    }

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError) {
        setError(errorText, QStringLiteral("获取更新清单失败：%1").arg(reply->errorString()));
        return false;
    }
    if (status != 0 && (status < 200 || status > 299)) {
        const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        setError(errorText, QStringLiteral("获取更新清单失败：%1")
                                .arg(QStringLiteral("HTTP %1 %2").arg(status).arg(reason).trimmed()));
        return false;
    }

    if (bytes)
        *bytes = reply->readAll();
    return true;
}
