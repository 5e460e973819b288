#pragma once

#include "app/failure.h"
#include "sync/applyhost.h"
#include "sync/applyphase.h"
#include "sync/downloadphase.h"
#include "sync/manifestfetch.h"
#include "sync/syncplan.h"
#include "sync/updatemanifest.h"

#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include <memory>

// What one sync is asked to do. currentVersion is only logged, but required.
struct IncrementalUpdateRequest
{
    QString appName;        // selects the manifest entry and names the registry key; may be empty
    QString manifestUrl;
    QString installDirectory;
    QString currentVersion;
};

Q_DECLARE_METATYPE(IncrementalUpdateRequest)

// Time limits and poll intervals of every phase a sync runs, plus how long the
// runner's destructor waits for its worker. Tests shorten them; the program
// uses the defaults.
struct IncrementalUpdateTimings
{
    ManifestFetchTimings fetch;
    DownloadPhaseTimings download;
    ApplyPhaseTimings apply;
    int destroyWaitMs = 5000;
};

// What runFullSync needs besides the request and the manifest.
struct FullSyncOptions
{
    ApplyHostFactory hostFactory; // empty: createPassiveApplyHost
    DownloadPhaseTimings downloadTimings;
    ApplyPhaseTimings applyTimings;
    SyncPlanOptions planOptions;
};

// The sync driver: prepares .update, reads and judges the recorded state,
// plans by hashing, downloads into staging and applies. *updated (may be null)
// is set only on success and tells whether the plan had changes. The callbacks
// may be called from download workers; they must only queue.
[[nodiscard]] bool runFullSync(const IncrementalUpdateRequest &request, const UpdateManifest &manifest,
                 const DownloadPhaseFlags &flags, const DownloadPhaseCallbacks &callbacks, bool *updated,
                 QString *errorText, const FullSyncOptions &options = FullSyncOptions(),
                 ErrorKind *errorKind = nullptr);

// Runs one complete manifest sync at a time on a worker thread of its own.
// The slots only store flags; everything is reported through the signals,
// which (except the refusal of a second start) come from other threads.
class IncrementalUpdateRunner : public QObject
{
    Q_OBJECT

public:
    explicit IncrementalUpdateRunner(QObject *parent = nullptr);
    // Cancels a running sync and waits for it (destroyWaitMs, 5 s by default).
    ~IncrementalUpdateRunner() override;

    bool canPause() const;  // running and inside the download phase
    bool isPaused() const;
    bool isRunning() const;
    // The failure that raised the last download-issue prompt of the current sync
    // (empty before the first), for a caller that answers the prompt by itself.
    QString downloadIssueReason() const;
    // Waits up to timeoutMs (negative counts as 0) for the worker thread;
    // true at once when there is none.
    bool wait(int timeoutMs);

    // Host hooks of the apply phase for the next start; empty: passive host.
    void setApplyHostFactory(const ApplyHostFactory &factory);
    void setTimings(const IncrementalUpdateTimings &timings);

signals:
    void statusChanged(const QString &text);
    void progressChanged(int percent);
    void finished(const QString &latestVersion, bool updated);
    // Emitted just before failed, with the same text and what kind of failure it is.
    void failedWithKind(ErrorKind kind, const QString &errorString);
    void failed(const QString &errorString);
    void downloadIssue(bool storageFailure);

public slots:
    void start(IncrementalUpdateRequest request);
    void cancel();
    void setPaused(bool paused);
    void resolveDownloadIssue(bool retry);

public:
    struct State; // shared with the worker, which may outlive a runner that gave up waiting

private:
    static void runIncrementalUpdate(const std::shared_ptr<State> &state, IncrementalUpdateRequest request,
                                     const ApplyHostFactory &hostFactory, const IncrementalUpdateTimings &timings);

    std::shared_ptr<State> m_state;
    QPointer<QThread> m_worker;
    ApplyHostFactory m_hostFactory;
    IncrementalUpdateTimings m_timings;
};
