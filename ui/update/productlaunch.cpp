#include "ui/update/productlaunch.h"

#include "app/productprofile.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

bool startInstalledProduct(const ManifestUpdateParameters &parameters, bool requireExisting)
{
    // Absolute: the child changes into the folder before it looks for the program,
    // so a relative install folder would no longer lead to it.
    const QString directory = QFileInfo(resolveInstallDirectory(parameters)).absoluteFilePath();
    const QString executable = QDir(directory).filePath(ProductProfile::productExecutableName());
    if (requireExisting && !QFileInfo::exists(executable)) {
        qWarning().noquote() << "[软件更新] 未找到主程序，不启动：" << executable;
        return false;
    }
    qint64 pid = 0;
    if (!QProcess::startDetached(executable, QStringList(), directory, &pid)) {
        qWarning().noquote() << "[软件更新] 主程序启动失败：" << executable;
        return false;
    }
    qInfo().noquote() << "[软件更新] 已启动主程序：" << executable << "pid=" << pid;
    return true;
}
