#pragma once

#include "app/archivejob.h"

#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

class QThread;

// Installs one resource ZIP into a destination folder in two steps: a child
// process validates and expands the archive into a private staging folder
// inside the destination, then the staged files are moved into place one by
// one with a backup of everything replaced, so a failure leaves the
// destination as it was. Reports once through finished(), unless cancelled.
class ResourceArchiveJob : public ArchiveJob
{
    Q_OBJECT
public:
    struct Timing
    {
        int cancelWaitMs = 30000; // how long a cancel waits for the killed child
    };

    ResourceArchiveJob(const QString &archivePath, const QString &destinationDir, QObject *parent = nullptr);
    ~ResourceArchiveJob() override;

    void setTiming(const Timing &timing) { m_timing = timing; }
    // The program (and its arguments) run as the expansion child, for every
    // job of the process. The downloader names itself in its internal mode;
    // by default it is loom-resource-stage beside the running program.
    static void setExpansionCommand(const QString &program, const QStringList &arguments);
    QString archivePath() const { return m_archivePath; }
    QString destinationDir() const { return m_destinationDir; }

    void start() override;
    // While paused the expansion goes on, but the commit and the report wait.
    void setPaused(bool paused) override;
    // Stops everything without a report and removes the staging folder.
    void cancel() override;

private:
    struct JournalEntry
    {
        QString target;
        QString backup;
        bool installed = false;
    };

    void failWith(ErrorKind kind, const QString &text);
    void onProcessFinished(int exitCode, QProcess::ExitStatus status);
    void onProcessError(QProcess::ProcessError error);
    void endExpansion(bool success, ErrorKind kind, const QString &text);
    void finish();
    void report();
    void stopCommit();
    bool commit();
    bool commitFailed(ErrorKind kind, const QString &text);
    void rollback();
    bool ensureDirectory(const QString &path);
    QString linkOnTheWay(const QString &target) const;
    void stopProcess();
    void releaseStaging();

    QString m_archivePath;
    QString m_destinationDir;
    QString m_canonicalDestination; // where the destination really is, links above it resolved
    Timing m_timing;
    QString m_stagingPath; // empty while there is none
    bool m_keepStaging = false;
    QProcess *m_process = nullptr;
    // The commit moves every staged entry, which for a large pack takes long:
    // it runs on this thread, and the job reports when it has ended.
    QThread *m_commitThread = nullptr;
    std::atomic<bool> m_commitCancelled{false};
    bool m_commitSucceeded = false;
    bool m_paused = false;
    bool m_cancelled = false;
    bool m_ended = false;
    bool m_succeeded = false;
    bool m_reported = false;
    QString m_errorText;
    QList<JournalEntry> m_journal;
    QStringList m_createdDirectories;
};
