/*
 * Signs documents with Ed25519 and checks detached base64 signatures against the product profile's
 * keys and those added at run time. fetchAndVerifySignature() downloads the signature itself,
 * while SignedDocumentWait collects a document and signature that others download. Both lead to
 * verifySignedDocument(), which checks the signature first and the expiry second. When there is no
 * key at all, both pass the document on without either check. The run-time keys are shared between
 * threads under one mutex.
 */
#include "net/documentsignature.h"

#include "app/controlflag.h"
#include "app/productprofile.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMutex>
#include <QMutexLocker>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace {

constexpr int kKeyBytes = 32;
constexpr int kSignatureBytes = 64;

QMutex &keysMutex()
{
    static QMutex mutex;
    return mutex;
}

// Hold keysMutex() for as long as the returned reference is in use.
QStringList &addedKeys()
{
    static QStringList keys;
    return keys;
}

// The deleters let the OpenSSL objects be freed on every return path, early failures included.
struct PkeyDeleter
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Context = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

// Decoding is strict: a stray character gives an empty array instead of being skipped, and the
// callers' length checks then refuse it. Trimming comes first because signDocument() ends its text
// with a newline.
QByteArray decodeBase64(const QByteArray &text)
{
    const QByteArray trimmed = text.trimmed();
    return QByteArray::fromBase64(trimmed, QByteArray::AbortOnBase64DecodingErrors);
}

// Ed25519 does its own hashing, so no digest is named and the whole document goes in with a single
// call.
bool verifyWithKey(const QByteArray &document, const QByteArray &signature, const QByteArray &rawKey)
{
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char *>(rawKey.constData()),
                                         size_t(rawKey.size())));
    Context context(EVP_MD_CTX_new());
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // OpenSSL can answer 0 or a negative number for a refusal, so only exactly 1 counts as
    // verified.
    const bool verified =
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                         size_t(signature.size()), reinterpret_cast<const unsigned char *>(document.constData()),
                         size_t(document.size()))
        == 1;
    // A refusal leaves its reason on this thread's error queue, where the TLS
    // layer of a later request would find it.
    ERR_clear_error();
    return verified;
}

// A seed of the wrong length gives a null key, which the callers test for.
Pkey privateKeyFrom(const QByteArray &seed)
{
    if (seed.size() != kKeyBytes)
        return Pkey();
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char *>(seed.constData()),
                                             size_t(seed.size())));
}

// "expires" of a JSON object document, checked against now; other documents
// and a document without the member pass.
bool checkExpiry(const QByteArray &document, const QString &address, const QDateTime &now, QString *errorText,
                 ErrorKind *errorKind)
{
    QJsonParseError parseError;
    const QJsonDocument parsed = QJsonDocument::fromJson(document, &parseError);
    if (parseError.error != QJsonParseError::NoError || !parsed.isObject())
        return true; // the caller's parser reports what is wrong with it
    // An explicit null is treated like a missing member.
    const QJsonValue expires = parsed.object().value(QLatin1String("expires"));
    if (expires.isUndefined() || expires.isNull())
        return true;
    // A value that is not a string turns into empty text here, gives no valid time and is refused
    // below. An unreadable expiry thus never counts as no expiry.
    QDateTime moment = QDateTime::fromString(expires.toString().trimmed(), Qt::ISODate);
    // Only the zone is changed, not the clock digits: "2030-01-01T12:00:00" means 12:00 UTC on
    // every machine. Values ending in "Z" or "+02:00" are left as parsed.
    if (moment.isValid() && moment.timeSpec() == Qt::LocalTime)
        moment.setTimeSpec(Qt::UTC); // a time without an offset is UTC, as documents give it
    if (!expires.isString() || !moment.isValid())
        return fail(errorText, errorKind, ErrorKind::DocumentExpired,
                    QStringLiteral("文档的过期时间无效：%1").arg(address));
    // The limit itself is already too late: a document that expires at 12:00:00 is refused at
    // 12:00:00.
    if (moment.toUTC() <= now.toUTC())
        return fail(errorText, errorKind, ErrorKind::DocumentExpired,
                    QStringLiteral("文档已过期：%1（过期时间 %2）")
                        .arg(address, moment.toUTC().toString(Qt::ISODate)));
    return true;
}

} // namespace

// Returns a copy, so callers can go through the keys without holding the lock. Keys are compared
// as text, and the profile's come first.
QStringList trustedDocumentKeys()
{
    QStringList keys = ProductProfile::trustedDocumentKeys();
    QMutexLocker lock(&keysMutex());
    for (const QString &key : qAsConst(addedKeys()))
        if (!keys.contains(key))
            keys.append(key);
    return keys;
}

// Adding the first key therefore turns checking on for later fetches and waits.
bool documentSigningRequired() { return !trustedDocumentKeys().isEmpty(); }

// Acts on the calling thread alone, so each thread has to call it for itself, after its last use
// of OpenSSL.
void releaseThreadCryptoState() { OPENSSL_thread_stop(); }

// Characters outside Latin-1 become "?" in the conversion, which the strict decoding refuses.
bool isValidDocumentKey(const QString &key)
{
    const QByteArray raw = decodeBase64(key.toLatin1());
    if (raw.size() != kKeyBytes)
        return false;
    return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char *>(raw.constData()),
                                            size_t(raw.size())))
        != nullptr;
}

// Trimmed before it is stored, so the same key with other surrounding spaces is not added twice. A
// key that is already present still returns true.
bool addTrustedDocumentKey(const QString &key, QString *errorText)
{
    const QString text = key.trimmed();
    if (!isValidDocumentKey(text))
        return fail(errorText, QStringLiteral("不是有效的 Ed25519 公钥（32 字节的 base64）：%1").arg(text));
    QMutexLocker lock(&keysMutex());
    if (!addedKeys().contains(text))
        addedKeys().append(text);
    return true;
}

// The profile's keys remain in force.
void resetTrustedDocumentKeys()
{
    QMutexLocker lock(&keysMutex());
    addedKeys().clear();
}

// The suffix goes on the path and not at the end of the URL: "a.json?x=1" becomes
// "a.json.sig?x=1". Reading and writing the path in decoded form keeps percent signs from being
// encoded twice.
QUrl signatureUrl(const QUrl &documentUrl)
{
    QUrl url = documentUrl;
    url.setPath(documentUrl.path(QUrl::FullyDecoded) + QStringLiteral(".sig"), QUrl::DecodedMode);
    return url;
}

QString missingSignatureText(const QString &address, const QString &reason)
{
    return QStringLiteral("缺少文档签名：%1（%2）").arg(address, reason);
}

bool verifySignedDocument(const QByteArray &document, const QByteArray &signatureText, const QString &address,
                          QString *errorText, ErrorKind *errorKind, const QDateTime &now)
{
    // The same text serves a malformed signature and one that matches no key.
    const QString invalid = QStringLiteral("文档签名无效：%1").arg(address);
    const QByteArray signature = decodeBase64(signatureText);
    if (signature.size() != kSignatureBytes)
        return fail(errorText, errorKind, ErrorKind::SignatureInvalid, invalid);
    bool verified = false;
    // One matching key is enough, so documents signed with an old and a new key can be accepted
    // side by side. An empty list refuses everything, which is why callers ask
    // documentSigningRequired() first.
    for (const QString &key : trustedDocumentKeys()) {
        const QByteArray raw = decodeBase64(key.toLatin1());
        // Profile keys do not pass through addTrustedDocumentKey(), so the length is checked here;
        // an unsuitable one is skipped and the others still get their turn.
        if (raw.size() == kKeyBytes && verifyWithKey(document, signature, raw)) {
            verified = true;
            break;
        }
    }
    if (!verified)
        return fail(errorText, errorKind, ErrorKind::SignatureInvalid, invalid);
    // Read only now, when the signature is known to cover the "expires" value as well.
    return checkExpiry(document, address, now, errorText, errorKind);
}

// Pass the document's bytes exactly as received: the signature covers those, and JSON that was
// parsed and written again would normally fail.
bool fetchAndVerifySignature(const QUrl &url, const QByteArray &document, const std::atomic<int> *cancelFlag,
                             QString *errorText, ErrorKind *errorKind, const NetworkFetchTimings &timings)
{
    if (!documentSigningRequired())
        return true;
    // The caller's limits apply to the signature request too, except that its body size has a cap
    // of its own.
    NetworkFetchTimings limits = timings;
    limits.maxBodyBytes = kMaxSignatureBytes;
    QByteArray signature;
    QString fetchError;
    if (!fetchUrl(signatureUrl(url), cancelFlag, &signature, &fetchError, limits)) {
        // The flag tells a cancelled fetch from one that failed, so a user's cancel is not
        // reported as a missing signature.
        if (isFlagSet(cancelFlag))
            return fail(errorText, errorKind, ErrorKind::Cancelled, fetchError);
        return fail(errorText, errorKind, ErrorKind::SignatureMissing, missingSignatureText(url.toString(), fetchError));
    }
    if (!verifySignedDocument(document, signature, url.toString(), errorText, errorKind))
        return false;
    qInfo().noquote() << "[TLS/网络] 文档签名已验证：" << url.toString();
    return true;
}

// Either place can grant it, and an entry cannot withdraw it: true in root with false in entry
// still allows. A value that is not a JSON boolean, such as the string "true", counts as false.
bool documentAllowsDowngrade(const QJsonObject &root, const QJsonObject &entry)
{
    return entry.value(QLatin1String("allowDowngrade")).toBool(false)
        || root.value(QLatin1String("allowDowngrade")).toBool(false);
}

QString downgradeRefusalText(quint64 releaseId, quint64 installedReleaseId)
{
    return QStringLiteral("更新清单的 releaseId %1 低于已安装的 %2，且未允许降级。").arg(releaseId).arg(installedReleaseId);
}

// An Ed25519 private key is simply 32 random bytes, from which the public key is derived. The
// private key is handed out last, so a failure leaves the caller's buffer as it was.
bool generateSigningKey(QByteArray *privateKey, QString *publicKey, QString *errorText)
{
    QByteArray seed(kKeyBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(seed.data()), kKeyBytes) != 1)
        return fail(errorText, QStringLiteral("cannot generate a key: no random bytes"));
    if (!signingPublicKey(seed, publicKey, errorText))
        return false;
    *privateKey = seed;
    return true;
}

bool signingPublicKey(const QByteArray &privateKey, QString *publicKey, QString *errorText)
{
    const Pkey key = privateKeyFrom(privateKey);
    QByteArray raw(kKeyBytes, '\0');
    // Goes in as the buffer size and comes back as the number of bytes written, which must be the
    // full 32.
    size_t length = size_t(raw.size());
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char *>(raw.data()), &length) != 1
        || length != size_t(kKeyBytes))
        return fail(errorText, QStringLiteral("not an Ed25519 signing key"));
    *publicKey = QString::fromLatin1(raw.toBase64());
    return true;
}

// Ed25519 uses no randomness when signing, so the same document and key give the same text each
// time. The 64 bytes become 88 base64 characters and a newline.
bool signDocument(const QByteArray &document, const QByteArray &privateKey, QByteArray *signatureText,
                  QString *errorText)
{
    const Pkey key = privateKeyFrom(privateKey);
    Context context(EVP_MD_CTX_new());
    if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return fail(errorText, QStringLiteral("not an Ed25519 signing key"));
    QByteArray signature(kSignatureBytes, '\0');
    size_t length = size_t(signature.size());
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                       reinterpret_cast<const unsigned char *>(document.constData()), size_t(document.size()))
            != 1
        || length != size_t(kSignatureBytes))
        return fail(errorText, QStringLiteral("signing failed"));
    *signatureText = signature.toBase64() + '\n';
    return true;
}

void SignedDocumentWait::reset(const QString &documentUrl)
{
    *this = SignedDocumentWait();
    m_url = documentUrl;
    // Whether a signature is needed is settled here: an empty m_signatureUrl means none is
    // awaited, and a key added later does not change this wait.
    if (documentSigningRequired() && !documentUrl.isEmpty())
        m_signatureUrl = ::signatureUrl(QUrl::fromUserInput(documentUrl)).toString();
}

// Document and signature may come in either order. The result tells the caller whether the URL
// belonged to this wait.
bool SignedDocumentWait::arrived(const QString &url, const QByteArray &data)
{
    // m_signatureUrl is empty when no signature is awaited, so an empty URL would otherwise match
    // it.
    if (url.isEmpty())
        return false;
    if (url == m_url) {
        m_documentArrived = true;
        m_document = data;
        return true;
    }
    if (url == m_signatureUrl) {
        m_signatureArrived = true;
        m_signature = data;
        return true;
    }
    return false;
}

// Handles only the signature's failure; for the document's own it returns false and leaves it to
// the caller. Marking the signature as arrived lets complete() turn true, and take() then reports
// the stored reason.
bool SignedDocumentWait::failed(const QString &url, const QString &errorText)
{
    if (url.isEmpty() || url != m_signatureUrl)
        return false;
    m_signatureArrived = true;
    m_signatureError = missingSignatureText(m_url, errorText);
    return true;
}

bool SignedDocumentWait::complete() const
{
    return m_documentArrived && (m_signatureUrl.isEmpty() || m_signatureArrived);
}

// Call it once complete() is true, which it does not test itself: a signature that has not arrived
// is empty and is refused as invalid. The document is handed out only on success.
bool SignedDocumentWait::take(QByteArray *document, QString *errorText, ErrorKind *errorKind)
{
    // reset() wipes the members, so the checks below work on this copy.
    const SignedDocumentWait done = *this;
    reset(m_url);
    if (!done.m_signatureUrl.isEmpty()) {
        if (!done.m_signatureError.isEmpty())
            return fail(errorText, errorKind, ErrorKind::SignatureMissing, done.m_signatureError);
        if (!verifySignedDocument(done.m_document, done.m_signature, done.m_url, errorText, errorKind))
            return false;
    }
    *document = done.m_document;
    return true;
}
