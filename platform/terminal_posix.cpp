/*
 * Asks isatty() about the stream's descriptor; a null stream gives false.
 */
#include "platform/terminal.h"

#include <unistd.h>

bool isTerminal(std::FILE* stream)
{
    return stream && ::isatty(::fileno(stream)) == 1;
}
