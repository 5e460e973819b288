#include "ui/update/downloadissueprompt.h"

#include "app/languageutilities.h"
#include "app/runlog.h"

#include <QAbstractButton>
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

// A parent styled "background: transparent;" (the wizard's pages) passes that
// on to the box and its buttons: black or see-through on screen. Their own
// style sheets win over an inherited one.
void paintOwnBackground(QMessageBox *box)
{
    box->setStyleSheet(QStringLiteral("QMessageBox { background: white; } QLabel { color: #111827; }"));
    for (QAbstractButton *button : box->buttons())
        button->setStyleSheet(QStringLiteral(
            "QPushButton { background: #f3f4f6; color: #111827; border: 1px solid #a6a9af; border-radius: 4px;"
            " padding: 4px 14px; min-width: 64px; }"
            "QPushButton:default { border-color: #0d45c0; }"));
}

} // namespace

bool showDownloadIssuePrompt(QWidget *parent, bool storageFailure)
{
    const int prompt = ++promptCounter;
    markRunLogProblem();
    qWarning().noquote() << "[下载异常][弹窗显示]" << "prompt=" << prompt << "type="
                         << (storageFailure ? "storage" : "network");

    const QString text = storageFailure
        ? translated("DownloadIssue_Storage", QStringLiteral("无法写入下载文件，请检查安装磁盘的可用空间和写入权限。"))
        : translated("DownloadIssue_Network", QStringLiteral("当前网络连接不稳定，下载可能较慢。请检查网络后继续重试。"));
    QMessageBox box(QMessageBox::Warning, titleText(), text, QMessageBox::NoButton, parent);
    QPushButton *retryButton = box.addButton(translated("DownloadIssue_Retry", QStringLiteral("继续重试")),
                                             QMessageBox::AcceptRole);
    QPushButton *exitButton = box.addButton(translated("DownloadIssue_Exit", QStringLiteral("退出更新")),
                                            QMessageBox::RejectRole);
    paintOwnBackground(&box);
    box.setDefaultButton(retryButton);
    box.setEscapeButton(exitButton);
    box.exec();

    const bool retry = box.clickedButton() == retryButton;
    qWarning().noquote() << "[下载异常][用户选择]" << "prompt=" << prompt << "action="
                         << (retry ? "retry" : "exit");
    return retry;
}

void showCleanupFailedDialog(QWidget *parent)
{
    QMessageBox box(QMessageBox::Warning, titleText(),
                    translated("DownloadIssue_Cleanup",
                       QStringLiteral("无法完全清理更新暂存文件或恢复更新状态，请重新打开下载器或联系客服。")),
                    QMessageBox::NoButton, parent);
    QPushButton *exitButton = box.addButton(translated("DownloadIssue_Exit", QStringLiteral("退出更新")),
                                            QMessageBox::RejectRole);
    box.setEscapeButton(exitButton);
    paintOwnBackground(&box);
    box.exec();
}
