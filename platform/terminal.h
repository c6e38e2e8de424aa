#pragma once

#include <cstdio>

// True when the stream writes to an interactive terminal (not a file or a pipe).
bool isTerminal(std::FILE* stream);
