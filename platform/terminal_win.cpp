#include "platform/terminal.h"

#include <io.h>

bool isTerminal(std::FILE* stream)
{
    // _isatty() reports success as any nonzero value, not necessarily 1.
    return stream && ::_isatty(::_fileno(stream)) != 0;
}
