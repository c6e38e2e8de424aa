#pragma once

#include "platform/handover.h"

// The replacement scripts of both systems, here so that each can be checked
// on any system. The handover of the running system picks its own.

// "update_launcher.bat" for cmd.exe, CR LF, UTF-8, run with its folder as the
// working directory (batchStartArguments). It never names its folder, so the
// folder's characters never pass through the console's code page nor cmd's
// "%" expansion. It moves the new executable over the
// old one, once a second for at most moveAttempts seconds (Windows refuses to
// replace a running executable, so this is the wait for the launcher to end),
// then starts the new launcher with the release notes; when the move never
// succeeds it starts the old launcher without them and removes the new file.
// Its pause needs no console: the launcher starts it without one.
QString batchReplacementScript(const HandoverRequest& request, int moveAttempts = 30);

// cmd.exe's native command line after the program for running the script
// scriptFileName (its file name only) from the script's folder, which must
// be the new process's working directory: the folder never appears on the
// command line, where cmd would expand a "%NAME%" in it. "/S" makes cmd strip
// exactly the outer pair of quotes; "/D" skips the AutoRun commands;
// "/V:OFF" keeps "!" literal.
QString batchStartArguments(const QString& scriptFileName);

// "update_launcher.sh" for /bin/sh: waits at most 30 s for the old process,
// swaps with one mv and starts the new launcher detached; when the mv fails
// it starts the old launcher without the release notes and removes the new
// file. Deletes itself.
QString shellReplacementScript(const HandoverRequest& request);
