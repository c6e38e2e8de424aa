#pragma once

#include <QString>
#include <QStringList>

// Renames source over target in one step, replacing what is at target. The
// source's data is flushed to disk first (unless flush says No: a file that is
// checked again before every use), so a crash or a power cut never leaves
// target naming a file whose content was still in memory. A symbolic
// link at target is replaced itself, never followed. Both paths must be on
// the same volume. On failure, *error (when given) says why.
// Windows renames no file that is open without FILE_SHARE_DELETE (which Qt and
// the C library never ask for): every handle on source and target must be
// closed first. QTemporaryFile::close() keeps its handle; destroy the object.
// The rename itself is durable only once its folder is synced (syncFolder).
enum class FlushFirst { Yes, No };
bool replaceFile(
    const QString& source, const QString& target, QString* error = nullptr, FlushFirst flush = FlushFirst::Yes);

// Moves source to target only when nothing is there yet (not even a dangling
// link): an existing file is never replaced, and no other program can slip
// one in between a check and the move. When target is taken, returns false
// with *targetTaken set. Both paths must be on the same volume.
bool moveFileNoReplace(
    const QString& source, const QString& target, bool* targetTaken = nullptr, QString* error = nullptr);

// Flushes the data of the file at path to disk (fsync, FlushFileBuffers).
// Windows opens the file for writing to flush it: not for a file another
// program wrote (7-Zip makes some read-only) or may hold open.
bool syncFile(const QString& path, QString* error = nullptr);

// Flushes an open file's data to disk through the descriptor it is written
// with (QFile::handle()): fsync; Windows FlushFileBuffers on its handle.
// Nothing is reopened, so a read-only attribute or another program's handle
// cannot make it fail.
bool syncOpenFile(int fd, QString* error = nullptr);

// Durability in batches, for many files written in a row: when a file's last
// byte is written, startWriteOut on its descriptor, before it is closed;
// later, off the threads that write, finishWriteOut on a batch of such files,
// then each takes its real name (replaceFile with FlushFirst::No), then
// syncFolder once per folder. No file is ever under its real name before
// its data is on disk, and the disk sees a few flushes instead of one per
// file.
//
// startWriteOut starts the write-out of the data without waiting for it
// where the system allows (Linux sync_file_range SYNC_FILE_RANGE_WRITE).
// Windows has no such call: FlushFileBuffers on the file's handle, which
// waits.
bool startWriteOut(int fd, QString* error = nullptr);
// Waits until the data of these closed files, whose write-out startWriteOut
// began, is on disk. Linux: one syncfs per file system for several files (a
// journal commit for all of them), fdatasync for a single one. Windows:
// nothing is left to do. False (with the first failure in *error) when any
// of them could not be flushed.
bool finishWriteOut(const QStringList& paths, QString* error = nullptr);

// Makes the names in dir durable: files created, renamed or removed in it.
// POSIX: fsync on the folder. Windows: NTFS journals these changes itself,
// so there is nothing to do.
bool syncFolder(const QString& dir, QString* error = nullptr);

// Flushes everything written to the file system that holds path: the data
// of files other programs wrote (7-Zip), which this process holds no handle
// on, and the folders' names. One call instead of a flush per file: Linux
// syncfs. Windows flushes the whole volume, which needs administrator rights
// (the launcher has them); without them it does nothing and still returns
// true, as it does for a volume that cannot be flushed: files are never
// reopened for writing to flush them (a read-only file, or one open
// elsewhere, must not fail an installation).
bool syncFileSystem(const QString& path, QString* error = nullptr);

// True when path is a plain file (no link, a single name) owned by the user
// this process runs as, as a file it created itself would be: a file left by
// an earlier run that may be written to again.
bool isOwnPlainFile(const QString& path);
