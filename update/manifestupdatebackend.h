#pragma once

#include "net/networkfetch.h"
#include "sync/applyhost.h"
#include "sync/incrementalupdaterunner.h"
#include "update/downloaderselfupdate.h"
#include "update/updatearguments.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

class QThread;

Q_DECLARE_METATYPE(ManifestUpdateParameters)

// Time limits of the backend. The defaults are the program's figures; tests
// shorten them.
struct ManifestUpdateBackendTimings
{
    NetworkFetchTimings fetch;        // fetching the manifest source and the downloader
    IncrementalUpdateTimings runner;  // the sync itself
    int destroyWaitMs = 5000;         // how long the destructor waits for the resolver
};

// The one object a window talks to for bringing an installation up to a
// server manifest: checks the parameters, resolves the manifest address on
// "ManifestResolverThread" (following a version-check document), lets the
// downloader replace itself when allowed, then drives the sync runner and
// forwards what it reports. Lives on the GUI thread; every signal reaches
// receivers there in emission order.
class ManifestUpdateBackend : public QObject
{
    Q_OBJECT

public:
    explicit ManifestUpdateBackend(QObject *parent = nullptr);
    // Cancels and waits up to destroyWaitMs (5 s) for a running resolver.
    ~ManifestUpdateBackend() override;

    bool isRunning() const;   // a resolver thread exists or the runner is busy
    bool isPaused() const;    // the runner's pause request is set
    bool canPause() const;    // the runner is in its pausable download phase
    // Waits up to msecs (0 or less: not at all) for the resolver thread, then
    // for the runner likewise; true only when both are finished.
    bool waitForFinished(int msecs);

    // Host hooks of the sync's apply phase; the default is the real host
    // maintenance and product registration.
    void setApplyHostFactory(const ApplyHostFactory &factory);
    void setTimings(const ManifestUpdateBackendTimings &timings);
    // Which executable counts as the running downloader, and its version;
    // empty fields mean this process.
    void setSelfUpdateIdentity(const QString &runningExecutablePath, const QString &runningVersion);
    // The failure that raised the last download-issue prompt (see IncrementalUpdateRunner).
    QString downloadIssueReason() const { return m_runner ? m_runner->downloadIssueReason() : QString(); }

signals:
    void statusChanged(const QString &text);
    void progressChanged(int percent);
    void finished(const QString &latestVersion, bool updated);
    // Emitted just before failed, with the same text and what kind of failure it is.
    void failedWithKind(ErrorKind kind, const QString &errorString);
    void failed(const QString &errorString);
    void downloadIssue(bool storageFailure);
    void phaseChanged(int phase);
    void selfUpdateLaunched();

public slots:
    void start(ManifestUpdateParameters parameters);
    void startFromArguments(QStringList arguments, QString appName, QString defaultManifestSourceUrl = QString(),
                            QString defaultCurrentVersion = QString());
    void cancel();
    void setPaused(bool paused);
    void resolveDownloadIssue(bool retry);

private:
    struct Resolution;

    void fail(ErrorKind kind, const QString &errorString); // the result slots shared with one resolver thread

    void resolverFinished(QThread *thread, const std::shared_ptr<Resolution> &resolution,
                          const ManifestUpdateParameters &parameters);

    IncrementalUpdateRunner *m_runner = nullptr;
    QThread *m_resolverThread = nullptr;
    // Shared with the resolver, which may outlive a backend that gave up waiting.
    std::shared_ptr<std::atomic<int>> m_cancelled;
    ManifestUpdateBackendTimings m_timings;
    DownloaderSelfUpdateOptions m_selfUpdate;
};
