/*
 * Turns a step, a pair of counts or a display name into a finished status line: the shared prefix,
 * followed by a row of one static table or a header template with its placeholders filled in.
 */
#include "app/statussentences.h"

namespace StatusSentences {

const QVector<Entry> &fixedSentences()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. Each Step has exactly one row.
    static const QVector<Entry> entries = {
        {Step::FetchingInstallManifest, "Updater_StatusFetchingInstallManifest", "正在获取安装清单"},
        {Step::CheckingDownloader, "Updater_StatusCheckingDownloader", "正在检查下载器版本"},
        {Step::FetchingUpdateManifest, "Updater_StatusFetchingUpdateManifest", "正在获取更新清单"},
        {Step::WaitingForApplication, "Updater_StatusWaitingForApplication", "正在等待相关程序退出"},
        {Step::ComparingManifest, "Updater_StatusComparingManifest", "正在比较本地与服务器文件清单"},
        {Step::ValidatingInstall, "Updater_StatusValidatingInstall", "正在校验本地安装文件"},
        {Step::Downloading, "Updater_StatusDownloading", "正在下载更新文件"},
        {Step::Installing, "Updater_StatusInstalling", "正在安装更新文件"},
        {Step::RollingBack, "Updater_StatusRollingBack", "更新失败，正在回滚"},
        {Step::Saving, "Updater_StatusSaving", "正在保存更新状态"},
        {Step::Finished, "Updater_StatusFinished", "更新完成"},
    };
    return entries;
}

QString sentence(Step step)
{
    for (const Entry &entry : fixedSentences()) {
        if (entry.step == step)
            return prefix() + QString::fromUtf8(entry.text);
    }
    // Reached only for a step without a row; the caller then gets the bare prefix.
    return prefix();
}

QString checkingFiles(int examined, int total)
{
    // checkingFiles(3, 120) ends in "3/120", which checkingFilesPattern() has to keep matching.
    return prefix() + checkingFilesDefault().arg(examined).arg(total);
}

QString registering(const QString &displayName)
{
    return prefix() + registeringDefault().arg(displayName);
}

} // namespace StatusSentences
