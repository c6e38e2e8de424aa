#pragma once

#include "handover.h"

// The replacement scripts of both systems, here so that each can be checked
// on any system. The handover of the running system picks its own.

// "update_launcher.bat" for cmd.exe: ten lines, CR LF.
QString batchReplacementScript(const HandoverRequest& request);

// "update_launcher.sh" for /bin/sh: waits at most 30 s for the old process,
// swaps with one mv, starts the launcher detached and deletes itself.
QString shellReplacementScript(const HandoverRequest& request);
