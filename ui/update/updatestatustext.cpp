#include "ui/update/updatestatustext.h"

#include "app/languageutilities.h"
#include "app/productprofile.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace {

QString translated(const char *key, const QString &defaultText)
{
    return LanguageUtilities::instance()->text(QLatin1String(key), defaultText);
}

struct StatusEntry
{
    const char *key;
    const char *defaultText; // UTF-8; the backend sentence is "当前状态: " + this
};

// Every sentence here is the prefix followed by the key's default text.
const StatusEntry kStatusTable[] = {
    {"Updater_StatusFetchingInstallManifest", "正在获取安装清单"},
    {"Updater_StatusCheckingDownloader", "正在检查下载器版本"},
    {"Updater_StatusFetchingUpdateManifest", "正在获取更新清单"},
    {"Updater_StatusWaitingForApplication", "正在等待相关程序退出"},
    {"Updater_StatusComparingManifest", "正在比较本地与服务器文件清单"},
    {"Updater_StatusValidatingInstall", "正在校验本地安装文件"},
    {"Updater_StatusDownloading", "正在下载更新文件"},
    {"Updater_StatusInstalling", "正在安装更新文件"},
    {"Updater_StatusRollingBack", "更新失败，正在回滚"},
    {"Updater_StatusSaving", "正在保存更新状态"},
    {"Updater_StatusFinished", "更新完成"},
};

} // namespace

QString displayUpdateStatus(const QString &backendText)
{
    static const QRegularExpression checkingFiles(QStringLiteral("^当前状态: 正在校验本地文件 (\\d+)/(\\d+)$"));
    const QRegularExpressionMatch match = checkingFiles.match(backendText);
    if (match.hasMatch())
        return translated("Updater_StatusCheckingFiles", QStringLiteral("正在校验本地文件 %1/%2"))
            .arg(match.captured(1), match.captured(2));

    const QString prefix = QStringLiteral("当前状态: ");
    const QString displayName = ProductProfile::productDisplayName();
    if (backendText == prefix + QStringLiteral("正在注册 Corvelle 软件信息")
        || backendText == prefix + QStringLiteral("正在注册 %1 软件信息").arg(displayName))
        return translated("Updater_StatusRegistering", QStringLiteral("正在注册 %1 软件信息")).arg(displayName);

    for (const StatusEntry &entry : kStatusTable) {
        const QString defaultText = QString::fromUtf8(entry.defaultText);
        if (backendText == prefix + defaultText)
            return translated(entry.key, defaultText);
    }
    return backendText;
}

int estimatedRemainingMinutes(int percent, qint64 elapsedMs)
{
    if (percent <= 1 || elapsedMs < 0)
        return 0;
    const double remainingMs = std::round(double(100 - percent) * double(elapsedMs) / double(percent));
    const int minutes = int(std::ceil(std::max(0.0, remainingMs) / 60000.0));
    return std::max(1, minutes);
}

QString updateEstimateText(int percent, qint64 elapsedMs)
{
    const int minutes = estimatedRemainingMinutes(percent, elapsedMs);
    if (minutes == 0)
        return translated("Updater_EstimateChecking", QStringLiteral("正在估算剩余时间"));
    return translated("Updater_EstimateMinutes", QStringLiteral("预计剩余不到 %1 分钟")).arg(minutes);
}
