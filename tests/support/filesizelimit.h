#pragma once

#include <QtGlobal>

// POSIX only: a full disk, stood in for by the file size limit. While one of
// these lives, a write past maxBytes fails (SIGXFSZ is ignored meanwhile);
// both are restored at the end of the scope.
#ifdef Q_OS_UNIX

#include <csignal>
#include <sys/resource.h>

class FileSizeLimit final {
public:
    explicit FileSizeLimit(qint64 maxBytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool isSet() const { return m_set; }

private:
    struct rlimit m_before { };
    void (*m_previousHandler)(int) = nullptr;
    bool m_read = false;
    bool m_set = false;
};

#endif
