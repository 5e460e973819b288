#pragma once

#include "app/failure.h"
#include "wizard/resourcepackconfig.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// Where the core software of an install job stands.
enum class CoreState {
    Waiting,          // not started
    AlreadyInstalled, // an installed product was found: nothing to sync
    Syncing,          // the manifest sync runs
    Done,             // the sync finished
    Failed,           // the sync failed (reason kept)
};

// Where one pack address of an install job stands.
enum class PackState {
    Pending,     // not asked for yet, or asked again after a failure
    Probing,     // its size is being asked for
    Downloading, // bytes are arriving (or the transfer is paused)
    Extracting,  // downloaded and checked; the archive job installs it
    Done,        // downloaded and extracted
    Failed,      // failed (reason kept)
};

struct PackStatus
{
    PackState state = PackState::Pending;
    bool started = false;  // the download began at least once
    qint64 received = 0;
    qint64 total = -1;     // -1 while unknown
    ErrorKind failureKind = ErrorKind::None;
    QString failure;
};

// The install job as one state machine, without widgets or network: a core
// state and one state per distinct pack address, fed with what the sync and
// the downloader report, and the progress figure the job shows. The install
// flow keeps one per job.
class InstallJobState
{
public:
    // A new job for packs (distinct addresses in pack order; their probed
    // sizes seed the totals).
    void configure(const QList<ResourcePackEntry> &packs, bool coreAlreadyInstalled);
    void clear() { *this = InstallJobState(); }
    // Replaces the packs and keeps the core's state (packs decided late).
    void setPacks(const QList<ResourcePackEntry> &packs);
    // The packs are missing because their configuration could not be fetched
    // or used, not because no device needs one.
    void setPackConfigurationFailed(bool failed) { m_packConfigurationFailed = failed; }
    bool packConfigurationFailed() const { return m_packConfigurationFailed; }

    // Core sync reports.
    void coreStarted();
    void coreProgress(int percent);
    void coreFinished();
    void coreFailed(ErrorKind kind, const QString &reason);
    CoreState coreState() const { return m_core; }
    int corePercent() const { return m_corePercent; }
    ErrorKind coreFailureKind() const { return m_coreFailureKind; }
    QString coreFailure() const { return m_coreFailure; }
    bool coreFinishedOrSkipped() const { return m_core == CoreState::Done || m_core == CoreState::AlreadyInstalled; }

    // Pack reports; addresses that are not part of the job are ignored.
    bool hasPack(const QString &url) const { return m_packs.contains(url); }
    QStringList packUrls() const { return m_order; }
    PackStatus pack(const QString &url) const { return m_packs.value(url); }
    void packRequested(const QString &url); // asked for (again): a failure is forgotten
    void packProbing(const QString &url);
    void packSize(const QString &url, qint64 bytes);
    void packStarted(const QString &url);
    void packProgress(const QString &url, qint64 received, qint64 total);
    void packExtracting(const QString &url);
    void packFinished(const QString &url);
    void packFailed(const QString &url, ErrorKind kind, const QString &reason);

    bool packsFinished() const;  // every address done (true without packs)
    bool anyPackFailed() const;
    bool anyPackStarted() const;
    bool anyPackExtracting() const;
    bool finished() const { return coreFinishedOrSkipped() && packsFinished(); }
    // Nothing runs any more: the core and every pack are done or failed.
    bool ended() const;

    // The packs' byte share, 0..100: 100 only when every pack is done.
    int resourcePercent() const;
    // The figure of the whole job: the packs alone when the core was already
    // installed, the core alone without packs, else their mean; below 100
    // until everything is done.
    int overallPercent() const;

private:
    CoreState m_core = CoreState::Waiting;
    int m_corePercent = 0;
    ErrorKind m_coreFailureKind = ErrorKind::None;
    QString m_coreFailure;
    QStringList m_order;
    QHash<QString, PackStatus> m_packs;
    bool m_packConfigurationFailed = false;
};
