#pragma once

#include <QString>
#include <QtGlobal>

// Failure texts that several parts of the engine report with the same words.
// The windows translate them by their exact text, so each is spelled once.
namespace EngineMessages {

// A sync or fetch ended by the cancel flag (also the exit answer to a prompt).
inline QString updateCancelled() { return QStringLiteral("更新已取消。"); }

// The runner's own cancel text, before the sync has begun.
inline QString incrementalUpdateCancelled() { return QStringLiteral("增量更新已取消。"); }

// Begins every failure text after which temporary files or the registry state
// may not have been cleaned up; the windows show their own message for it.
inline QLatin1String downloadCleanupFailedPrefix() { return QLatin1String("DOWNLOAD_CLEANUP_FAILED:"); }

inline QString cannotCreateParentFolder(const QString &path)
{
    return QStringLiteral("无法创建父目录：%1").arg(path);
}

// A staged or installed file whose byte count is not the manifest's; actual is -1 when missing.
inline QString sizeMismatch(const QString &relativePath, qint64 expected, qint64 actual)
{
    return QStringLiteral("文件大小校验失败：%1，期望 %2 字节，实际 %3 字节").arg(relativePath).arg(expected).arg(actual);
}

} // namespace EngineMessages
