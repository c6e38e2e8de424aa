/*
 * Works out how much a download may write to a disk and words the refusal when it does not fit.
 * All three public functions read the free space afresh through available() and count bytes
 * already placed as room, since the finished file includes them. An unreadable disk never blocks a
 * download here.
 */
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
    // With 5 GiB free, 1 GiB placed and 1 GiB in reserve, the whole file may reach 5 GiB, or
    // maxBytes if that is less. A disk already below its reserve gives 0, not a negative limit.
    return qMin(maxBytes, qMax<qint64>(0, free + placedBytes - reserveBytes));
}

DownloadLimits::DiskRoom DownloadLimits::roomFor(
    const QString& folder, const QString& what, qint64 neededBytes, qint64 reserveBytes, qint64 placedBytes)
{
    DiskRoom room;
    room.freeBytes = available(folder);
    if (room.freeBytes < 0)
        return room;
    const qint64 free = room.freeBytes + placedBytes;
    // neededBytes is the full size, placed part included. For 3000 needed, 1000 reserved, 2500
    // free and 500 placed, 3000 - 1000 falls short of 3000, and the text asks for 1000 bytes more.
    room.fits = free - reserveBytes >= neededBytes;
    if (!room.fits) {
        room.text = QStringLiteral("not enough free space in %1: %2 needs %3 bytes and %4 bytes must stay free, but %5 "
                                   "bytes are free there; free %6 bytes more")
                        .arg(QDir::toNativeSeparators(QDir(folder).absolutePath()), what)
                        .arg(neededBytes)
                        .arg(reserveBytes)
                        .arg(free)
                        .arg(neededBytes + reserveBytes - free);
    }
    return room;
}

QString DownloadLimits::tooLargeText(
    const QString& folder, qint64 totalBytes, qint64 maxBytes, qint64 reserveBytes, qint64 placedBytes)
{
    const qint64 free = available(folder);
    // Unknown free space is -1 and counts as 0 here, so that it does not skew the sum.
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
    const DiskRoom disk = roomFor(folder, QStringLiteral("the file"), totalBytes, reserveBytes, placedBytes);
    // Space may have been freed since the download failed, or be unreadable; roomFor() then
    // reports a fit with no text, and the short message stands in.
    return disk.fits ? QStringLiteral("not enough free space in %1").arg(where) : disk.text;
}
