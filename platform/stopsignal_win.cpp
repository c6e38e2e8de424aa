/*
 * Routes console stop events to the stored handler: the console callback queues a call on the
 * application object, whose thread then runs it.
 */
#include "platform/stopsignal.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <windows.h>

namespace {

std::function<void()>& stopHandler()
{
    static std::function<void()> handler;
    return handler;
}

// Runs on a thread of its own: hand the stop over to the main thread.
BOOL WINAPI onConsoleEvent(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        if (QCoreApplication* app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                app,
                [] {
                    if (stopHandler())
                        stopHandler()();
                },
                Qt::QueuedConnection);
        }
        // TRUE marks the event as handled, so the default handler does not end the process; FALSE
        // passes other events on.
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void onStopRequest(std::function<void()> handler)
{
    static bool installed = false;
    stopHandler() = std::move(handler);
    // A failed installation leaves the flag false, so the next call tries again.
    if (!installed)
        installed = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}
