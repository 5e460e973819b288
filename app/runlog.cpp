#include "app/runlog.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTextStream>

namespace {

struct RunLogState
{
    QMutex mutex;
    QFile file;
    QtMessageHandler previousHandler = nullptr;
    bool problem = false;
};

RunLogState &state()
{
    static RunLogState instance;
    return instance;
}

const char *levelWord(QtMsgType type)
{
    switch (type) {
    case QtInfoMsg: return "INFO";
    case QtWarningMsg: return "WARNING";
    case QtCriticalMsg: return "CRITICAL";
    case QtFatalMsg: return "FATAL";
    case QtDebugMsg:
    default: return "DEBUG";
    }
}

// Runs that may start within one second, each with a file of its own.
constexpr int kMaxLogsPerSecond = 1000;

// Opens a log file that holds no other run's lines: a new one, or an empty
// one (created by someone waiting to read it).
bool openNewLogFile(QFile *file)
{
    if (file->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Text))
        return true;
    const QFileInfo existing(file->fileName());
    return existing.isFile() && !existing.isSymLink() && existing.size() == 0
        && file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text) && file->size() == 0;
}

} // namespace

RunLog::RunLog(const QString &directory)
{
    const QString dirPath = directory.isEmpty()
        ? QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)
        : directory;
    if (dirPath.isEmpty()) {
        m_errorString = QStringLiteral("无法取得系统下载目录。");
        return;
    }
    QDir dir(dirPath);
    if (!dir.exists() && !dir.mkpath(QStringLiteral("."))) {
        m_errorString = QStringLiteral("无法创建系统下载目录：%1").arg(QDir::toNativeSeparators(dirPath));
        return;
    }
    const qint64 seconds = QDateTime::currentSecsSinceEpoch();
    m_filePath = dir.filePath(QStringLiteral("app_%1.log").arg(seconds));

    RunLogState &s = state();
    {
        QMutexLocker lock(&s.mutex);
        s.problem = false;
        s.file.setFileName(m_filePath);
        // Each run gets a file of its own: a run started in the same second as
        // another would otherwise share its log, and the clean one of the two
        // would delete the failing one's diagnostics with it.
        bool opened = openNewLogFile(&s.file);
        for (int number = 2; !opened && number <= kMaxLogsPerSecond && QFileInfo(m_filePath).isFile(); ++number) {
            m_filePath = dir.filePath(QStringLiteral("app_%1_%2.log").arg(seconds).arg(number));
            s.file.setFileName(m_filePath);
            opened = openNewLogFile(&s.file);
        }
        if (!opened) {
            m_errorString = QStringLiteral("无法创建日志文件：%1（%2）")
                                .arg(QDir::toNativeSeparators(m_filePath), s.file.errorString());
            m_filePath.clear();
            return;
        }
        s.file.write("\xEF\xBB\xBF");
        s.previousHandler = qInstallMessageHandler(runLogMessageHandler);
        m_active = true;
    }
    qDebug().noquote() << "[日志] 本次运行日志文件：" << QDir::toNativeSeparators(m_filePath);
}

RunLog::~RunLog()
{
    if (!m_active)
        return;
    RunLogState &s = state();
    bool keep;
    {
        QMutexLocker lock(&s.mutex);
        keep = m_keepRequested || s.problem;
    }
    if (keep)
        qDebug().noquote() << "[日志] 更新失败或出现下载异常提示，保留本次运行日志。";
    else
        qDebug().noquote() << "[日志] 下载器正常退出，删除本次运行日志。";
    qInstallMessageHandler(s.previousHandler);

    QMutexLocker lock(&s.mutex);
    s.file.flush();
    s.file.close();
    if (!keep)
        QFile::remove(m_filePath);
    s.previousHandler = nullptr;
}

void markRunLogProblem()
{
    RunLogState &s = state();
    QMutexLocker lock(&s.mutex);
    s.problem = true;
}

void runLogMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    RunLogState &s = state();
    QMutexLocker lock(&s.mutex);
    if (!s.file.isOpen())
        return;
    QTextStream out(&s.file);
    out.setCodec("UTF-8");
    out << QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
        << " [" << levelWord(type) << "] " << redactUrls(message) << '\n';
    out.flush();
}

QString redactUrls(const QString &text)
{
    // Function-local static: initialised once, thread-safely, on first use.
    static const QRegularExpression pattern(
        QStringLiteral("(?:https?|ftp|file):/{1,3}[^\\s\\x22'<>()[\\]{}（）【】，,；;]+"),
        QRegularExpression::CaseInsensitiveOption);
    QString result = text;
    result.replace(pattern, QStringLiteral("<URL已隐藏>"));
    return result;
}
