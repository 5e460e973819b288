/*
 * Keeps the progress of one install job, the core and its packs, and turns it into percentages.
 * Each job begins with configure; later events move the core or the pack with the given address
 * from state to state, and the queries derive their answers from those states on demand. Events
 * for an unknown address are ignored. A pack that is Done and a core that was already installed
 * stay so until the job is set up again, so late events can't undo them.
 */
#include "wizard/installjobstate.h"

#include <QtGlobal>

#include <cmath>

void InstallJobState::configure(const QList<ResourcePackEntry> &packs, bool coreAlreadyInstalled)
{
    clear();
    if (coreAlreadyInstalled) {
        m_core = CoreState::AlreadyInstalled;
        m_corePercent = 100;
    }
    setPacks(packs);
}

void InstallJobState::setPacks(const QList<ResourcePackEntry> &packs)
{
    m_order.clear();
    m_packs.clear();
    for (const ResourcePackEntry &entry : packs) {
        // Packs that share an address are one download: the first entry's size counts and later
        // ones are dropped.
        if (m_packs.contains(entry.fileUrl))
            continue;
        m_order.append(entry.fileUrl);
        PackStatus status;
        status.total = entry.sizeBytes >= 0 ? entry.sizeBytes : -1;
        m_packs.insert(entry.fileUrl, status);
    }
}

void InstallJobState::coreStarted()
{
    if (m_core == CoreState::AlreadyInstalled)
        return;
    // The percentage is left alone, so a retry shows the earlier figure until new progress
    // arrives.
    m_core = CoreState::Syncing;
    m_coreFailureKind = ErrorKind::None;
    m_coreFailure.clear();
}

void InstallJobState::coreProgress(int percent)
{
    if (m_core == CoreState::AlreadyInstalled)
        return;
    m_core = CoreState::Syncing;
    m_corePercent = qBound(0, percent, 100);
}

void InstallJobState::coreFinished()
{
    if (m_core == CoreState::AlreadyInstalled)
        return;
    m_core = CoreState::Done;
    m_corePercent = 100;
}

void InstallJobState::coreFailed(ErrorKind kind, const QString &reason)
{
    if (m_core == CoreState::AlreadyInstalled)
        return;
    m_core = CoreState::Failed;
    m_coreFailureKind = kind;
    m_coreFailure = reason;
}

void InstallJobState::packRequested(const QString &url)
{
    auto it = m_packs.find(url);
    if (it == m_packs.end() || it->state == PackState::Done)
        return;
    // Only a failed pack goes back to Pending; one that is already downloading or extracting keeps
    // its state. The started flag and the received bytes survive the retry.
    if (it->state == PackState::Failed) {
        it->state = PackState::Pending;
        it->failureKind = ErrorKind::None;
        it->failure.clear();
    }
}

void InstallJobState::packProbing(const QString &url)
{
    auto it = m_packs.find(url);
    // Only a waiting pack may show as probing, so a late probe can't hide a running download.
    if (it != m_packs.end() && it->state == PackState::Pending)
        it->state = PackState::Probing;
}

void InstallJobState::packSize(const QString &url, qint64 bytes)
{
    auto it = m_packs.find(url);
    if (it == m_packs.end())
        return;
    // A negative size means the probe learned nothing, so a size known from the configuration
    // stays.
    if (bytes >= 0)
        it->total = bytes;
    if (it->state == PackState::Probing)
        it->state = PackState::Pending;
}

void InstallJobState::packStarted(const QString &url)
{
    auto it = m_packs.find(url);
    if (it == m_packs.end() || it->state == PackState::Done)
        return;
    it->started = true;
    it->state = PackState::Downloading;
}

void InstallJobState::packProgress(const QString &url, qint64 received, qint64 total)
{
    auto it = m_packs.find(url);
    if (it == m_packs.end() || it->state == PackState::Done)
        return;
    it->started = true;
    it->state = PackState::Downloading;
    it->received = qMax<qint64>(0, received);
    // A transfer that doesn't know its length reports no positive total; the earlier size then
    // remains the base for the percentage.
    if (total > 0)
        it->total = total;
}

void InstallJobState::packExtracting(const QString &url)
{
    auto it = m_packs.find(url);
    if (it != m_packs.end() && it->state != PackState::Done)
        it->state = PackState::Extracting;
}

void InstallJobState::packFinished(const QString &url)
{
    auto it = m_packs.find(url);
    if (it == m_packs.end())
        return;
    it->state = PackState::Done;
    // The last progress report may fall short of the total, so the pack is counted in full here.
    if (it->total > 0)
        it->received = it->total;
}

void InstallJobState::packFailed(const QString &url, ErrorKind kind, const QString &reason)
{
    auto it = m_packs.find(url);
    if (it == m_packs.end() || it->state == PackState::Done)
        return;
    it->state = PackState::Failed;
    it->failureKind = kind;
    it->failure = reason;
}

// True for a job without packs, which resourcePercent relies on to report 100 for it.
bool InstallJobState::packsFinished() const
{
    for (const PackStatus &status : m_packs) {
        if (status.state != PackState::Done)
            return false;
    }
    return true;
}

// Unlike packsFinished, this counts failures as an end: nothing is waiting or running any more,
// whatever the outcome.
bool InstallJobState::ended() const
{
    if (m_core != CoreState::Done && m_core != CoreState::AlreadyInstalled && m_core != CoreState::Failed)
        return false;
    for (const PackStatus &status : m_packs) {
        if (status.state != PackState::Done && status.state != PackState::Failed)
            return false;
    }
    return true;
}

bool InstallJobState::anyPackFailed() const
{
    for (const PackStatus &status : m_packs) {
        if (status.state == PackState::Failed)
            return true;
    }
    return false;
}

bool InstallJobState::anyPackStarted() const
{
    for (const PackStatus &status : m_packs) {
        if (status.started)
            return true;
    }
    return false;
}

bool InstallJobState::anyPackExtracting() const
{
    for (const PackStatus &status : m_packs) {
        if (status.state == PackState::Extracting)
            return true;
    }
    return false;
}

// Weighs packs by size: 150 of 300 bytes and 100 of 100 give 250/400, which rounds to 63. Packs of
// unknown size are left out of both sums, so the sized ones could reach 100 while another still
// runs; hence the cap at 99 until all are Done.
int InstallJobState::resourcePercent() const
{
    qint64 grand = 0;
    qint64 sum = 0;
    for (const PackStatus &status : m_packs) {
        if (status.total <= 0)
            continue;
        grand += status.total;
        sum += qMin(status.received, status.total);
    }
    const bool done = packsFinished();
    int percent = 0;
    if (grand <= 0)
        percent = done ? 100 : 0;
    else
        percent = qBound(0, static_cast<int>(std::round(double(sum) / double(grand) * 100.0)), 100);
    return done ? percent : qMin(percent, 99);
}

int InstallJobState::overallPercent() const
{
    // Core and packs count half each, whatever their sizes: packs at 63 and core at 40 give 52.
    // Without packs the resource figure is 100 from the start, and averaging it would open the job
    // at 50, so the core's figure stands alone.
    const int resource = resourcePercent();
    int overall = 0;
    if (m_core == CoreState::AlreadyInstalled)
        overall = resource;
    else if (m_order.isEmpty())
        overall = m_corePercent;
    else
        overall = static_cast<int>(std::round((resource + m_corePercent) / 2.0));
    return finished() ? 100 : qMin(overall, 99);
}
