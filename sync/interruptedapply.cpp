/*
 * Two ends of one safety net around an update. Before an apply, the registry state is saved as a
 * small JSON note in the rollback folder. In a later run, the registry state decides whether an
 * apply was cut short, the journals put the files back, and the note then supplies the registry
 * values to write back. Files come first and the registry last, so the old state is recorded only
 * over files that were really restored.
 */
#include "sync/interruptedapply.h"

#include "platform/fileoperations.h"
#include "sync/rollbackjournal.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString kNoteName = QStringLiteral("registry-before.json");

QString notePath(const QString &rollbackFolder)
{
    return rollbackFolder + QLatin1Char('/') + kNoteName;
}

// Checks everything before touching *snapshot, so a refused note leaves the values of an earlier
// call in place. The loop in rollBackInterruptedApply relies on that when it reuses one snapshot
// for several folders.
bool readNote(const QString &rollbackFolder, const QString &appName, RegistryStateSnapshot *snapshot)
{
    QFile file(notePath(rollbackFolder));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QJsonParseError parseError;
    // Broken JSON gives an empty object here, so the lookups below stay harmless until the parse
    // error is tested.
    const QJsonObject note = QJsonDocument::fromJson(file.readAll(), &parseError).object();
    // The writer stores the sanitized form of the name, so the comparison has to sanitize too. A
    // note of another application is refused.
    if (parseError.error != QJsonParseError::NoError
        || note.value(QStringLiteral("appId")).toString() != sanitizeAppId(appName))
        return false;
    snapshot->exists = note.value(QStringLiteral("exists")).toBool();
    snapshot->installDirectory = note.value(QStringLiteral("installPath")).toString();
    snapshot->installedVersion = note.value(QStringLiteral("installedVersion")).toString();
    snapshot->releaseId = note.value(QStringLiteral("releaseId")).toString().toULongLong();
    snapshot->manifestSha256 = note.value(QStringLiteral("manifestSha256")).toString();
    // A missing or non-numeric size becomes -1, which keeps it apart from a real size of 0.
    snapshot->manifestFileSize = qint64(note.value(QStringLiteral("manifestFileSize")).toDouble(-1));
    snapshot->updateState = note.value(QStringLiteral("updateState")).toString();
    return true;
}

} // namespace

bool writeRollbackRegistryNote(const QString &rollbackFolder, const QString &appName,
                               const RegistryStateSnapshot &snapshot, QString *errorText)
{
    QJsonObject note;
    note.insert(QStringLiteral("appId"), sanitizeAppId(appName));
    note.insert(QStringLiteral("exists"), snapshot.exists);
    note.insert(QStringLiteral("installPath"), snapshot.installDirectory);
    note.insert(QStringLiteral("installedVersion"), snapshot.installedVersion);
    // As text: a JSON number would round a large release number.
    note.insert(QStringLiteral("releaseId"), QString::number(snapshot.releaseId));
    note.insert(QStringLiteral("manifestSha256"), snapshot.manifestSha256);
    // A double holds whole numbers exactly up to 2^53, far more than a manifest's size needs, so
    // this field can stay a JSON number.
    note.insert(QStringLiteral("manifestFileSize"), double(snapshot.manifestFileSize));
    note.insert(QStringLiteral("updateState"), snapshot.updateState);
    QString error;
    if (writeFileAtomically(notePath(rollbackFolder), QJsonDocument(note).toJson(QJsonDocument::Compact), &error))
        return true;
    if (errorText)
        *errorText = QStringLiteral("无法写入回滚日志：%1（%2）")
                         .arg(QDir::toNativeSeparators(notePath(rollbackFolder)), error);
    return false;
}

// An unreadable registry state counts as nothing to do, the same as a state other than the two
// tested. Journals are looked for only after that test passes.
InterruptedApplyResult rollBackInterruptedApply(const QString &installDirectory, const QString &appName,
                                                QString *errorText)
{
    RegistryStateSnapshot current;
    QString error;
    // "Complete" too: an apply that fails after the registry commit and can
    // neither restore nor record "RecoveryRequired" (nothing can be written)
    // leaves that over a mixed folder, with its journal unfinished.
    if (!readRegistryState(appName, &current, &error)
        || (current.updateState != QLatin1String("Updating") && current.updateState != QLatin1String("Complete")))
        return InterruptedApplyResult::NothingToDo;
    const QStringList folders = RollbackJournal::interruptedRollbackFolders(installDirectory);
    if (folders.isEmpty())
        return InterruptedApplyResult::NothingToDo;

    qWarning().noquote() << "[文件更新] 上次更新在安装过程中中断，正在按回滚日志恢复：" << QDir::toNativeSeparators(installDirectory);
    QStringList failures;
    RegistryStateSnapshot before;
    // Stays true once any note was read. In the loop readNote stands left of the ||, so it still
    // runs for later folders; the other way round, the first note would win and older ones would
    // be skipped.
    bool haveBefore = false;
    for (const QString &folder : folders) {
        // A failed journal does not end the loop: the other folders are still tried, and this one
        // stays on disk because the removal below is skipped.
        if (!RollbackJournal::restoreFromJournal(installDirectory, folder, &error)) {
            failures.append(error);
            continue;
        }
        // The oldest journal holds the state from before all of them.
        haveBefore = readNote(folder, appName, &before) || haveBefore;
        (void)removeFolderTree(folder);
    }
    // One failed folder is enough to leave the registry values alone, since old values over a
    // half-restored folder would describe files that are not there.
    if (failures.isEmpty()) {
        // Without the note the key stays "Updating"; the sync verifies on site anyway.
        if (haveBefore && !restoreRegistryState(appName, before, &error))
            failures.append(error);
    }
    // Tested again because writing the registry back may have added a failure of its own.
    if (failures.isEmpty()) {
        qInfo().noquote() << "[文件更新] 已按回滚日志恢复中断的更新。";
        return InterruptedApplyResult::RolledBack;
    }
    (void)markRecoveryRequired(appName);
    if (errorText)
        *errorText = failures.join(QStringLiteral("；"));
    qCritical().noquote() << "[文件更新] 按回滚日志恢复中断的更新失败：" << failures.join(QStringLiteral("；"));
    return InterruptedApplyResult::Failed;
}
