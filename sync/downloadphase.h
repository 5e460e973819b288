#pragma once

#include "app/failure.h"
#include "sync/stagingtransfer.h"

#include <QMutex>
#include <QString>

#include <atomic>
#include <functional>

struct UpdateManifest;
struct SyncPlan;
struct RegistryStateSnapshot;

// The runner's flags, shared with the download workers. Any pointer may be null.
struct DownloadPhaseFlags
{
    std::atomic<int> *cancelFlag = nullptr;    // 1: cancel requested (also the exit answer to a prompt)
    std::atomic<int> *pausedFlag = nullptr;    // 1: pause requested; cleared when the phase ends
    std::atomic<int> *pausablePhase = nullptr; // set to 1 while the workers run
    DownloadIssueFlag *issueState = nullptr;   // the download-issue prompt
};

// Forwarders to the runner's signals. They are called from download workers, so they
// must only queue (emit across threads), never block. Empty ones are skipped.
struct DownloadPhaseCallbacks
{
    std::function<void(const QString &text)> status;
    std::function<void(int percent)> progress;
    std::function<void(bool storageFailure)> downloadIssue;
    // Called just before downloadIssue with the failure that raised the prompt.
    std::function<void(const QString &failure)> downloadIssueReason;
};

// Poll intervals and back-off of the download phase. Tests shorten them; the program
// uses the defaults.
struct DownloadPhaseTimings
{
    int holdPollMs = 50;          // a held worker looks at the flags this often
    int issuePollMs = 50;         // a worker waiting for a prompt's answer, likewise
    int backoffSliceMs = 100;     // back-off is spent in slices of at most this
    int firstBackoffMs = 1000;    // after attempt 1
    int secondBackoffMs = 2000;   // after attempt 2
    int laterBackoffMs = 4000;    // after every later attempt
    // The thread count the worker pool is sized for; 0 asks the machine. Tests
    // fix it so that how many workers run does not depend on the machine.
    int machineThreads = 0;
    StagingTransferTimings transfer;
};

// Network-class failures of one round that raise the download-issue prompt.
constexpr int kDownloadIssueThreshold = 3;

// min(fileCount, min(8, max(2, idealThreadCount))).
int downloadWorkerCount(int fileCount, int idealThreadCount);

// "<installDirectory>/.update/staging/<releaseId>".
QString stagingFolderPath(const QString &installDirectory, quint64 releaseId);

// "<installDirectory>/.update/transfer": the files being received, named after their place in
// the plan, so a temporary name never meets a staged path nor lengthens a file name.
QString transferFolderPath(const QString &installDirectory);

// Round bookkeeping of the download-issue prompt, shared by all workers of one phase.
class DownloadIssueRounds
{
public:
    DownloadIssueRounds(const DownloadPhaseFlags &flags, const std::atomic<int> *failedFlag,
                        std::function<void(bool storageFailure)> downloadIssue, int pollMs = 50);

    // Called by a worker after a failed attempt of relativePath. Counts network failures,
    // raises the prompt (storage failures at once, network ones at the threshold) or waits
    // for the open one. True: try again after the back-off; false: cancelled or failed.
    // failure is the attempt's error text, handed to the reason callback when this raises the prompt.
    [[nodiscard]] bool enterIssueRound(bool storageFailure, const QString &relativePath, int attempt,
                                       const QString &failure = QString());
    void setReasonCallback(std::function<void(const QString &failure)> reason) { m_reason = std::move(reason); }

    int failureRound() const;
    int networkFailureCount() const;

private:
    DownloadPhaseFlags m_flags;
    const std::atomic<int> *m_failedFlag;
    std::function<void(bool)> m_downloadIssue;
    std::function<void(const QString &)> m_reason;
    int m_pollMs;
    mutable QMutex m_mutex;
    int m_failureRound = 1;
    int m_networkFailureCount = 0;
};

// Fetches every file of plan.downloads into the staging folder with parallel workers and
// verifies each against the manifest. Marks the registry "Updating" first; on failure or
// cancel the staging folder is removed and the registry snapshot written back.
// appName names the registry key; snapshot is the state taken before the sync.
// On success *stagedDigests (may be null) receives what each staged file was written
// with, so the installed copy need not be read again while it is still that file.
[[nodiscard]] bool runDownloadPhase(const QString &installDirectory, const QString &appName, const UpdateManifest &manifest,
                      const SyncPlan &plan, const RegistryStateSnapshot &snapshot,
                      const DownloadPhaseFlags &flags, const DownloadPhaseCallbacks &callbacks,
                      QString *errorText, const DownloadPhaseTimings &timings = DownloadPhaseTimings(),
                      ErrorKind *errorKind = nullptr, StagedFileDigests *stagedDigests = nullptr);
