#include "filereplace.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool failed(QString* error)
{
    if (error)
        *error = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

} // namespace

bool replaceFile(const QString& source, const QString& target, QString* error)
{
    // rename(2) swaps the directory entry atomically and never follows a link at target.
    if (::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) == 0)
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
    if (::unlink(from.constData()) != 0) {
        const int linkError = errno;
        ::unlink(to.constData());
        errno = linkError;
        return failed(error);
    }
    return true;
}
