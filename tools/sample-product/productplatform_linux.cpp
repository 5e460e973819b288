/*
 * Turns SIGTERM into a normal end of the Qt event loop. The handler only writes a byte to a socket
 * pair, as little else is allowed inside a signal handler; a notifier on the other end then runs
 * the callback and quits.
 */
#include "productplatform.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void onCloseRequest(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

} // namespace

// SIGTERM stands for the close request on the product's windows: leave the
// event loop and end normally.
void watchCloseRequests(std::function<void()> onRequest)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [onRequest] {
        onRequest();
        QApplication::quit();
    });
    // Installed last, when the socket pair and notifier are ready.
    struct sigaction action = {};
    action.sa_handler = onCloseRequest;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
}

QStringList downloaderRuntimeFiles(const QString &)
{
    return {};
}
