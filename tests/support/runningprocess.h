#pragma once

#include <QtGlobal>

// Linux only: watching a process a test did not start itself (a grandchild
// such as 7-Zip), by its id.
#ifdef Q_OS_LINUX

// Alive and not yet a zombie, as /proc shows it.
bool isProcessRunning(qint64 pid);

// Kills the process at the end of the scope should it still run, so a failed
// check never leaves it behind.
class ProcessReaper final {
public:
    explicit ProcessReaper(qint64 pid)
        : m_pid(pid)
    {
    }
    ~ProcessReaper();
    ProcessReaper(const ProcessReaper&) = delete;
    ProcessReaper& operator=(const ProcessReaper&) = delete;

private:
    qint64 m_pid;
};

#endif
