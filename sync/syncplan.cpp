#include "sync/syncplan.h"

#include "app/controlflag.h"
#include "app/enginemessages.h"
#include "app/failure.h"
#include "app/installdirectory.h"
#include "app/statussentences.h"
#include "platform/fileattributes.h"
#include "sync/deltapatch.h"
#include "sync/pathsafety.h"
#include "sync/rollbackjournal.h"

#include <QDebug>
#include <QFileInfo>
#include <QMap>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const QString kCancelled = EngineMessages::updateCancelled();
constexpr int kMaxHashThreads = 8;
constexpr int kStatusEveryFiles = 25;
constexpr int kPlanningProgressEnd = 15;

// What one server entry looks like on disk. Computed by a hashing worker,
// consumed strictly in key order by the planning thread.
struct EntryCheck
{
    const ManifestFileEntry *entry = nullptr;
    bool patchable = false; // a patch could start from the installed copy, whatever its size
    bool resolved = false;
    QString error;          // resolve error, or hash error when isFile
    bool isFile = false;
    bool hashed = false;
    qint64 size = 0;
    QByteArray digest;
};

void examineEntry(const QString &installDirectory, const std::atomic<int> *cancelFlag, const std::atomic<int> *abortFlag,
                  EntryCheck *check)
{
    QString absolutePath;
    if (!resolveInside(installDirectory, check->entry->path, &absolutePath, &check->error))
        return;
    check->resolved = true;
    const QFileInfo info(absolutePath);
    // Only a regular file is compared; anything else (missing, a folder, a pipe) is replaced.
    if (entryKind(info) != EntryKind::File)
        return;
    check->isFile = true;
    check->size = info.size();
    // A file of another size is replaced whatever it holds: reading it (a huge or
    // sparse file in the place of a small one) would only keep planning busy. Only
    // a patch could use its content, and only up to the size patches are made for.
    if (check->size != check->entry->size && !(check->patchable && check->size <= kDeltaMaxFileSize)) {
        check->hashed = true;
        return;
    }
    check->hashed = fileSha256(absolutePath, cancelFlag, abortFlag, &check->digest, &check->error);
}

// Hashes entries ahead of the planning thread on a few workers. Workers take
// the largest entries first: one large file last in key order would otherwise
// be hashed alone on one core after all the others. The planning thread waits
// for each result in key order, so everything it reports comes out as if
// hashed one by one.
class ParallelExaminer
{
public:
    ParallelExaminer(const QString &installDirectory, const std::atomic<int> *cancelFlag,
                     std::vector<EntryCheck> *checks, int threadCount)
        : m_installDirectory(installDirectory), m_cancelFlag(cancelFlag), m_checks(checks),
          m_done(new std::atomic<bool>[checks->size()]), m_order(checks->size())
    {
        for (size_t i = 0; i < checks->size(); ++i) {
            m_done[i].store(false, std::memory_order_relaxed);
            m_order[i] = i;
        }
        // By the listed size, which is what an up-to-date file holds.
        std::stable_sort(m_order.begin(), m_order.end(), [checks](size_t a, size_t b) {
            return (*checks)[a].entry->size > (*checks)[b].entry->size;
        });
        for (int i = 0; i < threadCount; ++i)
            m_threads.emplace_back([this] { work(); });
    }

    ~ParallelExaminer()
    {
        // Results still being computed are no longer wanted.
        m_abort.store(1, std::memory_order_release);
        for (std::thread &thread : m_threads)
            thread.join();
    }

    const EntryCheck &waitFor(size_t index)
    {
        if (!m_done[index].load(std::memory_order_acquire)) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_finished.wait(lock, [&] { return m_done[index].load(std::memory_order_acquire); });
        }
        return (*m_checks)[index];
    }

private:
    void work()
    {
        for (;;) {
            const size_t slot = m_next.fetch_add(1, std::memory_order_relaxed);
            if (slot >= m_order.size() || m_abort.load(std::memory_order_acquire))
                return;
            const size_t index = m_order[slot];
            examineEntry(m_installDirectory, m_cancelFlag, &m_abort, &(*m_checks)[index]);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_done[index].store(true, std::memory_order_release);
            }
            m_finished.notify_one();
        }
    }

    const QString m_installDirectory;
    const std::atomic<int> *m_cancelFlag;
    std::vector<EntryCheck> *m_checks;
    std::unique_ptr<std::atomic<bool>[]> m_done;
    std::vector<size_t> m_order; // indices of *m_checks in the order workers take them
    std::atomic<size_t> m_next{0};
    std::atomic<int> m_abort{0};
    std::mutex m_mutex;
    std::condition_variable m_finished;
    std::vector<std::thread> m_threads;
};

int planningProgress(qint64 processed, qint64 total)
{
    // round(15 * processed / total), halves up, in integers.
    const qint64 rounded = (2 * kPlanningProgressEnd * processed + total) / (2 * total);
    return int(std::max<qint64>(1, rounded));
}

using ServerFiles = QMap<QString, const ManifestFileEntry *>; // keyed by lower-cased normalised path

constexpr int kKeptPathsNamed = 5;

ServerFiles serverFileMap(const UpdateManifest &manifest)
{
    ServerFiles serverFiles;
    for (const ManifestFileEntry &entry : manifest.files)
        serverFiles.insert(normalizeRelativePath(entry.path).toLower(), &entry);
    return serverFiles;
}

// The file pass: every server file, in key order, that is missing or differs.
bool planDownloads(const QString &installDirectory, const UpdateManifest &manifest, const ServerFiles &serverFiles,
                   const std::atomic<int> *cancelFlag, const SyncStatusCallback &statusCallback,
                   const SyncProgressCallback &progressCallback, const SyncPlanOptions &options, SyncPlan *plan,
                   QString *errorText)
{
    std::vector<EntryCheck> checks;
    checks.reserve(size_t(serverFiles.size()));
    for (auto it = serverFiles.cbegin(); it != serverFiles.cend(); ++it) {
        EntryCheck check;
        check.entry = it.value();
        check.patchable = check.entry->size <= kDeltaMaxFileSize && manifest.hasDeltas(check.entry->path);
        checks.push_back(check);
    }

    const int total = int(checks.size());
    int threadCount = options.hashThreads > 0 ? options.hashThreads
                                              : std::min(kMaxHashThreads, QThread::idealThreadCount());
    threadCount = std::min(threadCount, total);
    std::unique_ptr<ParallelExaminer> examiner;
    if (threadCount > 1)
        examiner.reset(new ParallelExaminer(installDirectory, cancelFlag, &checks, threadCount));

    int examined = 0;
    for (int index = 0; index < total; ++index) {
        if (isFlagSet(cancelFlag)) {
            setError(errorText, kCancelled);
            return false;
        }
        EntryCheck &inlineCheck = checks[size_t(index)];
        if (!examiner)
            examineEntry(installDirectory, cancelFlag, nullptr, &inlineCheck);
        const EntryCheck &check = examiner ? examiner->waitFor(size_t(index)) : inlineCheck;
        const ManifestFileEntry &entry = *check.entry;
        if (!check.resolved) {
            setError(errorText, check.error);
            return false;
        }

        bool upToDate = false;
        const ManifestFileDelta *delta = nullptr;
        if (check.isFile) {
            ++examined;
            if (examined % kStatusEveryFiles == 0 && statusCallback)
                statusCallback(StatusSentences::checkingFiles(examined, total));
            if (!check.hashed) {
                setError(errorText, check.error);
                return false;
            }
            upToDate = check.size == entry.size && check.digest == entry.sha256;
            if (!upToDate && check.patchable && !check.digest.isEmpty())
                delta = manifest.deltaFrom(entry.path, check.digest);
        }
        if (!upToDate) {
            plan->downloads.append(entry);
            if (delta)
                plan->deltaSources.insert(normalizeRelativePath(entry.path).toLower(), *delta);
            QDebug line = qDebug().noquote();
            line << "[文件更新][计划下载]" << entry.path << "size=" << entry.size
                 << "sha256=" << QString::fromLatin1(entry.sha256.toHex());
            if (delta)
                line << "patch=" << delta->path;
        }
        if (progressCallback)
            progressCallback(planningProgress(index + 1, total));
    }
    return true;
}

void warnUnrepresentable(const QString &relativePath, bool isDirectory)
{
    qWarning().noquote() << "[文件更新][跳过无法表示的名称] 此名称不能作为清单路径，不计划也不改动："
                         << relativePath << (isDirectory ? "kind=directory" : "kind=file");
}

// The removal pass: strays below the managed roots, then strays anywhere (the
// strict mirror). Only an owned folder gets them as removals.
bool planRemovals(const QString &installDirectory, const UpdateManifest &manifest, const ServerFiles &serverFiles,
                  const LocalManifestState &localState, FolderOwnership ownership,
                  const std::atomic<int> *cancelFlag, SyncPlan *plan, QString *errorText)
{
    const bool owned = ownership == FolderOwnership::Owned;
    qDebug().noquote() << "[文件更新][目录归属]"
                       << (owned ? "owned" : ownership == FolderOwnership::Shared ? "shared" : "unowned");
    QStringList strays;
    QSet<QString> strayKeys;
    auto considerStray = [&](const QString &relativePath) {
        const QString key = relativePath.toLower();
        if (serverFiles.contains(key) || strayKeys.contains(key) || isPreserved(relativePath, manifest.preserve))
            return false;
        strayKeys.insert(key);
        strays.append(relativePath);
        return true;
    };

    for (const QString &root : manifest.managedRoots) {
        QString absoluteRoot;
        if (!resolveInside(installDirectory, root, &absoluteRoot, errorText))
            return false;
        const EntryKind kind = entryKind(absoluteRoot);
        if (kind == EntryKind::Missing)
            continue;
        if (kind != EntryKind::Directory) {
            setError(errorText, QStringLiteral("managedRoots 目标不是安全目录：%1").arg(root));
            return false;
        }
        // Names skipped here are reported once, by the whole-folder walk below.
        walkInstalledFiles(absoluteRoot, installDirectory, [&](const QString &relativePath, const QString &) {
            considerStray(relativePath);
            return true;
        });
    }

    bool cancelled = false;
    walkInstalledFiles(
        installDirectory, installDirectory,
        [&](const QString &relativePath, const QString &) {
            if (isFlagSet(cancelFlag)) {
                cancelled = true;
                return false;
            }
            if (considerStray(relativePath) && owned)
                qDebug().noquote() << "[文件更新][严格镜像移除]" << relativePath;
            return true;
        },
        warnUnrepresentable);
    if (cancelled) {
        setError(errorText, kCancelled);
        return false;
    }

    if (owned) {
        plan->removes = strays;
        return true;
    }
    QStringList kept;
    for (const QString &path : qAsConst(strays)) {
        // Backups left by a run that died are ours; the clean-up after this
        // sync's success removes their folders.
        if (RollbackJournal::isInRollbackFolder(path))
            continue;
        // In a shared folder a file the earlier release listed is ours.
        if (ownership == FolderOwnership::Shared && localState.files.contains(path.toLower()))
            plan->removes.append(path);
        else
            kept.append(path);
    }
    if (!kept.isEmpty()) {
        qWarning().noquote() << "[文件更新][保留非本程序文件] 安装目录不是本程序独占的，清单之外的他人文件一律保留"
                             << "kept=" << kept.size()
                             << "first=" << kept.mid(0, kKeptPathsNamed).join(QStringLiteral(", "));
    }
    plan->keepsForeignFiles = ownership == FolderOwnership::Shared || !kept.isEmpty();
    return true;
}

// The directory pass: every emptyDirs entry once, letter case ignored.
QStringList planEmptyDirectories(const QStringList &emptyDirs)
{
    QStringList directories;
    QSet<QString> seen;
    for (const QString &directory : emptyDirs) {
        const QString key = normalizeRelativePath(directory).toLower();
        if (seen.contains(key))
            continue;
        seen.insert(key);
        directories.append(directory);
    }
    return directories;
}

} // namespace

QString sharedFolderMarkerPath(const QString &installDirectory)
{
    return absoluteInstallDirectory(installDirectory) + QStringLiteral("/.update/shared-folder");
}

FolderOwnership installationOwnership(const QString &installDirectory, const RegistryStateSnapshot &snapshot)
{
    const QString root = absoluteInstallDirectory(installDirectory);
    if (entryKind(sharedFolderMarkerPath(root)) != EntryKind::Missing)
        return FolderOwnership::Shared;
    if (entryKind(root + QStringLiteral("/.update/installed-manifest.json")) == EntryKind::File)
        return FolderOwnership::Owned;
    if (!snapshot.installDirectory.trimmed().isEmpty()
        && absoluteInstallDirectory(snapshot.installDirectory).compare(root, Qt::CaseInsensitive) == 0)
        return FolderOwnership::Owned;
    return FolderOwnership::Unowned;
}

bool planSync(const QString &installDirectory, const UpdateManifest &manifest, const LocalManifestState &localState,
              FolderOwnership ownership, const std::atomic<int> *cancelFlag, const SyncStatusCallback &statusCallback,
              const SyncProgressCallback &progressCallback, SyncPlan *plan, QString *errorText,
              const SyncPlanOptions &options)
{
    // The local manifest is never trusted for what is installed (every file
    // is verified on site); a shared folder only asks it which files were ours.
    SyncPlan result;
    result.recoveryMode = true;
    const ServerFiles serverFiles = serverFileMap(manifest);
    if (!planDownloads(installDirectory, manifest, serverFiles, cancelFlag, statusCallback, progressCallback, options,
                       &result, errorText)
        || !planRemovals(installDirectory, manifest, serverFiles, localState, ownership, cancelFlag, &result, errorText))
        return false;
    result.createDirectories = planEmptyDirectories(manifest.emptyDirs);
    if (plan)
        *plan = result;
    return true;
}

SyncDecision decideAfterPlanning(const SyncPlan &plan)
{
    SyncDecision decision;
    decision.changes = !plan.downloads.isEmpty() || !plan.removes.isEmpty() || !plan.createDirectories.isEmpty();
    decision.metadataNeedsCommit = true;
    qDebug().noquote() << "[文件更新] 同步计划"
                       << "downloads=" << plan.downloads.size()
                       << "removes=" << plan.removes.size()
                       << "createDirectories=" << plan.createDirectories.size()
                       << "recoveryMode=" << plan.recoveryMode
                       << "metadataNeedsCommit=" << decision.metadataNeedsCommit;
    return decision;
}
