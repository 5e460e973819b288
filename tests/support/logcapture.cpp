/*
 * Replaces Qt's process-wide message handler and stores each message with its type. The handler is
 * a static function without an object, so it finds the live capture through one atomic pointer,
 * which also keeps a second capture from being installed. Handler and lookups share the entry list
 * under one mutex, and the lookups return copies that later messages do not change.
 */
#include "tests/support/logcapture.h"

#include <QMutexLocker>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<LogCapture *> g_active{nullptr};

QString kindPrefix(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("D|");
    case QtInfoMsg:
        return QStringLiteral("I|");
    case QtWarningMsg:
        return QStringLiteral("W|");
    case QtCriticalMsg:
        return QStringLiteral("C|");
    case QtFatalMsg:
        return QStringLiteral("F|");
    }
    return QStringLiteral("?|");
}

} // namespace

LogCapture::LogCapture(Mode mode)
    : m_mode(mode)
{
    LogCapture *expected = nullptr;
    // The exchange succeeds only while the pointer is null, so a second capture aborts before it
    // touches the installed handler.
    if (!g_active.compare_exchange_strong(expected, this)) {
        std::fprintf(stderr, "LogCapture: another capture is already installed\n");
        std::abort();
    }
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    // The previous handler returns before the pointer is cleared; in the other order, messages
    // logged in between would find no capture and be lost.
    qInstallMessageHandler(m_previous);
    g_active.store(nullptr);
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    LogCapture *capture = g_active.load();
    if (!capture)
        return;
    {
        // The lock ends with this block, so the previous handler runs without it and cannot hold
        // up lookups or other logging threads.
        QMutexLocker locker(&capture->m_mutex);
        capture->m_entries.append(Entry{type, message});
    }
    // A fatal message always reaches QtTest's handler, which ends the test with it.
    if ((capture->m_mode == PassOn || type == QtFatalMsg) && capture->m_previous)
        capture->m_previous(type, context, message);
}

QStringList LogCapture::lines() const
{
    QMutexLocker locker(&m_mutex);
    QStringList result;
    for (const Entry &entry : m_entries)
        result << entry.text;
    return result;
}

QStringList LogCapture::lines(QtMsgType type) const
{
    QMutexLocker locker(&m_mutex);
    QStringList result;
    for (const Entry &entry : m_entries) {
        if (entry.type == type)
            result << entry.text;
    }
    return result;
}

QStringList LogCapture::typedLines() const
{
    QMutexLocker locker(&m_mutex);
    QStringList result;
    for (const Entry &entry : m_entries)
        result << kindPrefix(entry.type) + entry.text;
    return result;
}

QStringList LogCapture::containing(const QString &text) const
{
    QMutexLocker locker(&m_mutex);
    QStringList result;
    for (const Entry &entry : m_entries) {
        if (entry.text.contains(text))
            result << entry.text;
    }
    return result;
}

QString LogCapture::first(const QString &text) const
{
    // containing() takes the lock itself; m_mutex is not recursive, so locking here as well would
    // deadlock.
    const QStringList found = containing(text);
    return found.isEmpty() ? QStringLiteral("(no message contains: %1)").arg(text) : found.first();
}

void LogCapture::clear()
{
    QMutexLocker locker(&m_mutex);
    m_entries.clear();
}
