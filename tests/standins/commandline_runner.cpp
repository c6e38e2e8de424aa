// Starts one exact Windows command line the way the launcher's
// QProcess::startDetached does from its GUI process, without the
// Unix-argument quoting Wine applies to its own command line.
//
//   commandline-runner.exe COMMANDFILE
//
// COMMANDFILE holds, in UTF-8, one value a line: the command line; a file to
// keep open without delete sharing for the whole run (Windows' lock on a
// running executable), or an empty line; the working directory, or nothing.
// Built as a GUI program: like the launcher it has no console, so the
// command gets none either (CREATE_NO_WINDOW, no standard handles). Waits at
// most 120 s for it and writes how long it ran, in milliseconds, to
// COMMANDFILE.elapsed. The exit code is the command's, or 90 when the command
// file cannot be read, 91 when the held file cannot be opened, 92 when the
// command cannot start, 93 when it did not end in time.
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

    std::wstring lines[3];
    size_t start = 0;
    for (std::wstring& line : lines) {
        if (start > bytes.size())
            break;
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos)
            end = bytes.size();
        line = wide(bytes.substr(start, end - start));
        while (!line.empty() && line.back() == L'\r')
            line.pop_back();
        start = end + 1;
    }
    std::wstring& commandLine = lines[0];
    const std::wstring& held = lines[1];
    const std::wstring& workingDirectory = lines[2];

    HANDLE hold = INVALID_HANDLE_VALUE;
    if (!held.empty()) {
        hold = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (hold == INVALID_HANDLE_VALUE)
            return 91;
    }

    // Qt's detached start: no inherited handles, no console of its own when
    // the caller has none, the rest of STARTUPINFO left at its defaults.
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    startup.dwX = startup.dwY = startup.dwXSize = startup.dwYSize = DWORD(CW_USEDEFAULT);
    const DWORD flags = (GetConsoleWindow() ? 0 : CREATE_NO_WINDOW) | CREATE_UNICODE_ENVIRONMENT;
    PROCESS_INFORMATION process {};
    const ULONGLONG started = GetTickCount64();
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, flags, nullptr,
            workingDirectory.empty() ? nullptr : workingDirectory.c_str(), &startup, &process))
        return 92;
    CloseHandle(process.hThread);
    DWORD code = 93;
    if (WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0)
        GetExitCodeProcess(process.hProcess, &code);
    const ULONGLONG elapsed = GetTickCount64() - started;
    CloseHandle(process.hProcess);
    if (hold != INVALID_HANDLE_VALUE)
        CloseHandle(hold);

    FILE* report = _wfopen((std::wstring(argv[1]) + L".elapsed").c_str(), L"wb");
    if (report) {
        std::fprintf(report, "%llu", elapsed);
        std::fclose(report);
    }
    return int(code);
}
