/*
 * Makes patches that lead from older releases' files to the changed files of a new one.
 * publishDeltas reads each older manifest, pairs its entries with the new files by lower-cased
 * path and plans one DeltaTask per changed file and old digest. Worker threads then run makePatch,
 * which leaves its outcome in the task it was given. Once the threads are joined, the kept patches
 * become JSON entries in the order they were planned. Planning must end before the threads start,
 * because they work directly on the elements of the task list.
 */
#include "tools/loom-publish/deltapublisher.h"

#include "app/failure.h"
#include "platform/fileoperations.h"
#include "sync/deltapatch.h"
#include "sync/filehash.h"
#include "sync/manifestfetch.h"
#include "sync/updatemanifest.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// The scheme decides how the bytes are read: http and https are fetched, a file: URL becomes a
// local path, anything else is opened as a path as it stands. A Windows path such as
// C:/old/update-manifest.json parses with the scheme "c" and so takes the last way.
bool readPreviousManifest(const PreviousRelease &release, const QString &appName, UpdateManifest *manifest,
                          QString *errorText)
{
    QByteArray bytes;
    const QUrl url(release.manifest);
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
        QString error;
        if (!fetchUpdateManifest(nullptr, release.manifest, &bytes, &error))
            return fail(errorText, QStringLiteral("cannot fetch previous manifest %1: %2").arg(release.manifest, error));
    } else {
        const QString path = scheme == QLatin1String("file") ? url.toLocalFile() : release.manifest;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return fail(errorText, QStringLiteral("cannot read previous manifest %1: %2").arg(path, file.errorString()));
        bytes = file.readAll();
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(errorText, QStringLiteral("previous manifest %1 is not JSON: %2")
                                   .arg(release.manifest, parseError.errorString()));
    QString error;
    if (!parseUpdateManifest(document, appName, manifest, &error))
        return fail(errorText, QStringLiteral("previous manifest %1 is invalid: %2").arg(release.manifest, error));
    return true;
}

// One patch to try: from an older copy (already checked against its manifest) to a file.
struct DeltaTask
{
    int fileIndex = 0;
    QString referencePath;
    QByteArray fromSha256Hex;
    QString poolPath; // relative to the pool
    // Still false with an empty error means the patch was made but was too large to keep.
    bool kept = false;
    qint64 size = 0;
    QByteArray sha256Hex;
    // publishDeltas judges failure by this text after the join; the return value of makePatch is
    // not looked at there.
    QString error;
};

bool makePatch(const PublishedFile &file, const QString &poolDir, DeltaTask *task)
{
    const QString target = QDir(poolDir).filePath(task->poolPath);
    if (!createFolderPath(QFileInfo(target).absolutePath()))
        return fail(&task->error, QStringLiteral("cannot create pool folder for %1").arg(target));
    if (!createDeltaPatch(task->referencePath, file.sourcePath, target, kDeltaCompressionLevel, &task->error))
        return false;
    // For a file of 1000 bytes a patch of 500 is dropped (500 * 2 >= 1000) and one of 499 is kept.
    // An empty file never keeps a patch.
    task->size = QFileInfo(target).size();
    // A patch not below half of the file saves too little to be worth a second request.
    if (task->size * 2 >= file.size) {
        QFile::remove(target);
        return true;
    }
    QByteArray digest;
    if (!fileSha256(target, nullptr, &digest, &task->error))
        return false;
    task->sha256Hex = digest.toHex();
    task->kept = true;
    return true;
}

} // namespace

bool publishDeltas(const QList<PreviousRelease> &previous, const QString &appName,
                   const QVector<PublishedFile> &files, const QString &poolDir, int jobs,
                   QHash<QString, QJsonArray> *deltas, DeltaSummary *summary, QString *errorText)
{
    // Lower-cased keys let a file whose name changed only in letter case still find its older
    // copy.
    QHash<QString, int> fileIndex;
    for (int i = 0; i < files.size(); ++i)
        fileIndex.insert(files.at(i).path.toLower(), i);

    std::vector<DeltaTask> tasks;
    QSet<QString> planned; // "<file>|<old digest>": one patch per older copy
    for (const PreviousRelease &release : previous) {
        UpdateManifest manifest;
        if (!readPreviousManifest(release, appName, &manifest, errorText))
            return false;
        for (const ManifestFileEntry &old : qAsConst(manifest.files)) {
            const auto found = fileIndex.constFind(old.path.toLower());
            if (found == fileIndex.constEnd())
                continue;
            const PublishedFile &file = files.at(found.value());
            const QByteArray oldHex = old.sha256.toHex();
            const QString key = file.path.toLower() + QLatin1Char('|') + QString::fromLatin1(oldHex);
            // An equal digest means the file did not change. A key already planned means an
            // earlier release in the list held the same old content, so one patch serves both.
            if (oldHex == file.sha256Hex || planned.contains(key) || old.size > kDeltaMaxFileSize
                || file.size > kDeltaMaxFileSize)
                continue;
            // Clients match the patch by the old digest: only a copy that has it can be the reference.
            const QString referencePath = QDir(release.poolDir).filePath(old.path);
            QByteArray digest;
            QString error;
            const QFileInfo info(referencePath);
            // The cheap tests come first: a copy that is absent or has another size is turned down
            // without being hashed.
            if (!info.isFile() || info.size() != old.size || !fileSha256(referencePath, nullptr, &digest, &error)
                || digest != old.sha256) {
                qWarning().noquote() << "loom-publish: no patch for" << file.path << "from" << release.manifest
                                     << "- its copy in" << QDir::toNativeSeparators(release.poolDir)
                                     << "is missing or differs from that manifest";
                if (summary)
                    ++summary->skipped;
                // The key is not marked as planned here, so a later release in the list with the
                // same old digest and an intact copy can still supply the patch.
                continue;
            }
            planned.insert(key);
            DeltaTask task;
            task.fileIndex = found.value();
            task.referencePath = referencePath;
            task.fromSha256Hex = oldHex;
            task.poolPath = QStringLiteral("deltas/%1/%2.zst")
                                .arg(QString::fromLatin1(file.sha256Hex), QString::fromLatin1(oldHex));
            tasks.push_back(task);
        }
    }
    // Release files are copied into the same pool after the patches are made, so one with a
    // patch's path would overwrite it. The test runs before any patch is written.
    for (const DeltaTask &task : tasks) {
        if (fileIndex.contains(task.poolPath.toLower()))
            return fail(errorText, QStringLiteral("release file %1 is where a patch goes").arg(task.poolPath));
    }

    // Level 19 is slow; patches of different files are made side by side.
    const int workers = std::max(1, std::min(int(tasks.size()), jobs > 0 ? jobs : QThread::idealThreadCount()));
    // Each next++ hands an index to one worker alone, so tasks are filled in without a lock. With
    // 5 tasks and 8 jobs there are 5 workers; with no tasks the single worker finds 0 < 0 false
    // and ends.
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i) {
        threads.emplace_back([&]() {
            for (size_t index = next++; index < tasks.size(); index = next++)
                makePatch(files.at(tasks[index].fileIndex), poolDir, &tasks[index]);
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    for (const DeltaTask &task : tasks) {
        if (!task.error.isEmpty())
            return fail(errorText, QStringLiteral("cannot make patch %1: %2").arg(task.poolPath, task.error));
        if (!task.kept)
            continue;
        (*deltas)[files.at(task.fileIndex).path].append(
            QJsonObject{{QStringLiteral("fromSha256"), QString::fromLatin1(task.fromSha256Hex)},
                        {QStringLiteral("path"), task.poolPath},
                        {QStringLiteral("size"), double(task.size)},
                        {QStringLiteral("sha256"), QString::fromLatin1(task.sha256Hex)},
                        {QStringLiteral("format"), QString::fromLatin1(kDeltaFormatZstdPatch)}});
        if (summary) {
            ++summary->patches;
            summary->patchBytes += task.size;
        }
    }
    return true;
}
