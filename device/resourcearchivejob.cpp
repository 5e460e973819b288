/*
 * Expands an archive in a child process, then moves the result into the destination on a worker
 * thread and undoes the moves when one fails. start() creates the staging folder and launches the
 * child, whose end reaches endExpansion(); that stores the outcome and calls finish() unless the
 * job is paused. For a success finish() runs commit() on the worker, and for a failure it goes
 * straight to report(). The worker writes the journal, the error text and m_keepStaging, which
 * report() reads after the worker's end. Child and worker must be stopped before the staging
 * folder is released, because both use it.
 */
#include "device/resourcearchivejob.h"

#include "app/runlog.h"
#include "platform/fileattributes.h"
#include "platform/fileoperations.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QThread>

namespace {

// Works on the text alone and resolves no links: "/data/a/../cache/" becomes "/data/cache".
// linkOnTheWay() depends on this form, because it cuts the destination off the front of longer
// paths by length.
QString absoluteClean(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// The path need not exist. A root is its own parent, which is how the climbing loops below notice
// that they have reached the top.
QString parentOf(const QString &path)
{
    return QFileInfo(path).absolutePath();
}

// Every entry below root, parents before their contents, in name order so a
// commit always runs the same way. Links are listed but never entered.
void collectEntries(const QString &root, const QString &relative, QStringList *out)
{
    QDir dir(relative.isEmpty() ? root : root + QLatin1Char('/') + relative);
    // Hidden and system entries are asked for explicitly, since QDir leaves them out by default
    // and they would then never be installed.
    const QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                            QDir::Name);
    for (const QString &name : names) {
        const QString childRelative = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
        // Appending before descending gives the parent-first order, for example "a", "a/b.txt",
        // "c".
        out->append(childRelative);
        const QString childPath = root + QLatin1Char('/') + childRelative;
        // The link test has to come first: isDir() follows links, so a link to a folder would
        // otherwise be entered.
        if (!isReparsePoint(childPath) && QFileInfo(childPath).isDir())
            collectEntries(root, childRelative, out);
    }
}

// The child that validates and expands the archive. On Linux it is our own
// program; the Windows backend runs its embedded PowerShell script instead,
// which is part of that backend and not shipped here.
struct ExpansionCommand
{
    QString program; // empty: loom-resource-stage beside the running program
    QStringList arguments;
};

// One value for the whole process, built on first use. start() reads it at launch, so a change
// does not affect a child that is already running.
ExpansionCommand &expansionCommand()
{
    static ExpansionCommand command;
    return command;
}

QString expansionProgram()
{
    const QString &program = expansionCommand().program;
    return program.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/loom-resource-stage")
                             : program;
}

} // namespace

// Both paths are made absolute here, so a later change of the working directory does not move the
// job.
ResourceArchiveJob::ResourceArchiveJob(const QString &archivePath, const QString &destinationDir, QObject *parent)
    : ArchiveJob(parent)
    , m_archivePath(absoluteClean(archivePath))
    , m_destinationDir(absoluteClean(destinationDir))
{
}

void ResourceArchiveJob::setExpansionCommand(const QString &program, const QStringList &arguments)
{
    expansionCommand() = ExpansionCommand{program, arguments};
}

// The worker runs a lambda that holds this object's pointer, so it must have ended before the
// members go away. No report is sent from here.
ResourceArchiveJob::~ResourceArchiveJob()
{
    m_cancelled = true;
    stopProcess();
    stopCommit();
    releaseStaging();
}

// Blocks until the worker returns. The flag is read between entries, so the wait can cover one
// entry's move and the whole rollback; a commit already past its last entry runs to its end.
void ResourceArchiveJob::stopCommit()
{
    if (!m_commitThread)
        return;
    // A commit stopped half-way rolls back what it had moved.
    m_commitCancelled.store(true);
    m_commitThread->wait();
    delete m_commitThread;
    // A finished notification may still be queued for this object; the null pointer makes its
    // handler return without a report.
    m_commitThread = nullptr;
}

void ResourceArchiveJob::start()
{
    // The child of an earlier start writes into the old staging folder, so it is stopped before
    // that folder is removed.
    stopProcess();
    releaseStaging();
    QString reason;
    // Staging below the destination normally keeps both on one volume, where the commit can rename
    // files instead of copying them.
    if (!createUniqueFolder(m_destinationDir + QStringLiteral("/.resource-extract-XXXXXX"), &m_stagingPath, &reason)) {
        m_stagingPath.clear();
        qWarning().noquote() << "[Resource ZIP] Staging folder not created in"
                             << QDir::toNativeSeparators(m_destinationDir) << "reason=" << reason;
        failWith(ErrorKind::Storage, QStringLiteral("Cannot create resource staging directory."));
        return;
    }

    m_process = new QProcess(this);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The paths travel in the child's environment, so they reach whatever program and arguments
    // setExpansionCommand() has set. This process's own environment is not changed.
    environment.insert(QStringLiteral("CV_RESOURCE_ZIP"), m_archivePath);
    // The child gets a subfolder because commit() puts its "backup" folder beside it; an archive
    // entry named "backup" therefore cannot mix with the saved files.
    environment.insert(QStringLiteral("CV_RESOURCE_STAGE"), m_stagingPath + QStringLiteral("/files"));
    m_process->setProcessEnvironment(environment);
    // Connected before the launch, so that a start that fails at once is still noticed.
    connect(m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &ResourceArchiveJob::onProcessFinished);
    connect(m_process, &QProcess::errorOccurred, this, &ResourceArchiveJob::onProcessError);
    m_process->start(expansionProgram(), expansionCommand().arguments, QIODevice::ReadWrite);
}

// Resuming picks up an outcome that endExpansion() stored during the pause. A commit that is
// already running is not halted by a pause.
void ResourceArchiveJob::setPaused(bool paused)
{
    m_paused = paused;
    if (!m_paused && m_ended && !m_cancelled)
        finish();
}

void ResourceArchiveJob::cancel()
{
    m_cancelled = true;
    stopProcess();
    stopCommit();
    releaseStaging();
}

// Disconnecting comes first, otherwise the kill would arrive in onProcessFinished() and be
// recorded as an archive failure. The wait gives the child time to let go of the staging folder
// before the caller removes it.
void ResourceArchiveJob::stopProcess()
{
    if (!m_process)
        return;
    m_process->disconnect(this);
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(m_timing.cancelWaitMs);
    }
    delete m_process;
    m_process = nullptr;
}

// The path is cleared whether the folder was removed, kept or could not be removed, so a second
// call does nothing. m_keepStaging applies to this one folder and is reset with it.
void ResourceArchiveJob::releaseStaging()
{
    if (m_stagingPath.isEmpty())
        return;
    QString reason;
    // What is left is only our own litter (the pack is in place, or the
    // cache as it was): the outcome stands, the kept log says where it is.
    if (!m_keepStaging && !removeFolderTree(m_stagingPath, &reason)) {
        qWarning().noquote() << "[Resource ZIP] Staging folder not removed:" << QDir::toNativeSeparators(m_stagingPath)
                             << "reason=" << reason;
        markRunLogProblem();
    }
    m_stagingPath.clear();
    m_keepStaging = false;
}

// The first outcome counts and later ones are ignored, as is everything after a cancel. During a
// pause the outcome is only stored, and setPaused(false) carries on from it.
void ResourceArchiveJob::endExpansion(bool success, ErrorKind kind, const QString &text)
{
    if (m_cancelled || m_ended)
        return;
    m_ended = true;
    m_succeeded = success;
    m_errorText = text;
    setErrorKind(success ? ErrorKind::None : kind);
    if (!m_paused)
        finish();
}

void ResourceArchiveJob::failWith(ErrorKind kind, const QString &text)
{
    endExpansion(false, kind, text);
}

// Success needs both a normal exit and code 0. The child's standard error is passed on after a
// success too, so finished() can carry text with a true result.
void ResourceArchiveJob::onProcessFinished(int exitCode, QProcess::ExitStatus status)
{
    QString text = QString::fromUtf8(m_process->readAllStandardError()).trimmed();
    const bool success = status == QProcess::NormalExit && exitCode == 0;
    // A crash says nothing on standard error; the process error keeps the
    // failure from being reported without a reason.
    if (!success && text.isEmpty())
        text = m_process->errorString();
    endExpansion(success, ErrorKind::Archive, text);
}

// A child that cannot be launched is reported as Internal, while one that ran and failed is
// reported as Archive.
void ResourceArchiveJob::onProcessError(QProcess::ProcessError error)
{
    // Other errors are followed by finished(), which decides.
    if (error == QProcess::FailedToStart)
        failWith(ErrorKind::Internal, m_process->errorString());
}

void ResourceArchiveJob::finish()
{
    if (m_reported)
        return;
    // Set before the commit starts and not when it ends, so pausing and resuming during a commit
    // does not start a second worker.
    m_reported = true;
    if (!m_succeeded) {
        report();
        return;
    }
    m_commitCancelled.store(false);
    m_commitThread = QThread::create([this]() { m_commitSucceeded = commit(); });
    // With this object as context the handler runs on the job's thread, where the members may be
    // changed and the signal sent.
    connect(m_commitThread, &QThread::finished, this, [this]() {
        if (!m_commitThread || m_cancelled)
            return;
        delete m_commitThread;
        m_commitThread = nullptr;
        // From here the commit's result replaces the expansion's: an archive that expanded well
        // but could not be installed is a failure.
        m_succeeded = m_commitSucceeded;
        report();
    });
    m_commitThread->start();
}

// Staging is released before the signal, so a receiver sees the destination without it, unless a
// failed rollback asked for it to be kept.
void ResourceArchiveJob::report()
{
    releaseStaging();
    emit finished(m_succeeded, m_errorText);
}

// Returns the first link found while climbing from target to the destination, or an empty string.
// For destination "/c/pack" and target "/c/pack/a/b.txt" it tests the file, "/c/pack/a" and
// "/c/pack", and stops at "/c", which is shorter.
QString ResourceArchiveJob::linkOnTheWay(const QString &target) const
{
    // A path below the destination must resolve to the same place below the
    // destination's real location: links above the destination (a home
    // reached through a link) are where the user keeps the cache, not ours.
    const auto isLink = [this](const QString &path) {
        // Asked before exists(), which follows links and calls a dangling one missing.
        if (isReparsePoint(path))
            return true;
        const QFileInfo info(path);
        if (!info.exists() || path == m_destinationDir)
            return false;
        // If "/home/u/pack" really is "/mnt/u/pack", then "/home/u/pack/a" must resolve to
        // "/mnt/u/pack/a"; anything else means a redirection below the destination. Letter case is
        // ignored, because the resolved path may be spelled differently.
        const QString expected = m_canonicalDestination + path.mid(m_destinationDir.size());
        return info.canonicalFilePath().compare(expected, Qt::CaseInsensitive) != 0;
    };
    QString path = target;
    while (path.size() >= m_destinationDir.size()) {
        if (isLink(path))
            return path;
        const QString parent = parentOf(path);
        if (parent == path)
            break;
        path = parent;
    }
    return isLink(m_destinationDir) ? m_destinationDir : QString();
}

// Climbs to the nearest existing ancestor, then creates downwards. With only "/d" present,
// "/d/a/b" creates and records "/d/a" and then "/d/a/b"; "/d" is not recorded, so rollback()
// leaves it alone.
bool ResourceArchiveJob::ensureDirectory(const QString &path)
{
    QStringList missing;
    // A dangling link counts as not existing, so the second test is what stops the climb there.
    for (QString current = path; !QFileInfo::exists(current) && !isReparsePoint(current);) {
        missing.prepend(current);
        const QString parent = parentOf(current);
        if (parent == current)
            break;
        current = parent;
    }
    for (const QString &directory : qAsConst(missing)) {
        if (!createFolderPath(directory))
            return false;
        // Recorded one by one, so that when a deeper folder fails, the ones already made are still
        // undone.
        m_createdDirectories.append(directory);
    }
    // A plain file or a link at the path leaves nothing to create, and is refused here.
    return !isReparsePoint(path) && QFileInfo(path).isDir();
}

// The text is set before rollback(), which may append to it.
bool ResourceArchiveJob::commitFailed(ErrorKind kind, const QString &text)
{
    m_errorText = text;
    setErrorKind(kind);
    rollback();
    return false;
}

// Runs on the worker thread. The ZIP is removed only after every entry is in place, so a failed or
// cancelled installation still has its archive.
bool ResourceArchiveJob::commit()
{
    m_canonicalDestination = QFileInfo(m_destinationDir).canonicalFilePath();
    m_journal.clear();
    m_createdDirectories.clear();
    const QString filesRoot = m_stagingPath + QStringLiteral("/files");
    const QString backupRoot = m_stagingPath + QStringLiteral("/backup");
    QStringList entries;
    // The whole list is taken before anything moves, so renaming files out of staging cannot
    // disturb the listing.
    collectEntries(filesRoot, QString(), &entries);

    for (const QString &relative : qAsConst(entries)) {
        if (m_commitCancelled.load())
            return commitFailed(ErrorKind::Cancelled, QStringLiteral("Resource installation cancelled."));
        const QString staged = filesRoot + QLatin1Char('/') + relative;
        const QString target = m_destinationDir + QLatin1Char('/') + relative;

        // Checked again for each entry, so a link that appears during a long commit is noticed by
        // the next one.
        const QString link = linkOnTheWay(target);
        if (!link.isEmpty())
            return commitFailed(ErrorKind::UnsafeContent, QStringLiteral("Resource destination contains a link: ") + link);
        // The ZIP may lie inside the destination. An entry with its name would take its place and
        // then be deleted by the final removal.
        if (isReparsePoint(staged) || target.compare(m_archivePath, Qt::CaseInsensitive) == 0)
            return commitFailed(ErrorKind::UnsafeContent, QStringLiteral("Invalid resource entry: ") + relative);

        // Folders are handled as entries of their own, so empty ones are installed too; a folder
        // that already exists is kept and merged into.
        if (QFileInfo(staged).isDir()) {
            if (!ensureDirectory(target))
                return commitFailed(ErrorKind::Storage, QStringLiteral("Cannot install resource: ") + target);
            continue;
        }

        if (!ensureDirectory(parentOf(target)))
            return commitFailed(ErrorKind::Storage, QStringLiteral("Cannot install resource: ") + target);
        QString backup;
        const QFileInfo existing(target);
        // The second test catches a dangling link, for which exists() is false.
        if (existing.exists() || isReparsePoint(target)) {
            backup = backupRoot + QLatin1Char('/') + relative;
            // Only a plain file may be replaced. The backup mirrors the relative path, so
            // "a/b.txt" goes to "backup/a/b.txt" and equal names in different folders do not
            // collide.
            if (!existing.isFile() || isReparsePoint(target) || !createFolderPath(parentOf(backup))
                || !renameFileEntry(target, backup))
                return commitFailed(ErrorKind::Storage, QStringLiteral("Cannot back up resource: ") + target);
        }
        // Journalled after the backup and before the install: if the install fails, rollback()
        // puts the backup back but does not try to remove a file that was never placed.
        m_journal.append(JournalEntry{target, backup, false});
        if (!renameFileEntry(staged, target))
            return commitFailed(ErrorKind::Storage, QStringLiteral("Cannot install resource: ") + target);
        m_journal.last().installed = true;
    }

    if (!removeFileEntry(m_archivePath))
        return commitFailed(ErrorKind::Storage, QStringLiteral("Cannot remove extracted ZIP: ") + m_archivePath);
    return true;
}

// Undoes the newest entry first and carries on after an error, to restore as much as possible. The
// installed file goes before its backup returns, because both use the same path; an entry without
// a backup is only removed.
void ResourceArchiveJob::rollback()
{
    bool failed = false;
    for (int i = m_journal.size() - 1; i >= 0; --i) {
        const JournalEntry &entry = m_journal.at(i);
        if (entry.installed && !removeFileEntry(entry.target))
            failed = true;
        if (!entry.backup.isEmpty() && !renameFileEntry(entry.backup, entry.target))
            failed = true;
    }
    // A folder something else has filled since is not ours to take; one left
    // empty means the destination is not as before, which the report must say.
    for (int i = m_createdDirectories.size() - 1; i >= 0; --i) {
        // Walking backwards meets the innermost folder first, so "a/b" is gone when "a" is tried.
        const QString &directory = m_createdDirectories.at(i);
        if (!removeEmptyFolder(directory) && QFileInfo(directory).isDir()
            && QDir(directory).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            failed = true;
    }
    if (failed) {
        // Backups that could not be moved back may be the last copies of the user's files, so
        // releaseStaging() must not delete them.
        m_keepStaging = true;
        m_errorText += QStringLiteral(" Recovery files retained at: ") + m_stagingPath + QStringLiteral("/backup");
    }
}
