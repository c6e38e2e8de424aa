/*
 * Reads a process's state from /proc and, at the end of a scope, kills the process if it still
 * runs.
 */
#include "tests/support/runningprocess.h"

#ifdef Q_OS_LINUX

#include "tests/support/testfiles.h"

#include <QString>

#include <csignal>
#include <sys/types.h>

bool isProcessRunning(qint64 pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // The name in parentheses may itself contain ")", so the last one counts: in "42 (a) b) S 1"
    // the state two places on is S. A missing process reads as empty text, which gives -1.
    const int end = stat.lastIndexOf(')');
    return end > 0 && stat.size() > end + 2 && stat.at(end + 2) != 'Z';
}

ProcessReaper::~ProcessReaper()
{
    if (isProcessRunning(m_pid))
        ::kill(pid_t(m_pid), SIGKILL);
}

#endif
