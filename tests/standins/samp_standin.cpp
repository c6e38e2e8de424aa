// Stand-in for the SA-MP client: notes its arguments in "samp-arguments.txt"
// beside itself (the count, then one argument a line, UTF-8), then starts
// "gta_sa.exe" from its folder, as the client does, and leaves.
// Built as "launcher-update.exe" (VENDRAMORIA_NOTES_ONLY) it stands in for a
// newer launcher: it notes its arguments in "launcher-arguments.txt" only.
#include <windows.h>

#include <cstdio>
#include <string>

static std::string utf8(const wchar_t* text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(size > 0 ? size_t(size) : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &bytes[0], size, nullptr, nullptr);
    bytes.resize(bytes.size() - 1);
    return bytes;
}

int wmain(int argc, wchar_t* argv[])
{
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self, length);
    folder.erase(folder.find_last_of(L"\\/") + 1);

#ifdef VENDRAMORIA_NOTES_ONLY
    const wchar_t* const notesName = L"launcher-arguments.txt";
#else
    const wchar_t* const notesName = L"samp-arguments.txt";
#endif
    FILE* notes = _wfopen((folder + notesName).c_str(), L"wb");
    if (!notes)
        return 1;
    std::fprintf(notes, "%d\n", argc - 1);
    for (int i = 1; i < argc; ++i)
        std::fprintf(notes, "%s\n", utf8(argv[i]).c_str());
    std::fclose(notes);
#ifdef VENDRAMORIA_NOTES_ONLY
    return 0;
#endif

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
