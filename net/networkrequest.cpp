/*
 * Builds the program's requests, waits for replies on a local event loop and reads bodies up to a
 * limit. In ReplyWait the finished signal, the deadline, the poll timer and the owner's finish()
 * all lead to end(), which settles the outcome once and quits the loop that exec() is running.
 * waitForReply and waitOrCancel are thin uses of it that take their cancel check from a flag.
 */
#include "net/networkrequest.h"

#include "app/controlflag.h"

#include <QEventLoop>
#include <QNetworkReply>

#include <limits>

const char kNetworkUserAgent[] = "devezudaruru/1.0 (+QtNetwork)";

QNetworkRequest makeNetworkRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setRawHeader(QByteArrayLiteral("User-Agent"), QByteArray(kNetworkUserAgent));
    return request;
}

ReplyWait::ReplyWait(QNetworkReply *reply, int deadlineMs, int pollMs)
    : m_reply(reply), m_deadlineMs(deadlineMs)
{
    m_deadline.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; every deadline here is a minimum.
    m_deadline.setTimerType(Qt::PreciseTimer);
    m_deadline.setInterval(qMax(0, deadlineMs));
    // At least 1 ms, since a timer with interval 0 would fire on every pass of the loop and keep
    // the processor busy.
    m_poll.setInterval(qMax(1, pollMs));
    connect(&m_deadline, &QTimer::timeout, this, &ReplyWait::onDeadline);
    connect(&m_poll, &QTimer::timeout, this, &ReplyWait::onPoll);
    if (m_reply)
        connect(m_reply, &QNetworkReply::finished, this, &ReplyWait::onReplyFinished);
}

void ReplyWait::restartDeadline()
{
    m_deadlineStopped = false;
    // A deadlineMs of zero or less means no deadline at all, here and in exec().
    if (!m_ended && m_deadlineMs > 0)
        m_deadline.start();
}

void ReplyWait::stopDeadline()
{
    // Remembered so that exec() does not start a deadline that was stopped before the wait began.
    m_deadlineStopped = true;
    m_deadline.stop();
}

void ReplyWait::finish()
{
    end(WaitOutcome::Finished, false);
}

WaitOutcome ReplyWait::exec()
{
    if (m_ended)
        return m_outcome;
    if (cancelRequested()) {
        end(WaitOutcome::Cancelled, true);
        return m_outcome;
    }
    // A reply that has already finished will not emit finished again, so its state is checked
    // before entering the loop.
    if (m_reply && m_reply->isFinished() && mayFinish()) {
        end(WaitOutcome::Finished, false);
        return m_outcome;
    }
    if (!m_deadlineStopped && m_deadlineMs > 0 && !m_deadline.isActive())
        m_deadline.start();
    m_poll.start();
    QEventLoop loop;
    m_loop = &loop;
    // User input stays queued during the wait, so a click cannot re-enter the caller.
    if (!m_ended)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    m_loop = nullptr;
    end(m_outcome, false);
    return m_outcome;
}

void ReplyWait::onReplyFinished()
{
    if (!m_ended && mayFinish())
        end(WaitOutcome::Finished, false);
}

void ReplyWait::onDeadline()
{
    if (!m_ended)
        end(WaitOutcome::TimedOut, true);
}

void ReplyWait::onPoll()
{
    if (m_ended)
        return;
    if (cancelRequested()) {
        end(WaitOutcome::Cancelled, true);
        return;
    }
    if (m_pollHook)
        m_pollHook();
    // The hook may have ended the wait through finish(), so m_ended is read again. This check also
    // picks up a reply whose finished signal came while the gate was closed.
    if (!m_ended && m_reply && m_reply->isFinished() && mayFinish())
        end(WaitOutcome::Finished, false);
}

void ReplyWait::end(WaitOutcome outcome, bool abortReply)
{
    // The first outcome stands; later calls only stop the timers and quit the loop.
    if (!m_ended) {
        // Settled first: aborting emits the reply's signals right here.
        m_ended = true;
        m_outcome = outcome;
    }
    m_deadline.stop();
    m_poll.stop();
    if (abortReply && m_reply)
        m_reply->abort();
    if (m_loop)
        m_loop->quit();
}

WaitOutcome waitForReply(QNetworkReply *reply, int deadlineMs, int pollMs, const std::atomic<int> *cancelFlag)
{
    ReplyWait wait(reply, deadlineMs, pollMs);
    wait.setCancelCheck([cancelFlag]() { return isFlagSet(cancelFlag); });
    return wait.exec();
}

WaitOutcome waitOrCancel(int delayMs, int pollMs, const std::atomic<int> *cancelFlag)
{
    return waitForReply(nullptr, delayMs, pollMs, cancelFlag);
}

bool takeReplyBody(QNetworkReply *reply, QByteArray *body, qint64 limit)
{
    constexpr qint64 kGrowAtOnceFrom = 1024 * 1024;
    // The one extra byte tells a full body from an oversized one. With limit 10 and 8 bytes held,
    // room is 3; reading all 3 gives 11, which is over the limit, while reading 2 gives 10, which
    // is not.
    const qint64 room = limit + 1 - body->size();
    if (room <= 0)
        return true;
    const qint64 available = reply->bytesAvailable();
    if (body->size() + qMin(available, room) > kGrowAtOnceFrom && body->capacity() < limit + 1)
        body->reserve(int(qMin<qint64>(limit + 1, std::numeric_limits<int>::max() - 1)));
    body->append(reply->read(room));
    return body->size() > limit;
}
