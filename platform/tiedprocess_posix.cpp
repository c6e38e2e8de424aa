#include "platform/tiedprocess.h"

#include <csignal>
#include <unistd.h>
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

TiedProcess::TiedProcess(QObject* parent)
    : QProcess(parent)
    , m_parentPid(qint64(::getpid()))
{
}

TiedProcess::~TiedProcess() = default;

// In the child, between fork and exec: only async-signal-safe calls here.
void TiedProcess::setupChildProcess()
{
#ifdef Q_OS_LINUX
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the signal was asked for.
    if (qint64(::getppid()) != m_parentPid)
        ::_exit(127);
#endif
}
