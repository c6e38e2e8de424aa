#pragma once

#include <functional>

// Calls handler on the main thread's event loop when the process is asked to
// stop (POSIX: SIGINT, SIGTERM; Windows: Ctrl+C, Ctrl+Break, closing the
// console). Needs a QCoreApplication; a later call replaces the handler.
void onStopRequest(std::function<void()> handler);
