#include "filereplace.h"

#include <QDir>

#include <string>

#include <windows.h>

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

} // namespace

bool replaceFile(const QString& source, const QString& target, QString* error)
{
    const std::wstring from = QDir::toNativeSeparators(source).toStdWString();
    const std::wstring to = QDir::toNativeSeparators(target).toStdWString();
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    if (error)
        *error = lastErrorText();
    return false;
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
