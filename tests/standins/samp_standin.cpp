// Stand-in for the SA-MP client: notes its arguments in "samp-arguments.txt"
// beside itself (the count, then one argument a line), then starts
// "gta_sa.exe" from its folder, as the client does, and leaves.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t* argv[])
{
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self, length);
    folder.erase(folder.find_last_of(L"\\/") + 1);

    FILE* notes = _wfopen((folder + L"samp-arguments.txt").c_str(), L"w, ccs=UTF-8");
    if (!notes)
        return 1;
    std::fwprintf(notes, L"%d\n", argc - 1);
    for (int i = 1; i < argc; ++i)
        std::fwprintf(notes, L"%ls\n", argv[i]);
    std::fclose(notes);

    std::wstring commandLine = L"\"" + folder + L"gta_sa.exe\" 3600";
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process {};
    if (!CreateProcessW(
            nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup, &process))
        return 2;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 0;
}
