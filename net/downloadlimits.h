#pragma once

#include <QString>
#include <QtGlobal>

// How large a download may grow before it is taken for a broken or hostile
// answer and dropped. Every file the launcher fetches for itself has one.
namespace DownloadLimits {

constexpr qint64 SignatureBytes = 16 * 1024; // a .minisig is a few hundred bytes
constexpr qint64 ExtractorFileBytes = 64 * 1024 * 1024; // "7z.exe", "7z.dll"
constexpr qint64 ArchiveBytes = qint64(32) << 30; // base package, model archive
constexpr qint64 FreeDiskReserveBytes = qint64(1) << 30; // never fill the disk past this

// maxBytes, lowered so that at least reserveBytes stay free on the disk that
// holds folder (unchanged when its free space cannot be read). placedBytes:
// bytes of the file already on that disk (a partial download taken up).
qint64 keepingFree(const QString& folder, qint64 maxBytes, qint64 reserveBytes, qint64 placedBytes = 0);

// Whether the disk that holds folder has room for neededBytes more while
// reserveBytes stay free; placedBytes: bytes already on that disk that the
// write takes up (a partial download). The one check of free space before
// bytes are written, and its text.
struct DiskRoom {
    bool fits = true; // also when the free space cannot be read
    qint64 freeBytes = -1; // -1: unknown
    // When it does not fit: "not enough free space in FOLDER: WHAT needs N
    // bytes and R bytes must stay free, but F bytes are free there; free M bytes more".
    QString text;
};
DiskRoom roomFor(
    const QString& folder, const QString& what, qint64 neededBytes, qint64 reserveBytes, qint64 placedBytes = 0);

// Why a file of totalBytes (-1: unknown) did not fit under those limits:
// the room it needs and where.
QString tooLargeText(
    const QString& folder, qint64 totalBytes, qint64 maxBytes, qint64 reserveBytes, qint64 placedBytes = 0);

} // namespace DownloadLimits
