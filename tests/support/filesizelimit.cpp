/*
 * Lowers the process's own file size limit for a scope, then puts the old one back.
 */
#include "tests/support/filesizelimit.h"

#ifdef Q_OS_UNIX

FileSizeLimit::FileSizeLimit(qint64 maxBytes)
{
    m_read = getrlimit(RLIMIT_FSIZE, &m_before) == 0;
    if (!m_read)
        return;
    struct rlimit small = m_before;
    // Only the soft limit drops; raising it again up to an unchanged hard limit needs no
    // privilege.
    small.rlim_cur = rlim_t(maxBytes);
    // Ignored before the limit drops, because SIGXFSZ by default ends the process.
    m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    m_set = setrlimit(RLIMIT_FSIZE, &small) == 0;
}

FileSizeLimit::~FileSizeLimit()
{
    if (!m_read)
        return;
    setrlimit(RLIMIT_FSIZE, &m_before);
    std::signal(SIGXFSZ, m_previousHandler);
}

#endif
