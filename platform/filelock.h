#pragma once

#include <QString>

#include <cstdint>

// An exclusive lock on one file, held on a handle kept open while it is held:
// flock() on POSIX, LockFileEx() on Windows. The operating system lets go of
// it when the holder's process ends, however it ends (a crash, a kill, a
// power cut), so a lock never outlives its holder and the file's content
// means nothing: an empty file, garbage or another program's process id
// left in it block nobody. Only a process that holds the lock blocks.
//
// The file is made when missing and removed again by unlock(). On POSIX it
// goes while still locked, and a waiter that then locks the removed file
// finds another (or none) at the path and counts itself not locked; on
// Windows it goes only when no other process has it open. A path that is a
// directory or a symbolic link (dangling or not) is no lock file: it is
// removed, when that can be done, and the file made in its place.
class FileLock final {
public:
    enum class Result {
        Locked, // this object holds the lock now
        Busy, // another holder has it: try again later
        Failed, // no lock file can be opened at the path (error says why)
    };

    explicit FileLock(const QString& path);
    ~FileLock(); // unlocks
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Never waits. Locked again when this object holds it already.
    Result tryLock(QString* error);
    void unlock(); // and removes the file (above)
    bool isLocked() const;
    QString path() const { return m_path; }

private:
    // The operating system's side (filelock_posix.cpp, filelock_win.cpp):
    // lockNative() opens and locks the file at m_path, keeping its handle in
    // m_native only when Locked; releaseNative() ends the lock, removes the
    // file as above and closes m_native.
    Result lockNative(QString* error);
    void releaseNative();

    static constexpr std::intptr_t NoHandle = -1; // neither a descriptor nor a HANDLE is ever -1
    QString m_path;
    std::intptr_t m_native = NoHandle; // the descriptor, or the HANDLE
};
