/*
 * Keeps the lock's state in m_native alone and leaves opening, locking and removal to the
 * platform's two native functions.
 */
#include "platform/filelock.h"

FileLock::FileLock(const QString& path)
    : m_path(path)
{
}

FileLock::~FileLock()
{
    unlock();
}

FileLock::Result FileLock::tryLock(QString* error)
{
    if (isLocked())
        return Result::Locked;
    return lockNative(error);
}

void FileLock::unlock()
{
    if (!isLocked())
        return;
    releaseNative();
    // Without this reset, the destructor would release the same handle again.
    m_native = NoHandle;
}

bool FileLock::isLocked() const
{
    return m_native != NoHandle;
}
