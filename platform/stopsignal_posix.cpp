/*
 * Turns SIGINT and SIGTERM into a call on the event loop. The signal handler writes to one end of
 * a socket pair; a notifier on the other end drains it and runs the stored handler.
 */
#include "platform/stopsignal.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QtGlobal>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The signal handler may only write a byte; the event loop reads it and runs the handler.
int stopPipe[2] = { -1, -1 };

std::function<void()>& stopHandler()
{
    static std::function<void()> handler;
    return handler;
}

extern "C" void onStopSignal(int)
{
    // The signal can interrupt code that is about to read errno, which write() may change.
    const int savedErrno = errno;
    const char byte = 1;
    if (::write(stopPipe[0], &byte, 1) < 0) {
        // Full: a stop is already waiting.
    }
    errno = savedErrno;
}

// Non-blocking, so that a full buffer cannot hang the signal handler and the drain loop ends once
// empty. Close-on-exec keeps both ends out of started programs.
void prepareEnd(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

} // namespace

void onStopRequest(std::function<void()> handler)
{
    stopHandler() = std::move(handler);
    // Already installed: replacing the stored handler was enough.
    if (stopPipe[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, stopPipe) != 0) {
        qWarning("[ERROR] no stop signal hook: socketpair failed");
        return;
    }
    prepareEnd(stopPipe[0]);
    prepareEnd(stopPipe[1]);
    auto* notifier = new QSocketNotifier(stopPipe[1], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char buffer[16];
        // Empties the socket first, so several signals waiting together cause one call.
        while (::read(stopPipe[1], buffer, sizeof buffer) > 0) { }
        if (stopHandler())
            stopHandler()();
    });

    // Installed last, when the socket pair is ready to be written to.
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}
