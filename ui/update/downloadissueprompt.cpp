/*
 * Shows the modal boxes for a failing download and a failed cleanup and waits for the answer. Both
 * share a title and take their texts by translation key with a Chinese default. The retry prompt
 * marks the run log and writes one line before and one after the box; the caller acts on the
 * returned choice.
 */
#include "ui/update/downloadissueprompt.h"

#include "app/languageutilities.h"
#include "app/runlog.h"
#include "ui/update/windowmessagebox.h"

#include <QDebug>
#include <QMessageBox>
#include <QPushButton>

namespace {

// GUI thread only; counts prompts for the log lines.
int promptCounter = 0;

QString translated(const char *key, const QString &defaultText)
{
    return LanguageUtilities::instance()->text(QLatin1String(key), defaultText);
}

QString titleText() { return translated("DownloadIssue_Title", QStringLiteral("下载遇到问题")); }

} // namespace

bool showDownloadIssuePrompt(QWidget *parent, bool storageFailure)
{
    // Kept in a local so both log lines carry the same number even if another prompt raises the
    // counter while exec runs its event loop.
    const int prompt = ++promptCounter;
    markRunLogProblem();
    qWarning().noquote() << "[下载异常][弹窗显示]" << "prompt=" << prompt << "type="
                         << (storageFailure ? "storage" : "network");

    const QString text = storageFailure
        ? translated("DownloadIssue_Storage", QStringLiteral("无法写入下载文件，请检查安装磁盘的可用空间和写入权限。"))
        : translated("DownloadIssue_Network", QStringLiteral("当前网络连接不稳定，下载可能较慢。请检查网络后继续重试。"));
    WindowMessageBox box(QMessageBox::Warning, titleText(), text, parent);
    QPushButton *retryButton = box.addTextButton(translated("DownloadIssue_Retry", QStringLiteral("继续重试")),
                                                 QMessageBox::AcceptRole);
    QPushButton *exitButton = box.addTextButton(translated("DownloadIssue_Exit", QStringLiteral("退出更新")),
                                                QMessageBox::RejectRole);
    // Enter means retry and Escape means exit.
    box.setDefaultButton(retryButton);
    box.setEscapeButton(exitButton);
    box.exec();

    const bool retry = box.clickedButton() == retryButton;
    qWarning().noquote() << "[下载异常][用户选择]" << "prompt=" << prompt << "action="
                         << (retry ? "retry" : "exit");
    return retry;
}

// Returns nothing: the box offers one way out, and what follows is up to the caller, which in
// ExternalUpdateWindow is an exit with code 1.
void showCleanupFailedDialog(QWidget *parent)
{
    WindowMessageBox box(QMessageBox::Warning, titleText(),
                         translated("DownloadIssue_Cleanup",
                                    QStringLiteral("无法完全清理更新暂存文件或恢复更新状态，请重新打开下载器或联系客服。")),
                         parent);
    QPushButton *exitButton = box.addTextButton(translated("DownloadIssue_Exit", QStringLiteral("退出更新")),
                                                QMessageBox::RejectRole);
    box.setEscapeButton(exitButton);
    box.exec();
}
