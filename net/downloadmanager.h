#pragma once

#include "app/archivejob.h"
#include "app/failure.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

// The wizard's HTTP client for whole files: size probes, small in-memory
// fetches and file downloads into a ".downloading" file with an optional MD5
// check, pause, resume and cancel. Every request is keyed by its URL string
// and every outcome is a signal carrying that string.
//
// A ZIP downloaded into the resource cache is extracted there by an archive
// job before the download counts as finished. The job comes from a factory,
// since the resource archive job lives in a layer above this one.
class DownloadManager : public QObject
{
    Q_OBJECT
public:
    struct Timing
    {
        int requestTimeoutMs = 15000; // whole size probe or in-memory fetch
        int stallTimeoutMs = 30000;   // longest silence during a file download
        qint64 maxDataBytes = 64 * 1024 * 1024; // an in-memory fetch is a small document
    };

    explicit DownloadManager(QObject *parent = nullptr);
    ~DownloadManager() override; // aborts everything without a signal

    void setTiming(const Timing &timing) { m_timing = timing; }
    void setArchiveJobFactory(ArchiveJobFactory factory) { m_archiveJobFactory = std::move(factory); }

    void requestSize(const QString &url);
    // An in-memory fetch; a body above maxBytes (0: the timing's maxDataBytes)
    // is refused as it arrives.
    void fetchData(const QString &url, qint64 maxBytes = 0);
    // An empty savePath means: into the cache directory under the URL's file name.
    // expectedSha256 (64 hexadecimal digits, optional) is checked beside the MD5.
    void download(const QString &url, const QString &expectedMd5 = QString(), const QString &savePath = QString(),
                  const QString &expectedSha256 = QString());
    void cancelSizeRequest(const QString &url);
    void cancelDataRequest(const QString &url);
    void resume(const QString &url);
    void pauseAll();
    void resumeAll();
    void cancelAll();

    bool isBusy(const QString &url) const;
    bool isExtracting(const QString &url) const;
    QStringList activeTemporaryFiles() const;
    QString cacheDirectory() const;

signals:
    void sizeReady(const QString &url, qlonglong byteCount);
    // Every ...Failed signal is preceded by its ...FailedWithKind twin with the
    // same text and what kind of failure it is.
    void sizeFailedWithKind(const QString &url, ErrorKind kind, const QString &errorString);
    void sizeFailed(const QString &url, const QString &errorString);
    void dataReady(const QString &url, const QByteArray &data);
    void dataFailedWithKind(const QString &url, ErrorKind kind, const QString &errorString);
    void dataFailed(const QString &url, const QString &errorString);
    void downloadStarted(const QString &url, const QString &filePath);
    void downloadProgress(const QString &url, qlonglong bytesReceived, qlonglong bytesTotal);
    void downloadFinished(const QString &url, const QString &filePath);
    void extractionStarted(const QString &url);
    void downloadFailedWithKind(const QString &url, ErrorKind kind, const QString &errorString);
    void downloadFailed(const QString &url, const QString &errorString);
    void downloadPaused(const QString &url);
    void downloadResumed(const QString &url);
    void requestCancelled(const QString &url);

private:
    struct Request;
    struct Extraction
    {
        QPointer<ArchiveJob> job;
        bool paused = false;
        QString archivePath;
    };
    enum Kind { SizeProbe = 0, DataFetch = 1, FileDownload = 2 };

    QNetworkReply *send(int kind, const QString &url);
    // Each emits the ...WithKind signal, then the plain one with the same text.
    void failSize(const QString &url, ErrorKind kind, const QString &text);
    void failData(const QString &url, ErrorKind kind, const QString &text);
    void failDownload(const QString &url, ErrorKind kind, const QString &text);
    void startTimer(QNetworkReply *reply, Request *request, int timeoutMs);
    void evaluateSize(QNetworkReply *reply, bool atFinish);
    void finishSize(QNetworkReply *reply);
    void finishData(QNetworkReply *reply);
    // False when the request ended meanwhile (a write failure aborted it).
    bool readPending(QNetworkReply *reply);
    void onDownloadProgress(QNetworkReply *reply, qint64 received, qint64 total);
    void finishDownload(QNetworkReply *reply);
    void cleanUp(QNetworkReply *reply, bool removeTemporary);
    void startExtraction(const QString &url, const QString &archivePath, const QString &destination, bool paused);
    void onExtractionFinished(ArchiveJob *job, const QString &url, const QString &archivePath, bool success,
                              const QString &error);
    void resumeDownloads(const QString *url);
    // True when another address's download or extraction uses path.
    bool targetTaken(const QString &url, const QString &path) const;
    void abortAll(int kind, const QString &url);

    QNetworkAccessManager *m_network = nullptr;
    QHash<QNetworkReply *, Request *> m_requests;
    QHash<QString, Extraction> m_extractions;
    Timing m_timing;
    ArchiveJobFactory m_archiveJobFactory;
};
