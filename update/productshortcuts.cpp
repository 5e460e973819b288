/*
 * Writes one shortcut file per location and takes back the new ones when a later one fails.
 * createShortcuts checks the program, resolves and creates both folders, opens the shortcut
 * component and only then calls createShortcutFile for each folder, noting in a ShortcutMade list
 * what was there before. removeNewShortcuts reads that list after a failure. Errors reach the
 * caller as text, with the failure code in hexadecimal.
 */
#include "update/productshortcuts.h"

#include "app/failure.h"
#include "platform/shortcutfile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QStandardPaths>

namespace {

// A failure code the way the shortcut messages show it: "0X" and eight
// upper-case hexadecimal digits of the HRESULT.
QString failureCodeText(quint32 hresult)
{
    // Pads to eight digits, so 5 becomes "0X00000005"; toUpper also raises the x of the prefix.
    return QStringLiteral("0x%1").arg(hresult, 8, 16, QLatin1Char('0')).toUpper();
}

// One attempted shortcut; existedBefore decides whether undoing may delete the file.
struct ShortcutMade
{
    QString path;
    bool existedBefore = false;
};

void removeNewShortcuts(const QList<ShortcutMade> &made)
{
    for (const ShortcutMade &shortcut : made) {
        // The existence test keeps an attempt that never produced a file from being reported as a
        // failed deletion. Shortcuts that were there before stay in place, and a failed deletion
        // is only logged, so the loop goes on to the rest.
        if (!shortcut.existedBefore && shortcutFileExists(shortcut.path) && !QFile::remove(shortcut.path))
            qWarning().noquote() << "[软件快捷方式] 无法删除本次创建的快捷方式" << QDir::toNativeSeparators(shortcut.path);
    }
}

} // namespace

bool createShortcutFile(const QString &linkPath, const QString &targetPath, const QString &workingDirectory,
                        QString *errorText)
{
    ShortcutFileFields fields;
    QString name = QFileInfo(linkPath).fileName();
    // Desktop/Loom.lnk gives the name "Loom" where the suffix is ".lnk"; a path without the suffix
    // keeps its whole file name.
    if (name.endsWith(shortcutFileSuffix()))
        name.chop(shortcutFileSuffix().size());
    fields.name = name;
    fields.target = QDir::toNativeSeparators(targetPath);
    fields.workingDirectory = QDir::toNativeSeparators(workingDirectory);
    fields.icon = fields.target;
    fields.comment = QFileInfo(targetPath).completeBaseName();
    bool objectNotCreated = false;
    const quint32 result = writeShortcutFile(linkPath, fields, &objectNotCreated);
    if (result == 0)
        return true;
    // The flag separates a shortcut object that could not be created from a link that could not be
    // written; only the second message names the path.
    if (objectNotCreated)
        setError(errorText, QStringLiteral("无法创建 Windows 快捷方式对象（%1）。").arg(failureCodeText(result)));
    else
        setError(errorText, QStringLiteral("创建快捷方式失败：%1（%2）")
                                .arg(QDir::toNativeSeparators(linkPath), failureCodeText(result)));
    return false;
}

bool createShortcuts(const QString &installDirectory, const QString &executableName, const QString &shortcutName,
                     QString *errorText)
{
    const QString folder = QDir::cleanPath(QDir::fromNativeSeparators(installDirectory));
    const QString target = folder + QLatin1Char('/') + executableName;
    // An empty folder would turn the target into "/name", which counts as an absolute path, so
    // emptiness is tested on its own.
    if (installDirectory.trimmed().isEmpty() || QDir::isRelativePath(folder) || !QFileInfo(target).isFile()) {
        setError(errorText,
                 QStringLiteral("无法为不存在的 Corvelle 主程序创建快捷方式：%1").arg(QDir::toNativeSeparators(target)));
        return false;
    }

    QStringList locations;
    // Both folders are settled before the first shortcut is written, so a missing location fails
    // with no shortcut to take back.
    for (QStandardPaths::StandardLocation location :
         {QStandardPaths::DesktopLocation, QStandardPaths::ApplicationsLocation}) {
        const QString path = QStandardPaths::writableLocation(location);
        if (path.trimmed().isEmpty()) {
            setError(errorText, QStringLiteral("无法取得 Windows 快捷方式目录。"));
            return false;
        }
        if (!QDir().mkpath(path)) {
            setError(errorText, QStringLiteral("无法创建快捷方式目录：%1").arg(QDir::toNativeSeparators(path)));
            return false;
        }
        locations.append(path);
    }

    // Has to stay in scope for the whole loop below, which writes the shortcuts.
    const ShortcutComponentScope component;
    if (component.failure() != 0) {
        setError(errorText,
                 QStringLiteral("初始化 Windows 快捷方式组件失败（%1）。").arg(failureCodeText(component.failure())));
        return false;
    }
    QList<ShortcutMade> made;
    for (const QString &location : qAsConst(locations)) {
        ShortcutMade shortcut;
        shortcut.path = location + QLatin1Char('/') + shortcutName + shortcutFileSuffix();
        // Must be read before the file is written; afterwards a new shortcut could not be told
        // from a replaced one.
        shortcut.existedBefore = shortcutFileExists(shortcut.path);
        QString error;
        if (!createShortcutFile(shortcut.path, target, folder, &error)) {
            // The failed shortcut is listed too, so a partly written new file is deleted along
            // with the earlier ones.
            made.append(shortcut);
            removeNewShortcuts(made);
            setError(errorText, error);
            return false;
        }
        made.append(shortcut);
        qDebug().noquote() << "[软件快捷方式][已创建]" << QDir::toNativeSeparators(shortcut.path) << "->"
                           << QDir::toNativeSeparators(target);
    }
    return true;
}
