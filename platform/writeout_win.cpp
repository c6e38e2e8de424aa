// Windows side of the batched durability declared in platform/filereplace.h:
// data is flushed through the handle it was written with, never a handle
// opened again, so a read-only attribute or another program's handle cannot
// make it fail.
#include "platform/filereplace.h"

#include <windows.h>

#include <io.h>

namespace {

bool failed(QString* error)
{
    if (error)
        *error = QStringLiteral("error %1").arg(GetLastError());
    return false;
}

} // namespace

bool syncOpenFile(int fd, QString* error)
{
    const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (file == INVALID_HANDLE_VALUE) {
        if (error)
            *error = QStringLiteral("no open file");
        return false;
    }
    return FlushFileBuffers(file) || failed(error);
}

bool startWriteOut(int fd, QString* error)
{
    // No way to start the write-out without waiting for it.
    return syncOpenFile(fd, error);
}

bool finishWriteOut(const QStringList&, QString*)
{
    // startWriteOut has flushed each file already.
    return true;
}
