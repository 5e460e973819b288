#include "sync/rollbackjournal.h"

#include "app/installdirectory.h"
#include "platform/fileattributes.h"
#include "platform/fileidentity.h"
#include "platform/fileoperations.h"
#include "sync/pathsafety.h"
#include "sync/updatemanifest.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>


namespace {

const QString kRollbackFolderPrefix = QString::fromLatin1(kRollbackFolderNamePrefix);
// The last line of a journal whose restore did not complete: its folder is
// the only copy of what was not put back, and it is not replayed.
const QByteArray kIncompleteRestoreLine = QByteArrayLiteral("{\"end\":\"incomplete\"}\n");
const QByteArray kRestoredLine = QByteArrayLiteral("{\"end\":\"restored\"}\n");
const QByteArray kDiscardedLine = QByteArrayLiteral("{\"end\":\"discarded\"}\n");
const QRegularExpression kBackupName(QStringLiteral("^entry_[0-9]{4,}$"));

QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// A path a journal names may be replayed only when it is one the path rules
// could have given: below the installation in its clean form, every name one
// Windows holds as it is, and no link or junction on the way. The journal is
// a file on disk, and a line "C:/App/../Windows/x" starts with "C:/App/" too.
bool isReplayablePath(const QString &installDirectory, const QString &path)
{
    if (!isPathInside(installDirectory, path) || path.contains(QLatin1Char('\\')))
        return false;
    const QString relative = path.mid(installDirectory.size() + (installDirectory.endsWith(QLatin1Char('/')) ? 0 : 1));
    if (normalizeRelativePath(relative) != relative || !isSafeRelativePath(relative))
        return false;
    return !pathCrossesReparsePoint(installDirectory, QFileInfo(path).absolutePath());
}

QString joinPath(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

bool existsOrIsLink(const QFileInfo &info)
{
    return entryKind(info) != EntryKind::Missing;
}


// The mode bits of a file. The "user" flags describe what this process may
// do (root may write anything), not the file's mode, so they are left out.
constexpr QFile::Permissions kModeBits = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
    | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
    | QFileDevice::WriteOther | QFileDevice::ExeOther;

QFile::Permissions modeBits(const QString &path)
{
    return QFile::permissions(path) & kModeBits;
}

// A failure shows in the move or delete that follows.
void addOwnerWrite(const QFileInfo &info)
{
    if (entryKind(info) == EntryKind::Link)
        return; // permissions would be those of the link's target
    const QFile::Permissions permissions = modeBits(info.absoluteFilePath());
    if (!(permissions & QFileDevice::WriteOwner))
        (void)setFileModeBits(info.absoluteFilePath(), permissions | QFileDevice::WriteOwner);
}

// Removes a directory tree; a link is unlinked, never entered, and a plain
// file in the way is deleted.
bool removeTree(const QString &path)
{
    return removeFolderTree(path);
}

QString journalPath(const QString &rollbackFolder)
{
    return joinPath(rollbackFolder, QLatin1String(kRollbackJournalFileName));
}

QByteArray journalLine(const JournalEntry &entry)
{
    QJsonObject line;
    line.insert(QStringLiteral("target"), entry.target);
    line.insert(QStringLiteral("kind"), entry.kind);
    if (!entry.backupPath.isEmpty())
        line.insert(QStringLiteral("backup"), QFileInfo(entry.backupPath).fileName());
    if (entry.kind == JournalEntry::File)
        line.insert(QStringLiteral("mode"), int(entry.permissions));
    if (!entry.missingFolders.isEmpty())
        line.insert(QStringLiteral("missingFolders"), QJsonArray::fromStringList(entry.missingFolders));
    return QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
}

// Reads back the entries a journal recorded. A line cut short by the death
// of its writer, or one that does not describe a path inside the
// installation, ends the reading: nothing after it was ever acted on.
QVector<JournalEntry> readJournal(const QString &installDirectory, const QString &rollbackFolder)
{
    QVector<JournalEntry> entries;
    QFile file(journalPath(rollbackFolder));
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &text : lines) {
        QJsonParseError parseError;
        const QJsonObject line = QJsonDocument::fromJson(text, &parseError).object();
        if (parseError.error != QJsonParseError::NoError || !line.contains(QStringLiteral("target")))
            break;
        JournalEntry entry;
        entry.target = line.value(QStringLiteral("target")).toString();
        entry.kind = line.value(QStringLiteral("kind")).toInt(-1);
        const QString backup = line.value(QStringLiteral("backup")).toString();
        if (!isReplayablePath(installDirectory, entry.target)
            || entry.kind < JournalEntry::Absent || entry.kind > JournalEntry::Directory
            || (entry.kind != JournalEntry::Absent && !kBackupName.match(backup).hasMatch()))
            break;
        if (entry.kind != JournalEntry::Absent)
            entry.backupPath = joinPath(rollbackFolder, backup);
        entry.permissions = QFile::Permissions(line.value(QStringLiteral("mode")).toInt()) & kModeBits;
        bool foldersInside = true;
        for (const QJsonValue &folder : line.value(QStringLiteral("missingFolders")).toArray()) {
            foldersInside = foldersInside && isReplayablePath(installDirectory, folder.toString());
            entry.missingFolders.append(folder.toString());
        }
        if (!foldersInside)
            break;
        entries.append(entry);
    }
    return entries;
}

} // namespace

const char kRollbackJournalFileName[] = "journal.jsonl";

bool RollbackJournal::isInRollbackFolder(const QString &relativePath)
{
    const QString top = relativePath.section(QLatin1Char('/'), 0, 0);
    return top.size() > kRollbackFolderPrefix.size() && top.startsWith(kRollbackFolderPrefix)
        && relativePath.size() > top.size();
}

RollbackJournal::RollbackJournal(const QString &installDirectory)
    : m_installDirectory(absoluteInstallDirectory(installDirectory))
    , m_rollbackFolder(joinPath(m_installDirectory, kRollbackFolderPrefix + QUuid::createUuid().toString(QUuid::Id128)))
{
    qDebug().noquote() << "当前回滚路径为: " << m_installDirectory << m_rollbackFolder;
}

bool RollbackJournal::prepare(QString *errorText)
{
    if (existsOrIsLink(QFileInfo(m_rollbackFolder)) && !removeTree(m_rollbackFolder)) {
        if (errorText)
            *errorText = QStringLiteral("无法清理旧回滚目录：%1").arg(native(m_rollbackFolder));
        return false;
    }
    if (!createFolderPath(m_rollbackFolder)) {
        if (errorText)
            *errorText = QStringLiteral("无法创建回滚目录：%1").arg(native(m_rollbackFolder));
        return false;
    }
    return true;
}

bool RollbackJournal::capture(const QString &target, TargetOperation operation, QString *errorText)
{
    if (m_capturedTargets.contains(target))
        return true; // the first capture holds the original content

    // One look decides for the common case, a target not there yet.
    const bool exists = fileIdentity(target).valid;
    const QFileInfo info(target);
    if (!checkTargetKind(info, exists, operation, errorText))
        return false;

    JournalEntry entry;
    entry.target = target;
    if (exists) {
        if (operation == TargetOperation::CreateDirectory)
            return true; // an existing directory stays as it is
        entry.backupPath = joinPath(m_rollbackFolder,
                                    QStringLiteral("entry_%1").arg(m_entries.size(), 4, 10, QLatin1Char('0')));
        const QString backupParent = QFileInfo(entry.backupPath).absolutePath();
        if (!createFolderPath(backupParent)) {
            if (errorText)
                *errorText = QStringLiteral("无法创建目录：%1").arg(native(backupParent));
            return false;
        }
        const EntryKind kind = entryKind(info);
        entry.kind = kind == EntryKind::Directory ? JournalEntry::Directory : JournalEntry::File;
        if (kind != EntryKind::Link && entry.kind == JournalEntry::File)
            entry.permissions = modeBits(target);
        if (!record(entry, errorText))
            return false;
        QString systemError;
        if (entry.kind == JournalEntry::Directory) {
            if (!renameFileEntry(target, entry.backupPath, &systemError)) {
                if (errorText)
                    *errorText = QStringLiteral("无法创建目录回滚备份：%1").arg(native(target));
                return false;
            }
        } else {
            addOwnerWrite(info);
            if (!renameFileEntry(target, entry.backupPath, &systemError)) {
                if (kind != EntryKind::Link)
                    (void)setFileModeBits(target, entry.permissions); // left in place as it was
                if (errorText)
                    *errorText = QStringLiteral("无法创建文件回滚备份：%1（%2）").arg(native(target), systemError);
                return false;
            }
        }
    } else if (operation == TargetOperation::RemoveFile) {
        return true; // nothing there, nothing to bring back
    } else {
        entry.missingFolders = missingFoldersOf(target);
        if (!record(entry, errorText))
            return false;
    }
    m_entries.append(entry);
    m_capturedTargets.insert(target);
    return true;
}

bool RollbackJournal::restoreEntry(const JournalEntry &entry, QString *failure)
{
    const QFileInfo current(entry.target);
    if (entryKind(current) == EntryKind::Directory) {
        if (!removeFolderTree(entry.target)) {
            *failure = QStringLiteral("无法移除目录：%1").arg(native(entry.target));
            return false;
        }
    } else if (existsOrIsLink(current)) {
        addOwnerWrite(current);
        QString removeError;
        if (!removeFileEntry(entry.target, &removeError)) {
            *failure = QStringLiteral("无法移除文件：%1（%2）").arg(native(entry.target), removeError);
            return false;
        }
    }
    if (entry.kind == JournalEntry::Absent)
        return true;

    const QString parent = QFileInfo(entry.target).absolutePath();
    if (!createFolderPath(parent)) {
        *failure = QStringLiteral("无法创建目录：%1").arg(native(parent));
        return false;
    }
    QString systemError;
    if (!renameFileEntry(entry.backupPath, entry.target, &systemError)) {
        if (entry.kind == JournalEntry::Directory)
            *failure = QStringLiteral("无法恢复目录：%1").arg(native(entry.target));
        else
            *failure = QStringLiteral("无法恢复文件：%1（%2）").arg(native(entry.target), systemError);
        return false;
    }
    if (entry.kind == JournalEntry::File && entryKind(entry.target) != EntryKind::Link
        && modeBits(entry.target) != entry.permissions && !setFileModeBits(entry.target, entry.permissions)) {
        *failure = QStringLiteral("无法恢复文件权限：%1").arg(native(entry.target));
        return false;
    }
    return true;
}

bool RollbackJournal::restoreEntries(const QVector<JournalEntry> &entries, const QString &rollbackFolder,
                                     bool recordedOnly, QString *errorText)
{
    QStringList failures;
    for (int i = entries.size() - 1; i >= 0; --i) {
        const JournalEntry &entry = entries.at(i);
        // Recorded just before the move; without the backup the move never
        // happened and the target still holds the old content.
        if (recordedOnly && entry.kind != JournalEntry::Absent && !existsOrIsLink(QFileInfo(entry.backupPath)))
            continue;
        QString failure;
        if (!restoreEntry(entry, &failure))
            failures.append(failure);
        pruneCreatedFolders(entry);
    }
    // Marked before the folder may go: should it stay, nobody replays it later.
    if (failures.isEmpty()) {
        (void)appendToFile(journalPath(rollbackFolder), kRestoredLine);
        return true;
    }
    (void)appendToFile(journalPath(rollbackFolder), kIncompleteRestoreLine);
    if (errorText)
        *errorText = failures.join(QStringLiteral("；"));
    return false;
}

bool RollbackJournal::restoreAll(QString *errorText)
{
    m_journalFile.close();
    if (!restoreEntries(m_entries, m_rollbackFolder, false, errorText))
        return false;
    removeTree(m_rollbackFolder);
    return true;
}

bool RollbackJournal::record(const JournalEntry &entry, QString *errorText)
{
    QString error;
    // Kept open from the first line on: an apply of thousands of files would
    // otherwise spend more on opening the journal than on moving the files.
    if ((m_journalFile.isOpen() || m_journalFile.open(journalPath(m_rollbackFolder), &error))
        && m_journalFile.append(journalLine(entry), &error))
        return true;
    if (errorText)
        *errorText = QStringLiteral("无法写入回滚日志：%1（%2）").arg(native(journalPath(m_rollbackFolder)), error);
    return false;
}

QStringList RollbackJournal::interruptedRollbackFolders(const QString &installDirectory)
{
    const QDir root(absoluteInstallDirectory(installDirectory));
    QFileInfoList journals;
    const QFileInfoList candidates = root.entryInfoList(QStringList{kRollbackFolderPrefix + QLatin1Char('*')},
                                                        QDir::Dirs | QDir::Hidden | QDir::System
                                                            | QDir::NoDotAndDotDot);
    for (const QFileInfo &candidate : candidates) {
        if (entryKind(candidate) != EntryKind::Directory)
            continue;
        const QFileInfo journal(journalPath(candidate.absoluteFilePath()));
        if (entryKind(journal) != EntryKind::File)
            continue;
        QFile file(journal.absoluteFilePath());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        if (file.readAll().contains("{\"end\":"))
            continue; // restored, discarded or left by a failed restore
        journals.append(journal);
    }
    std::sort(journals.begin(), journals.end(), [](const QFileInfo &a, const QFileInfo &b) {
        return a.lastModified() > b.lastModified();
    });
    QStringList folders;
    for (const QFileInfo &journal : qAsConst(journals))
        folders.append(journal.absolutePath());
    return folders;
}

bool RollbackJournal::restoreFromJournal(const QString &installDirectory, const QString &rollbackFolder,
                                         QString *errorText)
{
    return restoreEntries(readJournal(absoluteInstallDirectory(installDirectory), rollbackFolder), rollbackFolder, true, errorText);
}

QStringList RollbackJournal::missingFoldersOf(const QString &target) const
{
    QStringList missing;
    QString folder = QFileInfo(target).absolutePath();
    while (isPathInside(m_installDirectory, folder)) {
        const QFileInfo info(folder);
        if (entryKind(info) != EntryKind::Missing)
            break;
        missing.append(folder);
        const QString parent = info.absolutePath();
        if (parent == folder)
            break;
        folder = parent;
    }
    return missing;
}

void RollbackJournal::pruneCreatedFolders(const JournalEntry &entry)
{
    // Innermost first; the first one still holding something (put back by an
    // earlier entry, say) ends the pruning, as everything above holds it too.
    for (const QString &folder : entry.missingFolders) {
        const EntryKind kind = entryKind(folder);
        if (kind == EntryKind::Missing)
            continue; // the failed step never made it
        if (kind == EntryKind::Link || !removeEmptyFolder(folder))
            break;
    }
}

void RollbackJournal::discard()
{
    m_journalFile.close();
    (void)appendToFile(journalPath(m_rollbackFolder), kDiscardedLine);
    removeTree(m_rollbackFolder);
}

void RollbackJournal::cleanupStaleRollbackFolders(const QString &installDirectory)
{
    const QDir root(absoluteInstallDirectory(installDirectory));
    const QFileInfoList candidates = root.entryInfoList(QStringList{kRollbackFolderPrefix + QLatin1Char('*')},
                                                        QDir::Dirs | QDir::Hidden | QDir::System
                                                            | QDir::NoDotAndDotDot);
    for (const QFileInfo &candidate : candidates) {
        if (entryKind(candidate) != EntryKind::Directory)
            continue;
        (void)removeFolderTree(candidate.absoluteFilePath());
    }
}
