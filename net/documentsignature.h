#pragma once

#include "app/failure.h"
#include "net/networkfetch.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <atomic>

// Signed documents. With at least one trusted key, every document the
// downloader acts on (version-check document, update manifest, resource-pack
// configuration) must come with a detached signature at its address plus
// ".sig": the base64 text of an Ed25519 signature over the document's exact
// bytes, made with one of the trusted keys. The signature is checked before
// the document is parsed; a signed "expires" (ISO 8601, UTC) in the past is
// refused as well. Without trusted keys nothing changes.

// Longest signature file accepted (the base64 of 64 bytes, with room for
// white space).
constexpr qint64 kMaxSignatureBytes = 4096;

// The keys in force: the build's, plus those added at run time.
QStringList trustedDocumentKeys();
bool documentSigningRequired();
// Adds a key (base64 of the raw 32-byte Ed25519 public key). False with a
// reason for a text that is not such a key.
[[nodiscard]] bool addTrustedDocumentKey(const QString &key, QString *errorText);
// Forgets the keys added at run time (tests).
void resetTrustedDocumentKeys();

// Frees what the crypto library keeps for the calling thread. A worker
// thread that checked signatures (or fetched over TLS) calls it last: the
// library would free it only once the thread is gone, which may be after the
// process has decided to end.
void releaseThreadCryptoState();

// Whether key (base64 text) is a usable Ed25519 public key.
bool isValidDocumentKey(const QString &key);

// Where a document's signature lives.
QUrl signatureUrl(const QUrl &documentUrl);

// Checks the signature text against the document with the trusted keys, then
// the document's "expires" (a JSON object's top-level member, when present)
// against now. address names the document in the refusal texts.
[[nodiscard]] bool verifySignedDocument(const QByteArray &document, const QByteArray &signatureText,
                                        const QString &address, QString *errorText,
                                        ErrorKind *errorKind = nullptr,
                                        const QDateTime &now = QDateTime::currentDateTimeUtc());

// Fetches the signature of url (blocking, see fetchUrl) and checks the
// document with it. Succeeds at once when no key is trusted.
[[nodiscard]] bool fetchAndVerifySignature(const QUrl &url, const QByteArray &document,
                                           const std::atomic<int> *cancelFlag, QString *errorText,
                                           ErrorKind *errorKind = nullptr,
                                           const NetworkFetchTimings &timings = NetworkFetchTimings());

// A document fetched asynchronously together with its signature (when one is
// required): feed it what arrives for either address, and once complete()
// take() the document, checked. Without trusted keys it completes with the
// document alone.
class SignedDocumentWait
{
public:
    void reset(const QString &documentUrl);
    QString documentUrl() const { return m_url; }
    QString signatureUrl() const { return m_signatureUrl; }
    // True when url belongs to this wait (and was taken in).
    bool arrived(const QString &url, const QByteArray &data);
    bool failed(const QString &url, const QString &errorText);
    bool complete() const;
    // The checked document; false with the refusal when the signature is
    // missing or does not verify. Resets the wait.
    [[nodiscard]] bool take(QByteArray *document, QString *errorText, ErrorKind *errorKind = nullptr);

private:
    QString m_url;
    QString m_signatureUrl; // empty when no signature is required
    bool m_documentArrived = false;
    bool m_signatureArrived = false;
    QByteArray m_document;
    QByteArray m_signature;
    QString m_signatureError;
};

// The refusal of a signature file that could not be fetched.
QString missingSignatureText(const QString &address, const QString &reason);

// Whether a signed document allows a lower release than the installed one
// ("allowDowngrade": true in the entry or at the top level).
bool documentAllowsDowngrade(const QJsonObject &root, const QJsonObject &entry);

// The refusal of a release lower than the installed one.
QString downgradeRefusalText(quint64 releaseId, quint64 installedReleaseId);

// Signing (the maker's side, loom-publish): a new key pair as the raw
// 32-byte private seed and the base64 public key; a base64 signature.
[[nodiscard]] bool generateSigningKey(QByteArray *privateKey, QString *publicKey, QString *errorText);
[[nodiscard]] bool signDocument(const QByteArray &document, const QByteArray &privateKey, QByteArray *signatureText,
                                QString *errorText);
// The base64 public key of a raw private seed.
[[nodiscard]] bool signingPublicKey(const QByteArray &privateKey, QString *publicKey, QString *errorText);
