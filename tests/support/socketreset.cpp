/*
 * Has the close of a Qt socket drop the connection at once, by setting a linger option on its
 * native descriptor first.
 */
#include "tests/support/socketreset.h"

#include <QAbstractSocket>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

void resetConnection(QAbstractSocket* socket)
{
    const qintptr fd = socket->socketDescriptor();
    if (fd >= 0) {
        // A zero linger time makes the close send RST.
        struct linger lingerOption = { 1, 0 };
#ifdef Q_OS_WIN
        ::setsockopt(
            SOCKET(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lingerOption), int(sizeof lingerOption));
#else
        ::setsockopt(int(fd), SOL_SOCKET, SO_LINGER, &lingerOption, sizeof lingerOption);
#endif
    }
    // Comes after the option, which needs the descriptor still open.
    socket->abort();
}
