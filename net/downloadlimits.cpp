#include "net/downloadlimits.h"

#include <QDir>
#include <QStorageInfo>

namespace {

qint64 available(const QString& folder)
{
    const QStorageInfo storage(folder);
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

} // namespace

qint64 DownloadLimits::keepingFree(const QString& folder, qint64 maxBytes, qint64 reserveBytes, qint64 placedBytes)
{
    const qint64 free = available(folder);
    if (free < 0)
        return maxBytes;
    return qMin(maxBytes, qMax<qint64>(0, free + placedBytes - reserveBytes));
}

QString DownloadLimits::tooLargeText(
    const QString& folder, qint64 totalBytes, qint64 maxBytes, qint64 reserveBytes, qint64 placedBytes)
{
    const qint64 free = available(folder);
    const qint64 room = qMax<qint64>(0, free) + placedBytes;
    // The size limit, not the disk, is what the file ran into.
    if (totalBytes > maxBytes || (totalBytes < 0 && (free < 0 || room - reserveBytes >= maxBytes))) {
        return (totalBytes < 0 ? QStringLiteral("the file has ")
                               : QStringLiteral("the file has %1 bytes, ").arg(totalBytes))
            + QStringLiteral("more than the allowed %1 bytes").arg(maxBytes);
    }
    const QString where = QDir::toNativeSeparators(QDir(folder).absolutePath());
    if (totalBytes < 0) {
        return QStringLiteral("not enough free space in %1: the file needs more than %2 bytes and %3 bytes must stay "
                              "free, but %4 bytes are free there")
            .arg(where)
            .arg(qMax<qint64>(0, room - reserveBytes))
            .arg(reserveBytes)
            .arg(room);
    }
    return QStringLiteral("not enough free space in %1: the file needs %2 bytes and %3 bytes must stay free, but %4 "
                          "bytes are free there; free %5 bytes more")
        .arg(where)
        .arg(totalBytes)
        .arg(reserveBytes)
        .arg(room)
        .arg(qMax<qint64>(0, totalBytes + reserveBytes - room));
}
