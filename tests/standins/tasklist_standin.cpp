// Stand-in for Windows' "tasklist": the process snapshot in Windows' table
// form. Understands the one filter the launcher uses: /FI "IMAGENAME eq NAME".
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t* argv[])
{
    std::wstring image;
    for (int i = 1; i + 1 < argc; ++i) {
        // "IMAGENAME eq " is 13 characters long, so argv[i + 1] + 13 is the bare name. The loop
        // stops one short of argc to keep that index valid. Without a filter image stays empty and
        // each process is listed.
        if (_wcsicmp(argv[i], L"/FI") == 0 && _wcsnicmp(argv[i + 1], L"IMAGENAME eq ", 13) == 0)
            image = argv[i + 1] + 13;
    }

    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 1;
    PROCESSENTRY32W entry {};
    // Process32FirstW fails unless dwSize holds the size of the structure.
    entry.dwSize = sizeof entry;
    bool header = false;
    // The heading is put off until the first match, so header also records whether a row was
    // printed. When none was, the INFO line below is the whole output and the exit code is still
    // 0.
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (!image.empty() && _wcsicmp(entry.szExeFile, image.c_str()) != 0)
            continue;
        if (!header) {
            std::wprintf(L"\nImage Name                     PID Session Name        Session#    Mem Usage\n"
                         L"========================= ======== ================ =========== ============\n");
            header = true;
        }
        // Stays 0 if the session cannot be read, and the row then says "Services".
        DWORD session = 0;
        ProcessIdToSessionId(entry.th32ProcessID, &session);
        std::wprintf(L"%-25.25ls %8lu %-16ls %11lu %10lu K\n", entry.szExeFile,
            static_cast<unsigned long>(entry.th32ProcessID), session == 0 ? L"Services" : L"Console",
            static_cast<unsigned long>(session), 0UL);
    }
    CloseHandle(snapshot);
    if (!header)
        std::wprintf(L"INFO: No tasks are running which match the specified criteria.\n");
    return 0;
}
