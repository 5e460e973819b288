#include "platform/terminationsignals.h"

#include <QMetaObject>
#include <QPointer>

#include <atomic>
#include <csignal>

#include <windows.h>

namespace {

std::atomic<bool> g_taken{false};
QPointer<TerminationSignals> g_receiver;
HANDLE g_ended = nullptr; // set when the receiver goes away

BOOL WINAPI onConsoleEvent(DWORD event)
{
    const bool closing = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    const int number = closing ? SIGTERM : SIGINT;
    TerminationSignals *receiver = g_receiver.data();
    if (!receiver)
        return FALSE;
    QMetaObject::invokeMethod(
        receiver, [receiver, number] { emit receiver->terminationRequested(number); }, Qt::QueuedConnection);
    // The system ends the process once this returns from a close, log-off or
    // shutdown event; the time it grants is spent letting the update clean up.
    if (closing && g_ended)
        WaitForSingleObject(g_ended, 4500);
    return TRUE;
}

} // namespace

// Console control events (Ctrl+C, Ctrl+Break, closing the console, log-off,
// shutdown) take the place of the POSIX signals: Ctrl+C and Ctrl+Break arrive
// as SIGINT, the others as SIGTERM.
TerminationSignals::TerminationSignals(QObject *parent)
    : QObject(parent)
{
    if (g_taken.exchange(true))
        return;
    g_ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_receiver = this;
    if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
        g_receiver = nullptr;
        CloseHandle(g_ended);
        g_ended = nullptr;
        g_taken = false;
        return;
    }
    m_active = true;
}

TerminationSignals::~TerminationSignals()
{
    if (!m_active)
        return;
    m_active = false;
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    g_receiver = nullptr;
    SetEvent(g_ended);
    g_taken = false;
}

// Nothing to read: the events arrive through the console handler.
void TerminationSignals::readPending()
{
}
