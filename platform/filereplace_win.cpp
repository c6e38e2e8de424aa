#include "platform/filereplace.h"

#include <QDir>

#include <memory>
#include <string>

#include <windows.h>

#include <aclapi.h>

namespace {

QString lastErrorText()
{
    wchar_t* text = nullptr;
    const DWORD code = GetLastError();
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    const QString result = text ? QString::fromWCharArray(text).trimmed() : QStringLiteral("error %1").arg(code);
    LocalFree(text);
    SetLastError(code);
    return result;
}

std::wstring nativePath(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

bool failed(QString* error)
{
    if (error)
        *error = lastErrorText();
    return false;
}

// One SID of the process's token: TokenOwner or TokenUser.
bool tokenSidIs(HANDLE token, TOKEN_INFORMATION_CLASS which, PSID sid)
{
    DWORD size = 0;
    GetTokenInformation(token, which, nullptr, 0, &size);
    if (size == 0)
        return false;
    std::unique_ptr<char[]> buffer(new char[size]);
    if (!GetTokenInformation(token, which, buffer.get(), size, &size))
        return false;
    const PSID tokenSid = which == TokenOwner ? reinterpret_cast<TOKEN_OWNER*>(buffer.get())->Owner
                                              : reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid;
    return EqualSid(sid, tokenSid);
}

// Whether a file with this owner was made by this user: the token's default
// owner (the Administrators group when elevated, else the user) or the user
// itself (a policy that makes the creator the owner; Wine, whose files
// belong to the user while the token's default owner is a group). Another
// user cannot give a file either owner.
bool isOwnOwner(PSID owner)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    const bool own = tokenSidIs(token, TokenOwner, owner) || tokenSidIs(token, TokenUser, owner);
    CloseHandle(token);
    return own;
}

} // namespace

bool replaceFile(const QString& source, const QString& target, QString* error, FlushFirst flush)
{
    if (flush == FlushFirst::Yes && !syncFile(source, error))
        return false;
    const std::wstring from = QDir::toNativeSeparators(source).toStdWString();
    const std::wstring to = QDir::toNativeSeparators(target).toStdWString();
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (MoveFileExW(from.c_str(), to.c_str(), flags))
        return true;
    // A read-only file at target (7-Zip restores that attribute) is replaced
    // all the same; the attribute comes back if the move still fails.
    const DWORD code = GetLastError();
    const DWORD attributes = GetFileAttributesW(to.c_str());
    if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)
        && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        const DWORD writable = attributes & ~DWORD(FILE_ATTRIBUTE_READONLY);
        if (SetFileAttributesW(to.c_str(), writable ? writable : FILE_ATTRIBUTE_NORMAL)) {
            if (MoveFileExW(from.c_str(), to.c_str(), flags))
                return true;
            const DWORD again = GetLastError();
            SetFileAttributesW(to.c_str(), attributes);
            SetLastError(again);
            return failed(error);
        }
    }
    SetLastError(code);
    return failed(error);
}

bool moveFileNoReplace(const QString& source, const QString& target, bool* targetTaken, QString* error)
{
    if (targetTaken)
        *targetTaken = false;
    const std::wstring from = QDir::toNativeSeparators(source).toStdWString();
    const std::wstring to = QDir::toNativeSeparators(target).toStdWString();
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
        return true;
    const DWORD code = GetLastError();
    if (targetTaken)
        *targetTaken = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
    if (error)
        *error = lastErrorText();
    return false;
}

bool syncFile(const QString& path, QString* error)
{
    // FlushFileBuffers needs a handle with write access.
    const HANDLE file
        = CreateFileW(nativePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return failed(error);
    const bool ok = FlushFileBuffers(file);
    if (!ok && error)
        *error = lastErrorText();
    CloseHandle(file);
    return ok;
}

bool syncFolder(const QString&, QString*)
{
    // As git does on Windows: a rename on NTFS is journaled by the file system.
    return true;
}

bool isOwnPlainFile(const QString& path)
{
    const HANDLE file = CreateFileW(nativePath(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info = {};
    bool ok = GetFileInformationByHandle(file, &info) && info.nNumberOfLinks == 1
        && !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ok = ok
        && GetSecurityInfo(
               file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &descriptor)
            == ERROR_SUCCESS
        && owner && isOwnOwner(owner);
    LocalFree(descriptor);
    CloseHandle(file);
    return ok;
}

bool syncFileSystem(const QString& path, QString* error)
{
    Q_UNUSED(error)
    // The volume's GUID name ("\\?\Volume{...}\"): a drive letter, a mount
    // point or a share's local path all lead to it.
    wchar_t mountPoint[MAX_PATH + 1] = {};
    wchar_t volume[MAX_PATH + 1] = {};
    if (!GetVolumePathNameW(nativePath(path).c_str(), mountPoint, MAX_PATH)
        || !GetVolumeNameForVolumeMountPointW(mountPoint, volume, MAX_PATH))
        return true;
    std::wstring device(volume);
    if (!device.empty() && device.back() == L'\\')
        device.pop_back(); // the volume itself, not its root folder
    // Flushing a volume needs write access to it, which only an elevated
    // process has; without it, or on a volume that refuses, nothing fails.
    const HANDLE handle = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return true;
    FlushFileBuffers(handle);
    CloseHandle(handle);
    return true;
}
