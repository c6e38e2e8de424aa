#include "platform/filelock.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// Opens the lock file, never through a link; a directory or a link in its
// place is removed once.
int openLockFile(const QByteArray& path, QString* error)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            struct stat info { };
            if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
                return fd;
            ::close(fd);
            *error = QStringLiteral("not a regular file");
        } else {
            *error = systemError(errno);
            if (errno != ELOOP && errno != EISDIR && errno != EMLINK)
                return -1;
        }
        if (::unlink(path.constData()) != 0 && ::rmdir(path.constData()) != 0)
            return -1;
    }
    return -1;
}

} // namespace

FileLock::Result FileLock::lockNative(QString* error)
{
    const QByteArray path = QFile::encodeName(m_path);
    const int fd = openLockFile(path, error);
    if (fd < 0)
        return Result::Failed;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK)
            return Result::Busy;
        *error = systemError(code);
        return Result::Failed;
    }
    // The file may have been replaced between open and flock (by a holder
    // that made the folder and removes both): the lock counts only on the
    // file that is at the path now.
    struct stat held { };
    struct stat named { };
    if (::fstat(fd, &held) != 0 || ::lstat(path.constData(), &named) != 0 || held.st_dev != named.st_dev
        || held.st_ino != named.st_ino) {
        ::close(fd);
        return Result::Busy;
    }
    m_native = fd;
    return Result::Locked;
}

void FileLock::releaseNative()
{
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(int(m_native)); // ends the flock
}
