#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <functional>

class QNetworkReply;

// The user agent of every request the program sends.
extern const char kNetworkUserAgent[];

// A GET request as every fetch of the program sends it: our user agent, and
// redirects followed except from HTTPS to plain HTTP.
QNetworkRequest makeNetworkRequest(const QUrl &url);

// Appends what the reply has to *body, keeping at most limit + 1 bytes; true
// once the body is over the limit. A body past its first megabyte gets room
// for the whole limit at once (only the pages written become resident), so a
// large document never makes the buffer grow by copying: the peak stays near
// the bytes kept.
bool takeReplyBody(QNetworkReply *reply, QByteArray *body, qint64 limit);
// What a reply read this way may buffer before the transfer waits for us.
constexpr qint64 kReplyReadBufferBytes = 1024 * 1024;

// How a wait on a reply ended.
enum class WaitOutcome
{
    Finished,  // the reply finished, or the owner ended the wait
    TimedOut,  // the deadline passed; the reply has been aborted
    Cancelled, // the cancel check said so; the reply has been aborted
};

// One local event loop around a reply (or, without one, a cancellable sleep):
// a single-shot deadline that can be restarted and stopped (an inactivity limit),
// a poll timer that looks at the cancel check, runs the owner's poll hook and ends
// the wait once the reply has finished and the finish gate lets it.
class ReplyWait : public QObject
{
    Q_OBJECT

public:
    // reply may be null: then only the deadline or a cancel ends the wait.
    ReplyWait(QNetworkReply *reply, int deadlineMs, int pollMs);

    void setCancelCheck(std::function<bool()> check) { m_cancelCheck = std::move(check); }
    void setPollHook(std::function<void()> hook) { m_pollHook = std::move(hook); }
    // While the gate says false, a finished reply keeps the wait going; a later poll ends it.
    void setFinishGate(std::function<bool()> gate) { m_finishGate = std::move(gate); }

    void restartDeadline();
    void stopDeadline();
    // Ends the wait as Finished; the owner has decided (e.g. a failed write).
    void finish();
    bool hasEnded() const { return m_ended; }

    // Runs until the reply finished (and the gate lets it), the deadline passed or
    // the cancel check said so. A wait that is cancelled before it starts ends at once.
    WaitOutcome exec();

private slots:
    void onReplyFinished();
    void onDeadline();
    void onPoll();

private:
    bool cancelRequested() const { return m_cancelCheck && m_cancelCheck(); }
    bool mayFinish() const { return !m_finishGate || m_finishGate(); }
    void end(WaitOutcome outcome, bool abortReply);

    QNetworkReply *m_reply;
    QTimer m_deadline;
    QTimer m_poll;
    int m_deadlineMs;
    bool m_deadlineStopped = false;
    bool m_ended = false;
    WaitOutcome m_outcome = WaitOutcome::Finished;
    std::function<bool()> m_cancelCheck;
    std::function<void()> m_pollHook;
    std::function<bool()> m_finishGate;
    class QEventLoop *m_loop = nullptr;
};

// Waits for reply with a whole-request deadline, polling cancelFlag (may be null).
WaitOutcome waitForReply(QNetworkReply *reply, int deadlineMs, int pollMs, const std::atomic<int> *cancelFlag);

// Sleeps delayMs on a local event loop, ending early once cancelFlag is set.
WaitOutcome waitOrCancel(int delayMs, int pollMs, const std::atomic<int> *cancelFlag);
