#pragma once

#include <QByteArray>
#include <QList>
#include <QSslError>
#include <QString>
#include <QUrl>

#include <atomic>

// Limits of the blocking fetch. The defaults are the program's figures; only
// tests pass smaller ones.
struct NetworkFetchTimings
{
    int requestTimeoutMs = 30000;   // one attempt, whole reply
    int cancelPollMs = 100;         // cancel flag check, during an attempt and a retry wait
    int firstRetryDelayMs = 1000;   // wait after the first failed handshake
    int retryDelayStepMs = 1000;    // each further wait is this much longer
    int maxAttempts = 4;
    // The whole body is kept in memory: a broken or hostile server must not
    // be able to fill it. The body is read as it arrives and the reply
    // ended at the limit, so memory stays near it. The default is the
    // manifest's limit (a version-check address may name a manifest); the
    // downloader fetch raises it for the program itself.
    qint64 maxBodyBytes = 64LL * 1024 * 1024;
};

// Fetches url into memory, retrying only when the TLS handshake failed (at most
// maxAttempts attempts, waits of 1, 2 and 3 s by default). Blocks the calling
// thread on a local event loop; call it from a worker thread. cancelFlag may be
// null; any non-zero value cancels. data may be null when only the check matters.
[[nodiscard]] bool fetchUrl(const QUrl &url, const std::atomic<int> *cancelFlag, QByteArray *data, QString *errorText,
              const NetworkFetchTimings &timings = NetworkFetchTimings());

// One attempt. handshakeFailed (may be null) is set when the reply failed with
// QNetworkReply::SslHandshakeFailedError.
[[nodiscard]] bool fetchUrlOnce(const QUrl &url, const std::atomic<int> *cancelFlag, QByteArray *data, QString *errorText,
                  bool *handshakeFailed, const NetworkFetchTimings &timings = NetworkFetchTimings());

// Adds the PEM certificates in the file at path to the authorities every TLS
// connection of the process trusts, next to the system's (which stay trusted;
// verification stays on). Call it before the first connection. False with a
// reason when the file cannot be read or holds no certificate.
[[nodiscard]] bool addTrustedCertificateFile(const QString &path, QString *errorText);

// Logs every certificate error of a reply and marks the run log as having a
// problem. The errors are never ignored.
void logCertificateErrors(const QUrl &url, const QList<QSslError> &errors);
