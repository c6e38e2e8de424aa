#include "platform/filelock.h"

#include <QDir>

#include <windows.h>

namespace {

QString systemError(DWORD code)
{
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    const QString message
        = text ? QString::fromWCharArray(text).trimmed() : QStringLiteral("error %1").arg(qulonglong(code));
    LocalFree(text);
    return message;
}

// Opens the lock file itself, never what a link points to; no delete
// sharing, so nobody removes it while a holder or a waiter has it open. A
// directory or a link in its place is removed once. Locked here: opened.
FileLock::Result openLockFile(const QString& path, HANDLE* opened, QString* error)
{
    const QString native = QDir::toNativeSeparators(path);
    const auto* name = reinterpret_cast<const wchar_t*>(native.utf16());
    for (int attempt = 0; attempt < 2; ++attempt) {
        const HANDLE handle = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            BY_HANDLE_FILE_INFORMATION info {};
            if (GetFileInformationByHandle(handle, &info)
                && !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
                *opened = handle;
                return FileLock::Result::Locked;
            }
            CloseHandle(handle);
            *error = QStringLiteral("not a regular file");
        } else {
            const DWORD code = GetLastError();
            *error = systemError(code);
            // Another program has it open without sharing: it holds it.
            if (code == ERROR_SHARING_VIOLATION)
                return FileLock::Result::Busy;
            const DWORD attributes = GetFileAttributesW(name);
            if (attributes == INVALID_FILE_ATTRIBUTES
                || !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
                return FileLock::Result::Failed;
        }
        if (!DeleteFileW(name) && !RemoveDirectoryW(name))
            return FileLock::Result::Failed;
    }
    return FileLock::Result::Failed;
}

} // namespace

FileLock::Result FileLock::lockNative(QString* error)
{
    HANDLE handle = INVALID_HANDLE_VALUE;
    const Result opened = openLockFile(m_path, &handle, error);
    if (opened != Result::Locked)
        return opened;
    OVERLAPPED at {};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD code = GetLastError();
        CloseHandle(handle);
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING)
            return Result::Busy;
        *error = systemError(code);
        return Result::Failed;
    }
    m_native = reinterpret_cast<std::intptr_t>(handle);
    return Result::Locked;
}

void FileLock::releaseNative()
{
    CloseHandle(reinterpret_cast<HANDLE>(m_native)); // ends the lock
    // Fails while a waiter has it open: it stays for that one.
    DeleteFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(m_path).utf16()));
}
