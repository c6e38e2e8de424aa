// Stand-in for Windows' "timeout", which Wine lacks: "timeout /t N [/nobreak]"
// waits N seconds, as the self-update's replacement script expects.
#include <windows.h>

#include <cwchar>
#include <cwctype>

int wmain(int argc, wchar_t* argv[])
{
    long seconds = -1;
    for (int i = 1; i + 1 < argc; ++i) {
        if ((argv[i][0] == L'/' || argv[i][0] == L'-') && std::towlower(argv[i][1]) == L't' && argv[i][2] == 0)
            seconds = std::wcstol(argv[i + 1], nullptr, 10);
    }
    if (seconds < 0 || seconds > 99999)
        return 1;
    Sleep(DWORD(seconds) * 1000);
    return 0;
}
