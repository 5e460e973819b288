#pragma once

#include "platform/fileoperations.h"
#include "sync/pathsafety.h"

#include <QFile>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

// One captured path of a RollbackJournal.
struct JournalEntry
{
    enum Kind : int {
        Absent = 0,    // nothing was there; a rollback deletes whatever appeared
        File = 1,      // a file (or link) was moved aside to backupPath
        Directory = 2, // a directory was moved aside to backupPath
    };

    QString target;     // absolute path as passed to capture()
    QString backupPath; // empty for an absent entry
    int kind = Absent;

    // Permission bits of a file as found, put back after it is restored
    // (capturing may have to make it writable first).
    QFile::Permissions permissions;
    // For an absent entry: the folders on the way to target that did not
    // exist either, innermost first. Only these are pruned by a rollback, so
    // a folder that was there before, empty or not, stays.
    QStringList missingFolders;
};

// Undo log of an apply phase. Every path is captured before it is replaced,
// removed or created: existing content is moved aside into a private folder
// inside the installation (".incremental_update_rollback_<uuid>"), a missing
// path is remembered as absent. restoreAll() puts everything back newest
// first; discard() drops the backups after a successful apply. One journal per
// apply phase, used on one thread, never reused.
class RollbackJournal
{
public:
    explicit RollbackJournal(const QString &installDirectory);

    RollbackJournal(const RollbackJournal &) = delete;
    RollbackJournal &operator=(const RollbackJournal &) = delete;

    QString installDirectory() const { return m_installDirectory; }
    QString rollbackFolder() const { return m_rollbackFolder; }
    const QVector<JournalEntry> &entries() const { return m_entries; }

    // Empties and creates the rollback folder.
    [[nodiscard]] bool prepare(QString *errorText);

    // Records target before operation changes it. The first capture of a path
    // wins; afterwards an existing file or directory has been moved aside
    // (except for a directory about to be created, which stays as it is).
    [[nodiscard]] bool capture(const QString &target, TargetOperation operation, QString *errorText);

    // Puts every entry back, newest first, and never stops early. On failure
    // the messages are joined with "；" and the rollback folder keeps the
    // backups that could not be put back.
    [[nodiscard]] bool restoreAll(QString *errorText);

    // Deletes the rollback folder (success path); the result does not matter.
    void discard();

    // Deletes rollback folders of earlier runs directly inside installDirectory.
    static void cleanupStaleRollbackFolders(const QString &installDirectory);

    // Every capture is also written to a journal file in the rollback folder
    // before the path changes, so an apply that died half-way can be undone
    // by a later process. The rollback folders directly inside installDirectory
    // whose journal was never finished (neither discarded nor left by a
    // failed restore), newest journal first.
    static QStringList interruptedRollbackFolders(const QString &installDirectory);
    // Puts back what the journal in rollbackFolder records, newest first, as
    // restoreAll() would. The folder itself is left for the caller.
    [[nodiscard]] static bool restoreFromJournal(const QString &installDirectory, const QString &rollbackFolder,
                                                 QString *errorText);


    // True when relativePath (normalised, relative to the installation) lies
    // in a rollback folder, a journal's own or one left by an earlier run.
    static bool isInRollbackFolder(const QString &relativePath);

private:
    static void pruneCreatedFolders(const JournalEntry &entry);
    static bool restoreEntry(const JournalEntry &entry, QString *failure);
    // Undoes entries newest first and marks the journal restored or not;
    // recordedOnly skips a capture whose move never happened.
    static bool restoreEntries(const QVector<JournalEntry> &entries, const QString &rollbackFolder,
                               bool recordedOnly, QString *errorText);
    bool record(const JournalEntry &entry, QString *errorText);
    QStringList missingFoldersOf(const QString &target) const;

    QString m_installDirectory;
    QString m_rollbackFolder;
    QVector<JournalEntry> m_entries;
    QSet<QString> m_capturedTargets;
    AppendingFile m_journalFile;
};

// Name of the journal file inside a rollback folder.
extern const char kRollbackJournalFileName[];
