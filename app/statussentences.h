#pragma once

#include <QString>
#include <QVector>

// The status sentences the update engine reports ("当前状态: " + a step), and
// the translation key each one is shown under. The engine builds its
// sentences here and the windows translate them from the same list, so a
// sentence cannot be emitted without a key to show it by.
namespace StatusSentences {

enum class Step {
    FetchingInstallManifest,
    CheckingDownloader,
    FetchingUpdateManifest,
    WaitingForApplication,
    ComparingManifest,
    ValidatingInstall,
    Downloading,
    Installing,
    RollingBack,
    Saving,
    Finished,
};

struct Entry
{
    Step step;
    const char *key;
    const char *text; // UTF-8, after the prefix; also the key's Chinese default
};

// Every fixed sentence, in the order of a run.
const QVector<Entry> &fixedSentences();

inline QString prefix() { return QStringLiteral("当前状态: "); }

QString sentence(Step step);

// "当前状态: 正在校验本地文件 examined/total", shown under checkingFilesKey().
QString checkingFiles(int examined, int total);
inline const char *checkingFilesKey() { return "Updater_StatusCheckingFiles"; }
inline QString checkingFilesDefault() { return QStringLiteral("正在校验本地文件 %1/%2"); }
// The same sentence as a pattern capturing the two numbers.
inline QString checkingFilesPattern() { return QStringLiteral("^当前状态: 正在校验本地文件 (\\d+)/(\\d+)$"); }

// "当前状态: 正在注册 <display name> 软件信息", shown under registeringKey().
QString registering(const QString &displayName);
inline const char *registeringKey() { return "Updater_StatusRegistering"; }
inline QString registeringDefault() { return QStringLiteral("正在注册 %1 软件信息"); }

} // namespace StatusSentences
