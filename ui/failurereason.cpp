/*
 * Turns an error kind into one sentence for the user. failureReasonText picks a translation key
 * and Chinese default from the kind alone; failureReason looks the key up in the current language
 * and adds the host of the first address found in the engine's text. The rest of that text is not
 * shown.
 */
#include "ui/failurereason.h"

#include "app/languageutilities.h"

#include <QRegularExpression>
#include <QUrl>

FailureReasonText failureReasonText(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::Cancelled:
        return {"Updater_ReasonCancelled", "操作已取消"};
    case ErrorKind::InvalidRequest:
        return {"Updater_ReasonInvalidRequest", "更新参数无效"};
    case ErrorKind::Busy:
        return {"Updater_ReasonBusy", "另一个更新正在使用该安装目录，请稍后再试"};
    case ErrorKind::Network:
        return {"Updater_ReasonNetwork", "无法连接服务器或下载中断，请检查网络连接"};
    case ErrorKind::ServerContent:
        return {"Updater_ReasonServerContent", "服务器返回的内容无法识别"};
    case ErrorKind::Verification:
        return {"Updater_ReasonVerification", "下载的文件校验失败"};
    case ErrorKind::Storage:
        return {"Updater_ReasonStorage", "无法读写本地文件，请检查磁盘空间和权限"};
    case ErrorKind::FileInUse:
        return {"Updater_ReasonFileInUse", "需要更新的文件正被其他程序占用"};
    case ErrorKind::UnsafeContent:
        return {"Updater_ReasonUnsafeContent", "更新内容包含不安全的路径，已拒绝"};
    case ErrorKind::Archive:
        return {"Updater_ReasonArchive", "资源包无法解压"};
    case ErrorKind::System:
        return {"Updater_ReasonSystem", "无法停止或恢复相关程序和服务"};
    case ErrorKind::SelfUpdate:
        return {"Updater_ReasonSelfUpdate", "下载器无法完成自身更新"};
    case ErrorKind::RollbackFailed:
        return {"Updater_ReasonRollbackFailed", "未能完全恢复原有文件，请联系客服"};
    case ErrorKind::SignatureMissing:
        return {"Updater_ReasonSignatureMissing", "服务器文件缺少签名，已拒绝"};
    case ErrorKind::SignatureInvalid:
        return {"Updater_ReasonSignatureInvalid", "服务器文件的签名无效，已拒绝"};
    case ErrorKind::DocumentExpired:
        return {"Updater_ReasonDocumentExpired", "服务器文件已过期，已拒绝"};
    case ErrorKind::Downgrade:
        return {"Updater_ReasonDowngrade", "服务器提供的版本低于已安装的版本，已拒绝"};
    // The cleanup dialog and ExternalUpdateWindow::showFailure use this key with the same default,
    // so change the three together.
    case ErrorKind::CleanupFailed:
        return {"DownloadIssue_Cleanup", "无法完全清理更新暂存文件或恢复更新状态，请重新打开下载器或联系客服。"};
    // These two, and a value no case lists, get the unknown-error sentence below the switch.
    case ErrorKind::None:
    case ErrorKind::Internal:
        break;
    }
    return {"Updater_ReasonInternal", "发生未知错误"};
}

QString failureReason(ErrorKind kind, const QString &engineText)
{
    const FailureReasonText text = failureReasonText(kind);
    // The defaults are UTF-8 and must go through fromUtf8; read as Latin-1 the Chinese would be
    // garbled.
    QString reason = LanguageUtilities::instance()->text(QLatin1String(text.key), QString::fromUtf8(text.defaultText));
    // Where it failed, as far as a user can use it: the server's name only.
    static const QRegularExpression address(QStringLiteral("\\b[A-Za-z][A-Za-z0-9+.-]*://[^\\s，。；、）)]+"));
    const QRegularExpressionMatch match = address.match(engineText);
    if (match.hasMatch()) {
        // host() leaves out scheme, user, port, path and query. A file address has an empty host,
        // so nothing is added for it.
        const QString host = QUrl(match.captured(0)).host();
        if (!host.isEmpty())
            reason += QStringLiteral(" (%1)").arg(host);
    }
    return reason;
}
