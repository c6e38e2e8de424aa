// Starts one exact Windows command line, as the launcher's CreateProcessW does,
// without the Unix-argument quoting Wine applies to its own command line.
//
//   commandline-runner.exe COMMANDFILE
//
// COMMANDFILE holds, in UTF-8, the command line on its first line and, when
// present, on its second line a file to keep open without delete sharing
// for the whole run (Windows' lock on a running executable). The command
// starts in a console of its own, as a detached start from a GUI program
// does. Waits at most 120 s for it; the exit code is the command's, or 90
// when the command file cannot be read, 91 when the held file cannot be
// opened, 92 when the command cannot start, 93 when it did not end in time.
#include <windows.h>

#include <cstdio>
#include <string>

static std::wstring wide(const std::string& bytes)
{
    if (bytes.empty())
        return std::wstring();
    const int size = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), int(bytes.size()), nullptr, 0);
    std::wstring text(size_t(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), int(bytes.size()), &text[0], size);
    return text;
}

int wmain(int argc, wchar_t* argv[])
{
    if (argc != 2)
        return 90;
    FILE* file = _wfopen(argv[1], L"rb");
    if (!file)
        return 90;
    std::string bytes;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        bytes.append(buffer, got);
    std::fclose(file);

    const size_t end = bytes.find('\n');
    std::wstring commandLine = wide(bytes.substr(0, end));
    std::wstring held = end == std::string::npos ? std::wstring() : wide(bytes.substr(end + 1));
    while (!held.empty() && (held.back() == L'\n' || held.back() == L'\r'))
        held.pop_back();

    HANDLE hold = INVALID_HANDLE_VALUE;
    if (!held.empty()) {
        hold = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (hold == INVALID_HANDLE_VALUE)
            return 91;
    }

    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process {};
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE,
            CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &process))
        return 92;
    CloseHandle(process.hThread);
    DWORD code = 93;
    if (WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0)
        GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    if (hold != INVALID_HANDLE_VALUE)
        CloseHandle(hold);
    return int(code);
}
