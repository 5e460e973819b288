#include "sync/rollbackjournal.h"

#include "app/installpath.h"
#include "platform/fileoperations.h"
#include "sync/updatemanifest.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>


namespace {

const QString kRollbackFolderPrefix = QString::fromLatin1(kRollbackFolderNamePrefix);

QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

QString joinPath(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

bool existsOrIsLink(const QFileInfo &info)
{
    return info.exists() || info.isSymLink();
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
    if (info.isSymLink())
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

} // namespace

QString RollbackJournal::installRootFor(const QString &installDir)
{
    return absoluteInstallPath(installDir);
}

bool RollbackJournal::isInRollbackFolder(const QString &relativePath)
{
    const QString top = relativePath.section(QLatin1Char('/'), 0, 0);
    return top.size() > kRollbackFolderPrefix.size() && top.startsWith(kRollbackFolderPrefix)
        && relativePath.size() > top.size();
}

RollbackJournal::RollbackJournal(const QString &installDir)
    : m_installRoot(installRootFor(installDir))
    , m_rollbackFolder(joinPath(m_installRoot, kRollbackFolderPrefix + QUuid::createUuid().toString(QUuid::Id128)))
{
    qDebug().noquote() << "当前回滚路径为: " << m_installRoot << m_rollbackFolder;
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

    const QFileInfo info(target);
    const bool exists = existsOrIsLink(info);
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
        QString systemError;
        if (info.isDir() && !info.isSymLink()) {
            if (!renameFileEntry(target, entry.backupPath, &systemError)) {
                if (errorText)
                    *errorText = QStringLiteral("无法创建目录回滚备份：%1").arg(native(target));
                return false;
            }
            entry.kind = JournalEntry::Directory;
        } else {
            if (!info.isSymLink())
                entry.permissions = modeBits(target);
            addOwnerWrite(info);
            if (!renameFileEntry(target, entry.backupPath, &systemError)) {
                if (!info.isSymLink())
                    (void)setFileModeBits(target, entry.permissions); // left in place as it was
                if (errorText)
                    *errorText = QStringLiteral("无法创建文件回滚备份：%1（%2）").arg(native(target), systemError);
                return false;
            }
            entry.kind = JournalEntry::File;
        }
    } else if (operation == TargetOperation::RemoveFile) {
        return true; // nothing there, nothing to bring back
    } else {
        entry.missingFolders = missingFoldersOf(target);
    }
    m_entries.append(entry);
    m_capturedTargets.insert(target);
    return true;
}

bool RollbackJournal::restoreAll(QString *errorText)
{
    QStringList failures;
    for (int i = m_entries.size() - 1; i >= 0; --i) {
        const JournalEntry &entry = m_entries.at(i);
        [&]() {
            const QFileInfo current(entry.target);
            if (current.isDir() && !current.isSymLink()) {
                if (!removeFolderTree(entry.target)) {
                    failures.append(QStringLiteral("无法移除目录：%1").arg(native(entry.target)));
                    return;
                }
            } else if (existsOrIsLink(current)) {
                addOwnerWrite(current);
                QString removeError;
                if (!removeFileEntry(entry.target, &removeError)) {
                    failures.append(QStringLiteral("无法移除文件：%1（%2）").arg(native(entry.target), removeError));
                    return;
                }
            }
            if (entry.kind == JournalEntry::Absent)
                return;

            const QString parent = QFileInfo(entry.target).absolutePath();
            if (!createFolderPath(parent)) {
                failures.append(QStringLiteral("无法创建目录：%1").arg(native(parent)));
                return;
            }
            QString systemError;
            if (!renameFileEntry(entry.backupPath, entry.target, &systemError)) {
                if (entry.kind == JournalEntry::Directory)
                    failures.append(QStringLiteral("无法恢复目录：%1").arg(native(entry.target)));
                else
                    failures.append(QStringLiteral("无法恢复文件：%1（%2）").arg(native(entry.target), systemError));
                return;
            }
            if (entry.kind == JournalEntry::File && !QFileInfo(entry.target).isSymLink()
                && modeBits(entry.target) != entry.permissions
                && !setFileModeBits(entry.target, entry.permissions))
                failures.append(QStringLiteral("无法恢复文件权限：%1").arg(native(entry.target)));
        }();
        pruneCreatedFolders(entry);
    }

    if (failures.isEmpty()) {
        removeTree(m_rollbackFolder);
        return true;
    }
    if (errorText)
        *errorText = failures.join(QStringLiteral("；"));
    return false;
}

QStringList RollbackJournal::missingFoldersOf(const QString &target) const
{
    QStringList missing;
    QString folder = QFileInfo(target).absolutePath();
    while (isPathInside(m_installRoot, folder)) {
        const QFileInfo info(folder);
        if (info.exists() || info.isSymLink())
            break;
        missing.append(folder);
        const QString parent = info.absolutePath();
        if (parent == folder)
            break;
        folder = parent;
    }
    return missing;
}

void RollbackJournal::pruneCreatedFolders(const JournalEntry &entry) const
{
    // Innermost first; the first one still holding something (put back by an
    // earlier entry, say) ends the pruning, as everything above holds it too.
    for (const QString &folder : entry.missingFolders) {
        const QFileInfo info(folder);
        if (!info.exists() && !info.isSymLink())
            continue; // the failed step never made it
        if (info.isSymLink() || !removeEmptyFolder(folder))
            break;
    }
}

void RollbackJournal::discard()
{
    removeTree(m_rollbackFolder);
}

void RollbackJournal::cleanupStaleRollbackFolders(const QString &installDir)
{
    const QDir root(installRootFor(installDir));
    const QFileInfoList candidates = root.entryInfoList(QStringList{kRollbackFolderPrefix + QLatin1Char('*')},
                                                        QDir::Dirs | QDir::Hidden | QDir::System
                                                            | QDir::NoDotAndDotDot);
    for (const QFileInfo &candidate : candidates) {
        if (candidate.isSymLink() || !candidate.isDir())
            continue;
        (void)removeFolderTree(candidate.absoluteFilePath());
    }
}
