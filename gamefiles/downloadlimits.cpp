/*
 * Caps a download so its volume keeps reserveBytes free, down to 0; with free space unknown,
 * maxBytes stands.
 */
#include "downloadlimits.h"

#include <QStorageInfo>

qint64 DownloadLimits::keepingFree(const QString& folder, qint64 maxBytes, qint64 reserveBytes)
{
    const QStorageInfo storage(folder);
    const qint64 available = storage.isValid() ? storage.bytesAvailable() : -1;
    if (available < 0)
        return maxBytes;
    return qMin(maxBytes, qMax<qint64>(0, available - reserveBytes));
}
