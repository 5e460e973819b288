#pragma once

#include <QString>
#include <QtGlobal>

// The run's log file in the download folder. Every Qt message of every thread
// goes into it; at destruction it is deleted after a clean run and kept when
// the run failed or a download problem was shown.
class RunLog
{
public:
    explicit RunLog(const QString &directory = QString());
    ~RunLog();

    RunLog(const RunLog &) = delete;
    RunLog &operator=(const RunLog &) = delete;

    bool isActive() const { return m_active; }
    QString errorString() const { return m_errorString; }
    QString filePath() const { return m_filePath; }
    void keepLog() { m_keepRequested = true; }

private:
    bool m_active = false;
    bool m_keepRequested = false;
    QString m_filePath;
    QString m_errorString;
};

void markRunLogProblem();
void runLogMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);
QString redactUrls(const QString &text);
