/*
 * Answers HTTP requests on two loopback ports with scripted responses that can be slow, cut short
 * or corrupted, and records what arrived. Callers and the server thread meet in TestServerShared
 * under its mutex, while the worker owns the listeners on the server thread. An accepted socket
 * becomes a TestConnection, which collects one request head, picks a response under the lock, then
 * sends headers and body piecewise as the socket drains or a timer ticks. start() makes a
 * certificate, moves the worker to a new thread and waits until both ports listen; stop() tears
 * the sockets down there and brings the worker back. Scripts and records belong to the worker, so
 * they can be set before start() and read after stop().
 */
#include "tests/support/testserver.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

namespace {

// A client that sends more than this without finishing its header block is cut off.
constexpr int kMaxHeaderBytes = 64 * 1024;
constexpr qint64 kChunkBytes = 64 * 1024;
// pump() tests this before writing a chunk, so the backlog can pass it by at most one chunk.
constexpr qint64 kMaxBufferedBytes = 256 * 1024;
// 20 ms gives about 50 ticks a second; dripTick() derives its bytes per tick from this.
constexpr int kDripTickMs = 20;

struct GeneratedIdentity
{
    QSslCertificate certificate;
    QSslKey key;
};

// The pointer refers to memory the BIO still owns, so the bytes are copied out before the caller
// frees it.
QByteArray bioBytes(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(size));
}

// A fresh self-signed P-256 certificate for 127.0.0.1 and localhost.
bool generateIdentity(bool expired, GeneratedIdentity *out, QString *errorText)
{
    // Must start as null: EVP_PKEY_keygen allocates a new key only then.
    EVP_PKEY *key = nullptr;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1) <= 0
        || EVP_PKEY_keygen(ctx, &key) <= 0) {
        // Also reached when ctx is null, which the free function accepts.
        EVP_PKEY_CTX_free(ctx);
        *errorText = QStringLiteral("cannot generate the test key");
        return false;
    }
    EVP_PKEY_CTX_free(ctx);

    X509 *cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, which the extensions below require.
    X509_set_version(cert, 2);
    const long serial = long(QRandomGenerator::global()->bounded(1, 0x7fffffff));
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Expired: valid from two days ago until yesterday. Otherwise from an hour ago for seven more
    // days, so a slightly late clock still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert), expired ? -2 * 86400 : -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), expired ? -86400 : 7 * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    // A name of its own: a trusted certificate of an earlier instance with the
    // same name would be taken for this one's issuer.
    const QByteArray commonName = "Loom Test Server " + QByteArray::number(qlonglong(serial));
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName.constData()),
                               -1, -1, 0);
    // Issuer equal to subject makes the certificate self-signed. The name is copied, so this has
    // to follow the CN entry above.
    X509_set_issuer_name(cert, name);

    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    bool extensionsOk = true;
    // CA:TRUE lets the certificate act as its own issuer once it is added as a CA. The alternative
    // names cover both ways a client can address the loopback host.
    const std::pair<int, const char *> extensions[] = {
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
    };
    for (const auto &e : extensions) {
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, e.first, e.second);
        // X509_add_ext stores a copy, so ext is still ours to free, whether or not adding worked.
        if (!ext || !X509_add_ext(cert, ext, -1))
            extensionsOk = false;
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    const bool signedOk = extensionsOk && X509_sign(cert, key, EVP_sha256()) > 0;

    BIO *certBio = BIO_new(BIO_s_mem());
    BIO *keyBio = BIO_new(BIO_s_mem());
    // The traditional form writes an EC-specific PEM block, matching the QSsl::Ec algorithm passed
    // to QSslKey below.
    const bool written = signedOk && PEM_write_bio_X509(certBio, cert)
        && PEM_write_bio_PrivateKey_traditional(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (written) {
        out->certificate = QSslCertificate(bioBytes(certBio), QSsl::Pem);
        out->key = QSslKey(bioBytes(keyBio), QSsl::Ec, QSsl::Pem);
    }
    BIO_free(certBio);
    BIO_free(keyBio);
    X509_free(cert);
    EVP_PKEY_free(key);
    // Also catches the case where OpenSSL wrote the PEM but Qt could not read it back.
    if (!written || out->certificate.isNull() || out->key.isNull()) {
        *errorText = QStringLiteral("cannot build the test certificate");
        return false;
    }
    return true;
}

// An unlisted status gets a placeholder phrase, so a test can script any number and still get a
// complete status line.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

bool hasHeader(const TestHeaders &headers, const QByteArray &name)
{
    return std::any_of(headers.begin(), headers.end(),
                       [&](const QPair<QByteArray, QByteArray> &h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
}

// Parses a single "bytes=" range against size. Returns false when the header
// is not a usable single range (then it is ignored); unsatisfiable is set for
// a well-formed range that lies outside the body.
bool parseRange(const QByteArray &value, qint64 size, qint64 *first, qint64 *last, bool *unsatisfiable)
{
    *unsatisfiable = false;
    const QByteArray v = value.trimmed();
    // Several ranges in one header are not supported; the caller then sends the whole body with
    // 200.
    if (!v.startsWith("bytes=") || v.contains(','))
        return false;
    const QByteArray range = v.mid(6).trimmed();
    const int dash = range.indexOf('-');
    if (dash < 0)
        return false;
    const QByteArray a = range.left(dash).trimmed();
    const QByteArray b = range.mid(dash + 1).trimmed();
    bool okA = true;
    bool okB = true;
    if (a.isEmpty()) {
        // A suffix range counts from the end: "bytes=-200" of 1000 bytes gives 800 to 999, and
        // "bytes=-5000" starts at 0. A bare "bytes=-" fails the number conversion and is ignored.
        const qint64 suffix = b.toLongLong(&okB);
        if (!okB || suffix < 0)
            return false;
        if (suffix == 0 || size == 0) {
            *unsatisfiable = true;
            return true;
        }
        *first = std::max<qint64>(0, size - suffix);
        *last = size - 1;
        return true;
    }
    *first = a.toLongLong(&okA);
    *last = b.isEmpty() ? *first : b.toLongLong(&okB);
    // For an open range *last was provisionally set to *first, so it passes this order check and
    // gets its real end below.
    if (!okA || !okB || *first < 0 || *last < *first)
        return false;
    // Offsets count from zero, so with 1000 bytes a start of 1000 is already outside.
    if (*first >= size) {
        *unsatisfiable = true;
        return true;
    }
    // With 1000 bytes, "bytes=900-" becomes 900 to 999, and the clamp turns "bytes=900-5000" into
    // the same range.
    if (b.isEmpty())
        *last = size - 1;
    *last = std::min(*last, size - 1);
    return true;
}

// FNV-1a over the path, so the fault pattern is the same on every machine.
quint32 faultSeed(quint32 seed, const QString &path, int seen)
{
    quint32 h = 2166136261u ^ seed;
    // Hashing the UTF-8 bytes as unsigned values keeps the result independent of whether char is
    // signed on the platform.
    for (const char c : path.toUtf8()) {
        h ^= quint8(c);
        h *= 16777619u;
    }
    // The multiplier is odd, so different request counts of one path give different seeds; the
    // first request (seen 0) uses the plain hash.
    return h ^ (quint32(seen) * 0x9E3779B9u);
}

} // namespace

// State shared by the test thread and the server thread.
struct TestServerShared
{
    // Guards the fields below. The one exception is identity, which the server thread reads
    // without it (see incomingConnection).
    mutable QMutex mutex;
    // Woken for a request to any path, so a waiter has to check again whether its own condition
    // holds.
    QWaitCondition requestArrived;
    // An empty list counts as no script: the path falls through to the directories and the
    // default.
    QHash<QString, QList<TestResponse>> responses;
    // Counted for unscripted paths too. setResponses() restarts a path's count; removeResponse()
    // and clearRecords() leave it.
    QHash<QString, int> hits; // requests per path so far, for sequences and faults
    TestResponse defaultResponse = TestResponse::error(404, "not found");
    // Searched in the order added; the first matching prefix wins, even over a longer one added
    // later.
    QList<QPair<QString, QString>> directories;
    bool faultsOn = false;
    TestFaults faults;
    QList<RecordedRequest> requests;
    QList<RecordedConnection> connections;
    GeneratedIdentity identity;
    quint16 httpPort = 0;
    quint16 httpsPort = 0;
};

namespace {

// One client connection: reads one request, answers it, closes.
class TestConnection : public QObject
{
public:
    TestConnection(QSslSocket *socket, bool tls, TestServerShared *shared, QObject *parent)
        : QObject(parent), m_socket(socket), m_tls(tls), m_shared(shared)
    {
        // The connection owns its socket from here on, so deleting the connection closes it.
        socket->setParent(this);
        connect(socket, &QSslSocket::readyRead, this, [this] { onReadyRead(); });
        connect(socket, &QSslSocket::bytesWritten, this, [this] { pump(); });
        // On TLS, data moves from the plain buffer to an encrypted one. pump() counts both, so it
        // has to be woken when either drains.
        connect(socket, &QSslSocket::encryptedBytesWritten, this, [this] { pump(); });
        connect(socket, &QSslSocket::disconnected, this, [this] { finish(); });
        connect(socket, &QAbstractSocket::errorOccurred, this, [this] {
            if (m_socket->state() != QAbstractSocket::ConnectedState)
                finish();
        });
    }

private:
    // May be reached from both the error and the disconnect signal, hence the flag. Deletion is
    // deferred because the socket, a child of this object, is still emitting the signal that led
    // here.
    void finish()
    {
        if (m_finished)
            return;
        m_finished = true;
        m_file.close();
        deleteLater();
    }

    void onReadyRead()
    {
        if (m_requestSeen) {
            m_socket->readAll(); // request bodies and anything after are ignored
            return;
        }
        // A request head can arrive in several pieces; they are collected until the blank line
        // that ends it.
        m_buffer += m_socket->readAll();
        const int end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_buffer.size() > kMaxHeaderBytes)
                m_socket->abort();
            return;
        }
        m_requestSeen = true;
        handleRequest(m_buffer.left(end));
    }

    void handleRequest(const QByteArray &head)
    {
        // Splitting on '\n' and trimming also removes the '\r'. value() yields empty fields for a
        // malformed request line instead of reading out of range.
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        RecordedRequest request;
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        request.tls = m_tls;
        request.receivedAtMs = QDateTime::currentMSecsSinceEpoch();
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const int colon = line.indexOf(':');
            if (colon > 0)
                request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        QByteArray rawPath = request.target;
        if (rawPath.startsWith("http://") || rawPath.startsWith("https://")) // absolute form
            rawPath = rawPath.mid(rawPath.indexOf('/', rawPath.indexOf("//") + 2));
        // The query is cut off before decoding, so an encoded question mark (%3F) stays part of
        // the path.
        const int query = rawPath.indexOf('?');
        if (query >= 0)
            rawPath.truncate(query);
        request.path = QUrl::fromPercentEncoding(rawPath);

        TestResponse response;
        {
            // Counting, choosing and recording happen under one lock, and the fault is filled in
            // before the append, so a woken waiter sees the complete record. The response is a
            // copy; later script changes do not touch this answer.
            QMutexLocker lock(&m_shared->mutex);
            const int seen = m_shared->hits.value(request.path);
            m_shared->hits[request.path] = seen + 1;
            response = pickResponse(request, seen, &request.fault);
            m_shared->requests.append(request);
            m_shared->requestArrived.wakeAll();
        }
        m_head = request.method == "HEAD";
        m_rangeHeader = request.header("Range");
        m_response = response;
        // Already recorded, so waitForRequests() sees it. The socket then stays open until the
        // client closes it or shutdown() deletes it.
        if (response.holdOpen)
            return;
        if (response.headerDelayMs > 0)
            QTimer::singleShot(response.headerDelayMs, this, [this] { sendHeaders(); });
        else
            sendHeaders();
    }

    // Called under the shared mutex.
    TestResponse pickResponse(const RecordedRequest &request, int seen, char *fault) const
    {
        // Order of choice: the path's script, then the first matching directory, then the default.
        // Faults are applied to whichever was chosen.
        TestResponse response = m_shared->defaultResponse;
        const auto found = m_shared->responses.constFind(request.path);
        bool matched = false;
        if (found != m_shared->responses.constEnd() && !found->isEmpty()) {
            // With three entries, requests 0, 1 and 2 get their own entry, and request 5 gets
            // index min(5, 2) = 2, the last.
            response = found->at(std::min(seen, int(found->size()) - 1));
            matched = true;
        }
        for (int i = 0; !matched && i < m_shared->directories.size(); ++i) {
            const QString &prefix = m_shared->directories.at(i).first;
            if (!request.path.startsWith(prefix))
                continue;
            // A matching prefix settles the choice even when the file is missing: the answer is
            // then 404, not the default response.
            matched = true;
            // The prefix should end with '/': "/pool/a/b" under "/pool/" leaves "a/b" relative to
            // the directory.
            const QString relative = request.path.mid(prefix.size());
            // Compares whole segments, so a name like "a..b" is still served. The path is decoded
            // by now, so "%2e%2e" is refused as well.
            const bool climbs = relative.split(QLatin1Char('/')).contains(QStringLiteral(".."));
            const QString local = QDir(m_shared->directories.at(i).second).filePath(relative);
            response = !climbs && QFileInfo(local).isFile() ? TestResponse::file(local) : TestResponse::error(404, "not found");
        }
        if (m_shared->faultsOn && (m_shared->faults.faultRangeRequests || request.header("Range").isEmpty())) {
            const TestFaults &f = m_shared->faults;
            // A new generator for each request, rather than a shared one, keeps the roll
            // independent of what other clients do.
            QRandomGenerator generator(faultSeed(f.seed, request.path, seen));
            // The roll is 0 to 99 and the percentages stack up: with drop 10, stall 20, error 5
            // and corrupt 5, rolls 0-9 drop, 10-29 stall, 30-34 fail, 35-39 corrupt, and the rest
            // are untouched.
            const int roll = int(generator.bounded(100));
            if (roll < f.dropPercent) {
                response.dropAfterBytes = -2; // resolved against the body length
                *fault = 'D';
            } else if (roll < f.dropPercent + f.stallPercent) {
                response.stallAfterBytes = -2;
                response.stallMs = f.stallMs;
                *fault = 'S';
            } else if (roll < f.dropPercent + f.stallPercent + f.errorPercent) {
                // Replaces the whole answer, so scripted headers, delays and a scripted hold are
                // gone too.
                response = TestResponse::error(500, "fault");
                *fault = 'E';
            } else if (roll < f.dropPercent + f.stallPercent + f.errorPercent + f.corruptPercent) {
                response.corruptBody = true;
                *fault = 'C';
            }
        }
        return response;
    }

    // Fixes everything that depends on the body's real length, in this order: open the file, apply
    // the range, place the fault points, write the headers, start the body.
    void sendHeaders()
    {
        // A delayed call can still fire between finish() and the deferred deletion.
        if (m_finished)
            return;
        qint64 total = m_response.body.size();
        if (!m_response.bodyFile.isEmpty()) {
            m_file.setFileName(m_response.bodyFile);
            // The file is opened now rather than when scripted, so a missing one turns into a 404
            // at request time.
            if (!m_file.open(QIODevice::ReadOnly)) {
                m_response = TestResponse::error(404, "not found");
                total = m_response.body.size();
            } else {
                total = m_file.size();
            }
        }
        int status = m_response.status;
        TestHeaders headers = m_response.headers;
        m_offset = 0;
        m_remaining = total;
        // Ranges apply to a plain 200 only; scripted errors and redirects go out as they are.
        if (status == 200 && m_response.honourRange) {
            headers.append(qMakePair(QByteArray("Accept-Ranges"), QByteArray("bytes")));
            qint64 first = 0;
            qint64 last = 0;
            bool unsatisfiable = false;
            if (!m_rangeHeader.isEmpty() && parseRange(m_rangeHeader, total, &first, &last, &unsatisfiable)) {
                // No body follows a 416: the file is closed and the remaining count is zero, which
                // also gives Content-Length 0.
                if (unsatisfiable) {
                    status = 416;
                    headers.append(qMakePair(QByteArray("Content-Range"), "bytes */" + QByteArray::number(total)));
                    m_remaining = 0;
                    m_file.close();
                    m_response.body.clear();
                } else {
                    // For "bytes=200-499" of 1000 bytes: Content-Range "bytes 200-499/1000",
                    // offset 200, remaining 300.
                    status = 206;
                    headers.append(qMakePair(QByteArray("Content-Range"),
                                             "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/'
                                                 + QByteArray::number(total)));
                    m_offset = first;
                    m_remaining = last - first + 1;
                }
            }
        }
        if (m_file.isOpen())
            m_file.seek(m_offset);
        // Done after the range is applied, so the midpoint is that of the bytes actually sent: 150
        // for a 300-byte range. An empty or one-byte body gives 0, which drops before the headers.
        if (m_response.dropAfterBytes == -2)
            m_response.dropAfterBytes = m_remaining / 2;
        if (m_response.stallAfterBytes == -2)
            m_response.stallAfterBytes = m_remaining / 2;

        // HEAD sends no body, so a drop point of zero does not apply to it.
        if (m_response.dropAfterBytes == 0 && !m_head) {
            m_socket->abort(); // dropped before anything was sent
            return;
        }

        QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
        for (const auto &h : headers)
            out += h.first + ": " + h.second + "\r\n";
        // A scripted Content-Length is kept even if it differs from the body, so a test can
        // announce a wrong length.
        if (!hasHeader(headers, "Content-Length"))
            out += "Content-Length: " + QByteArray::number(m_remaining) + "\r\n";
        out += "Connection: close\r\n\r\n";
        m_socket->write(out);
        // Cleared only after Content-Length was written, so HEAD announces the length GET would
        // have.
        if (m_head)
            m_remaining = 0;
        m_headersSent = true;
        // In drip mode this timer alone sends the body; pump() returns at once.
        if (m_response.dripBytesPerSecond > 0) {
            auto *drip = new QTimer(this);
            connect(drip, &QTimer::timeout, this, [this] { dripTick(); });
            drip->start(kDripTickMs);
        }
        pump();
    }

    // How many body bytes may go out before the next stall or drop point.
    qint64 allowance() const
    {
        // With 1000 bytes left, a stall at 500 and a drop at 800, this gives 500 at first; after
        // the stall, with 500 sent, it gives 300.
        qint64 limit = m_remaining;
        if (m_response.dropAfterBytes >= 0)
            limit = std::min(limit, m_response.dropAfterBytes - m_sent);
        if (m_response.stallAfterBytes >= 0 && !m_stallDone)
            limit = std::min(limit, m_response.stallAfterBytes - m_sent);
        return std::max<qint64>(0, limit);
    }

    // False means nothing was written, which ends the loop in pump().
    bool sendBody(qint64 bytes)
    {
        if (bytes <= 0)
            return false;
        QByteArray chunk;
        if (m_file.isOpen()) {
            chunk = m_file.read(bytes);
            if (chunk.isEmpty()) { // file shrank under us
                m_socket->abort();
                return false;
            }
        } else {
            // A body in memory is indexed from the range start; a file was already positioned by
            // seek() and is read on in sequence.
            chunk = m_response.body.mid(int(m_offset + m_sent), int(bytes));
        }
        // XOR with a nonzero value is sure to change the byte. Testing m_sent limits it to the
        // first byte sent, which for a range is not the first of the whole body.
        if (m_response.corruptBody && m_sent == 0 && !chunk.isEmpty())
            chunk[0] = char(chunk.at(0) ^ 0x5a);
        m_socket->write(chunk);
        // Counts what was handed to the socket, which may be less than asked for and says nothing
        // about what the client has received.
        m_sent += chunk.size();
        m_remaining -= chunk.size();
        return true;
    }

    // Decides what happens at the current position; true when sending may go on.
    bool checkpoints()
    {
        // Signals keep arriving while a stall lasts or the last bytes drain; these flags stop them
        // from sending more or closing twice.
        if (m_stalling || m_closing || m_finished)
            return false;
        // Tested before the stall, so a drop at the same position wins. A drop point at or beyond
        // the end of the body has no effect.
        if (m_response.dropAfterBytes >= 0 && m_sent >= m_response.dropAfterBytes && m_remaining > 0) {
            m_closing = true;
            m_socket->disconnectFromHost(); // sends what was written, then closes
            return false;
        }
        if (m_response.stallAfterBytes >= 0 && !m_stallDone && m_sent >= m_response.stallAfterBytes && m_remaining > 0) {
            // Marked as done before the pause, or the same position would stall again on resuming.
            m_stallDone = true;
            m_stalling = true;
            // With a negative time no timer is set and m_stalling stays true, which holds the
            // connection in mid-body.
            if (m_response.stallMs >= 0) {
                QTimer::singleShot(m_response.stallMs, this, [this] {
                    m_stalling = false;
                    // Does nothing in drip mode, where the next tick resumes sending.
                    pump();
                });
            }
            return false;
        }
        if (m_remaining <= 0) {
            m_closing = true;
            m_socket->disconnectFromHost();
            return false;
        }
        return true;
    }

    void pump()
    {
        // The TLS handshake emits encryptedBytesWritten before there is a request. Without the
        // header check, checkpoints() would see nothing remaining and close the connection.
        if (!m_headersSent || m_response.dripBytesPerSecond > 0)
            return;
        // Encrypted bytes wait in a buffer of their own; count both, so a slow
        // reader never makes the server load a large file into memory.
        while (checkpoints() && m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite() < kMaxBufferedBytes) {
            // Limited by allowance(), so a chunk ends exactly at a stall or drop point and the
            // next checkpoints() acts on it.
            if (!sendBody(std::min(kChunkBytes, allowance())))
                return;
        }
    }

    void dripTick()
    {
        if (!checkpoints())
            return;
        // Fractions are saved up: 1000 bytes a second is 20 per tick, while 30 a second is 0.6, so
        // the first byte goes out on the second tick (1.2) and 0.2 is kept.
        m_dripCredit += double(m_response.dripBytesPerSecond) * kDripTickMs / 1000.0;
        const qint64 bytes = std::min<qint64>(qint64(m_dripCredit), allowance());
        if (bytes > 0 && sendBody(bytes))
            m_dripCredit -= double(bytes);
        // Checked again after sending, so a drop, stall or normal close happens on this tick
        // instead of the next.
        checkpoints();
    }

    QSslSocket *m_socket;
    bool m_tls;
    TestServerShared *m_shared;
    QByteArray m_buffer;
    bool m_requestSeen = false;
    bool m_head = false;
    // Kept here because the request is gone by the time a delayed sendHeaders() runs.
    QByteArray m_rangeHeader;
    TestResponse m_response;
    QFile m_file;
    // Start of the range within the body. m_sent and the stall and drop points count from here,
    // not from the start of the body.
    qint64 m_offset = 0;
    qint64 m_remaining = 0;
    qint64 m_sent = 0;
    bool m_headersSent = false;
    bool m_stallDone = false;
    bool m_stalling = false;
    bool m_closing = false;
    bool m_finished = false;
    double m_dripCredit = 0;
};

// Overrides incomingConnection() so both ports hand out a QSslSocket, which the plain port leaves
// unencrypted; TestConnection then needs no second variant.
class TestListener : public QTcpServer
{
public:
    TestListener(bool tls, TestServerShared *shared, QObject *connectionParent)
        : m_tls(tls), m_shared(shared), m_connectionParent(connectionParent)
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket;
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        {
            // Recorded on accept, before the handshake, so a client that rejects the certificate
            // still shows up. The lock ends with this block.
            QMutexLocker lock(&m_shared->mutex);
            RecordedConnection record;
            record.tls = m_tls;
            record.acceptedAtMs = QDateTime::currentMSecsSinceEpoch();
            m_shared->connections.append(record);
        }
        // Not stored: the parent owns it and it deletes itself in finish(). It is created before
        // the handshake starts so that its signal handlers are in place.
        new TestConnection(socket, m_tls, m_shared, m_connectionParent);
        if (m_tls) {
            socket->setPeerVerifyMode(QSslSocket::VerifyNone);
            // Read without the lock: start() writes identity before the server thread runs, and
            // refuses to run again until stop().
            socket->setLocalCertificate(m_shared->identity.certificate);
            socket->setPrivateKey(m_shared->identity.key);
            socket->startServerEncryption();
        }
    }

private:
    bool m_tls;
    TestServerShared *m_shared;
    QObject *m_connectionParent;
};

} // namespace

// Owns the listeners and connections; lives on the server thread.
class TestServerWorker : public QObject
{
public:
    TestServerShared shared;

    // Has to run on the server thread, so that the listeners and their sockets belong to its event
    // loop. After a failure the caller still has to call shutdown().
    bool listen(QString *errorText)
    {
        m_connections = new QObject(this);
        m_http = new TestListener(false, &shared, m_connections);
        m_https = new TestListener(true, &shared, m_connections);
        m_http->setParent(this);
        m_https->setParent(this);
        // Port 0 lets the system pick a free port, so parallel test programs do not collide.
        if (!m_http->listen(QHostAddress::LocalHost, 0) || !m_https->listen(QHostAddress::LocalHost, 0)) {
            *errorText = QStringLiteral("cannot listen on 127.0.0.1: %1").arg(m_http->errorString() + m_https->errorString());
            return false;
        }
        QMutexLocker lock(&shared.mutex);
        shared.httpPort = m_http->serverPort();
        shared.httpsPort = m_https->serverPort();
        return true;
    }

    // Runs on the server thread, which the sockets and timers belong to. Listeners go first, so no
    // new connection can appear under a parent being deleted; the null pointers make a second call
    // harmless.
    void shutdown()
    {
        delete m_http;
        delete m_https;
        delete m_connections; // closes every socket, held ones included
        m_http = m_https = nullptr;
        m_connections = nullptr;
    }

private:
    TestListener *m_http = nullptr;
    TestListener *m_https = nullptr;
    QObject *m_connections = nullptr;
};

TestResponse TestResponse::ok(const QByteArray &body, const QByteArray &contentType)
{
    TestResponse r;
    r.body = body;
    r.headers.append({QByteArrayLiteral("Content-Type"), contentType});
    return r;
}

// Only the path is stored; the file is read when a request arrives, so its content may change
// between requests.
TestResponse TestResponse::file(const QString &path, const QByteArray &contentType)
{
    TestResponse r;
    r.bodyFile = path;
    r.headers.append({QByteArrayLiteral("Content-Type"), contentType});
    return r;
}

TestResponse TestResponse::error(int status, const QByteArray &body)
{
    TestResponse r;
    r.status = status;
    r.body = body;
    return r;
}

// The encoded form keeps the Location header pure ASCII, with special characters percent-encoded.
TestResponse TestResponse::redirect(const QUrl &location, int status)
{
    TestResponse r;
    r.status = status;
    r.headers.append({QByteArrayLiteral("Location"), location.toEncoded()});
    return r;
}

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    // If a header was sent more than once, the first one is returned.
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

TestServer::TestServer() : m_worker(new TestServerWorker) {}

// stop() first brings the worker back to this thread; only then can it be deleted here.
TestServer::~TestServer()
{
    stop();
    delete m_worker;
}

bool TestServer::start(QString *errorText) { return start(Options(), errorText); }

bool TestServer::start(const Options &options, QString *errorText)
{
    QString error;
    if (m_thread) {
        error = QStringLiteral("test server already started");
    } else if (!QSslSocket::supportsSsl()) {
        error = QStringLiteral("Qt has no TLS support");
    } else {
        GeneratedIdentity identity;
        // A new identity for each start, so after a restart trustCertificate() has to be called
        // again.
        if (generateIdentity(options.expiredCertificate, &identity, &error)) {
            {
                QMutexLocker lock(&m_worker->shared.mutex);
                m_worker->shared.identity = identity;
            }
            m_thread.reset(new QThread);
            m_thread->setObjectName(QStringLiteral("TestServerThread"));
            // Qt lets an object be moved only from the thread it lives on, so start() must be
            // called where this object was created or where stop() last ran.
            m_worker->moveToThread(m_thread.get());
            m_thread->start();
            bool listening = false;
            // Blocks until listen() is done, which keeps the captured locals valid and makes the
            // ports known on return.
            QMetaObject::invokeMethod(
                m_worker, [&] { listening = m_worker->listen(&error); }, Qt::BlockingQueuedConnection);
            if (listening)
                return true;
            // Closes a listener that did bind and returns the worker, so start() can be tried
            // again.
            stop();
        }
    }
    if (errorText)
        *errorText = error;
    return false;
}

void TestServer::stop()
{
    if (!m_thread)
        return;
    // Back to the caller's thread, so the worker can be deleted or started again.
    QThread *caller = QThread::currentThread();
    // The teardown has to run on the server thread, and that thread also has to hand the worker
    // over itself. Calling stop() from the server thread would deadlock here.
    QMetaObject::invokeMethod(
        m_worker,
        [this, caller] {
            m_worker->shutdown();
            m_worker->moveToThread(caller);
        },
        Qt::BlockingQueuedConnection);
    m_thread->quit();
    // A QThread must not be destroyed while it is still running.
    m_thread->wait();
    m_thread.reset();
}

// 0 before the first successful start; after stop() it still gives the old port.
quint16 TestServer::httpPort() const
{
    QMutexLocker lock(&m_worker->shared.mutex);
    return m_worker->shared.httpPort;
}

quint16 TestServer::httpsPort() const
{
    QMutexLocker lock(&m_worker->shared.mutex);
    return m_worker->shared.httpsPort;
}

QUrl TestServer::httpUrl(const QString &path) const
{
    // The path is inserted last, so a "%20" in it is not mistaken for a placeholder by arg().
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(httpPort()).arg(path), QUrl::TolerantMode);
}

QUrl TestServer::httpsUrl(const QString &path) const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(httpsPort()).arg(path), QUrl::TolerantMode);
}

void TestServer::setResponse(const QString &path, const TestResponse &response) { setResponses(path, {response}); }

// Restarting the count makes the next request get the first entry. The path's fault sequence
// starts over too, since it uses the same count.
void TestServer::setResponses(const QString &path, const QList<TestResponse> &responses)
{
    QMutexLocker lock(&m_worker->shared.mutex);
    m_worker->shared.responses.insert(path, responses);
    m_worker->shared.hits.remove(path);
}

void TestServer::removeResponse(const QString &path)
{
    QMutexLocker lock(&m_worker->shared.mutex);
    m_worker->shared.responses.remove(path);
}

void TestServer::setDefaultResponse(const TestResponse &response)
{
    QMutexLocker lock(&m_worker->shared.mutex);
    m_worker->shared.defaultResponse = response;
}

void TestServer::serveDirectory(const QString &prefix, const QString &dir)
{
    QMutexLocker lock(&m_worker->shared.mutex);
    m_worker->shared.directories.append({prefix, dir});
}

// Keeps the request counts, so a path requested before continues its fault sequence instead of
// starting at the beginning.
void TestServer::setFaults(const TestFaults &faults)
{
    QMutexLocker lock(&m_worker->shared.mutex);
    m_worker->shared.faults = faults;
    m_worker->shared.faultsOn = true;
}

void TestServer::clearFaults()
{
    QMutexLocker lock(&m_worker->shared.mutex);
    m_worker->shared.faultsOn = false;
}

QList<RecordedRequest> TestServer::requests() const
{
    QMutexLocker lock(&m_worker->shared.mutex);
    return m_worker->shared.requests;
}

QList<RecordedRequest> TestServer::requests(const QString &path) const
{
    QMutexLocker lock(&m_worker->shared.mutex);
    QList<RecordedRequest> result;
    // Iterating over a const list avoids a needless deep copy of the shared data.
    for (const RecordedRequest &r : qAsConst(m_worker->shared.requests)) {
        if (r.path == path)
            result.append(r);
    }
    return result;
}

int TestServer::requestCount(const QString &path) const { return requests(path).size(); }

QList<RecordedConnection> TestServer::connections() const
{
    QMutexLocker lock(&m_worker->shared.mutex);
    return m_worker->shared.connections;
}

// Clears the records only; response sequences and faults go on where they were.
void TestServer::clearRecords()
{
    QMutexLocker lock(&m_worker->shared.mutex);
    m_worker->shared.requests.clear();
    m_worker->shared.connections.clear();
}

bool TestServer::waitForRequests(const QString &path, int count, int timeoutMs) const
{
    QElapsedTimer timer;
    timer.start();
    QMutexLocker lock(&m_worker->shared.mutex);
    for (;;) {
        const auto &all = m_worker->shared.requests;
        // Counted afresh after each wake-up, since the wake may be for another path. Requests from
        // before the call count as well.
        const int seen = int(std::count_if(all.begin(), all.end(), [&](const RecordedRequest &r) { return r.path == path; }));
        if (seen >= count)
            return true;
        // Measured from the start of the call, so requests for other paths do not extend the
        // time-out.
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0)
            return false;
        // Releases the mutex while waiting; otherwise the server thread could never record the
        // awaited request.
        m_worker->shared.requestArrived.wait(&m_worker->shared.mutex, quint64(left));
    }
}

QSslCertificate TestServer::certificate() const
{
    QMutexLocker lock(&m_worker->shared.mutex);
    return m_worker->shared.identity.certificate;
}

// Call after start(), which creates the certificate. The default configuration is replaced as a
// whole, so sockets that already took their copy are not affected.
void TestServer::trustCertificate() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificate(certificate());
    QSslConfiguration::setDefaultConfiguration(configuration);
}
