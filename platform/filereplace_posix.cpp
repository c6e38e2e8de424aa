/*
 * Implements the renames and flushes with POSIX calls, and Linux-only ones where they exist.
 * Failures travel in errno: the failing call leaves its code there and failed() turns it into
 * text, so cleanup in between has to save and restore it. For a batch, startWriteOut() gets the
 * data moving and finishWriteOut() waits for it.
 */
#include "platform/filereplace.h"

#include <QFile>
#include <QSet>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Returns false so that a caller can report and leave in one statement; call it before anything
// else changes errno.
bool failed(QString* error)
{
    if (error)
        *error = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

bool syncPath(const QByteArray& path, int flags, QString* error)
{
    // A link at path fails with ELOOP instead of having its target flushed; O_DIRECTORY in flags
    // likewise refuses anything but a folder.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | flags);
    if (fd < 0)
        return failed(error);
    int result;
    do
        result = ::fsync(fd);
    while (result != 0 && errno == EINTR);
    // close() may overwrite errno, which failed() reads below.
    const int syncError = errno;
    ::close(fd);
    errno = syncError;
    return result == 0 || failed(error);
}

} // namespace

bool replaceFile(const QString& source, const QString& target, QString* error, FlushFirst flush)
{
    const QByteArray from = QFile::encodeName(source);
    if (flush == FlushFirst::Yes && !syncPath(from, 0, error))
        return false;
    // rename(2) swaps the directory entry atomically and never follows a link at target.
    if (::rename(from.constData(), QFile::encodeName(target).constData()) == 0)
        return true;
    return failed(error);
}

bool moveFileNoReplace(const QString& source, const QString& target, bool* targetTaken, QString* error)
{
    if (targetTaken)
        *targetTaken = false;
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(target);
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // EINVAL and ENOSYS mean the flag or the call is not supported, so the hard link below is
    // tried; another code, such as EEXIST, is final.
    if (errno != EINVAL && errno != ENOSYS) {
        if (targetTaken)
            *targetTaken = errno == EEXIST;
        return failed(error);
    }
#endif
    // A file system without that flag: a hard link fails just as well when
    // the name is taken, and it never follows a link at source.
    if (::link(from.constData(), to.constData()) != 0) {
        if (targetTaken)
            *targetTaken = errno == EEXIST;
        return failed(error);
    }
    // Both names now lead to the same file. If the old one cannot go, the new one is taken back,
    // so a failed move leaves source where it was.
    if (::unlink(from.constData()) != 0) {
        const int linkError = errno;
        ::unlink(to.constData());
        errno = linkError;
        return failed(error);
    }
    return true;
}

bool syncFile(const QString& path, QString* error)
{
    return syncPath(QFile::encodeName(path), 0, error);
}

bool syncOpenFile(int fd, QString* error)
{
    int result;
    do
        result = ::fsync(fd);
    while (result != 0 && errno == EINTR);
    return result == 0 || failed(error);
}

bool startWriteOut(int fd, QString* error)
{
#ifdef __linux__
    // Offset 0 with length 0 covers the whole file. This commits no metadata, so the data counts
    // as durable only after finishWriteOut().
    if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0)
        return true;
    // A file system without it (some network ones): flushed here instead.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return failed(error);
#endif
    return syncOpenFile(fd, error);
}

bool finishWriteOut(const QStringList& paths, QString* error)
{
    if (paths.size() == 1)
        return syncFile(paths.first(), error);
#ifdef __linux__
    // One syncfs per file system: it waits for the write-outs already
    // started and commits the journal once for all of them.
    QSet<dev_t> devices;
    for (const QString& path : paths) {
        struct stat st;
        if (::stat(QFile::encodeName(path).constData(), &st) != 0)
            return failed(error);
        // Three files on devices 1, 1 and 2 cost two syncfs calls, not three.
        if (devices.contains(st.st_dev))
            continue;
        devices.insert(st.st_dev);
        if (!syncFileSystem(path, error))
            return false;
    }
    return true;
#else
    for (const QString& path : paths) {
        if (!syncFile(path, error))
            return false;
    }
    return true;
#endif
}

bool syncFolder(const QString& dir, QString* error)
{
    return syncPath(QFile::encodeName(dir), O_DIRECTORY, error);
}

bool isOwnPlainFile(const QString& path)
{
    struct stat st;
    // lstat looks at a link itself, which then fails S_ISREG. With a second hard link, writing
    // here would also change the file under its other name.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1
        && st.st_uid == ::geteuid();
}

bool syncFileSystem(const QString& path, QString* error)
{
#ifdef __linux__
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failed(error);
    const int result = ::syncfs(fd);
    const int syncError = errno;
    ::close(fd);
    errno = syncError;
    return result == 0 || failed(error);
#else
    Q_UNUSED(path)
    Q_UNUSED(error)
    ::sync();
    return true;
#endif
}
