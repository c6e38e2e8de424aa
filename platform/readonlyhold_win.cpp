#include "platform/readonlyhold.h"

#include <QDir>

#include <windows.h>

#include <vector>

struct ReadOnlyHold::Handles {
    std::vector<HANDLE> open;
    bool all = true;
};

ReadOnlyHold::ReadOnlyHold(const QStringList& paths)
    : m_handles(std::make_unique<Handles>())
{
    for (const QString& path : paths) {
        const QString native = QDir::toNativeSeparators(path);
        // Others may still read (and start) the file; writing, renaming and
        // deleting are refused until the handle is closed. Fails while
        // someone else has it open for writing.
        const HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t*>(native.utf16()), GENERIC_READ,
            FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            m_handles->all = false;
            continue;
        }
        m_handles->open.push_back(handle);
    }
}

ReadOnlyHold::~ReadOnlyHold()
{
    for (const HANDLE handle : m_handles->open)
        CloseHandle(handle);
}

bool ReadOnlyHold::isHeld() const
{
    return m_handles->all;
}
