#pragma once

#include "platform/handover.h"

#include <QPair>
#include <QString>
#include <QVector>

// The replacement scripts of both systems, here so that each can be checked
// on any system. The handover of the running system picks its own.

// "update_launcher.bat" for cmd.exe, CR LF, plain ASCII, run with its folder
// as the working directory (batchStartArguments) and the values of
// batchEnvironment in its environment. It holds no value of the request:
// neither the folder nor the release notes pass through the code page cmd
// reads a batch file in, nor through its parsing (each is expanded late,
// "!NAME!", once the line has been parsed). It moves
// the new executable over the old one, once a second for at most
// moveAttempts seconds (Windows refuses to replace a running executable, so
// this is the wait for the launcher to end), then starts the new launcher
// with the release notes; when the move never succeeds it starts the old
// launcher without them and removes the new file. Its pause needs no
// console: the launcher starts it without one.
QString batchReplacementScript(int moveAttempts = 30);

// The environment variables the batch script reads, with their values.
inline const QString BatchAppVariable = QStringLiteral("VENDRAMORIA_APP");
inline const QString BatchNewVariable = QStringLiteral("VENDRAMORIA_NEW");
inline const QString BatchChangelogVariable = QStringLiteral("VENDRAMORIA_CHANGELOG");
inline const QString BatchDateVariable = QStringLiteral("VENDRAMORIA_DATE");
QVector<QPair<QString, QString>> batchEnvironment(const HandoverRequest& request);

// cmd.exe's native command line after the program for running the script
// scriptFileName (its file name only) from the script's folder, which must
// be the new process's working directory: the folder never appears on the
// command line, where cmd would expand a "%NAME%" in it. "/S" makes cmd strip
// exactly the outer pair of quotes; "/D" skips the AutoRun commands;
// "/V:ON" expands the script's "!NAME!" late.
QString batchStartArguments(const QString& scriptFileName);

// "update_launcher.sh" for /bin/sh: waits at most 30 s for the old process,
// swaps with one mv and starts the new launcher detached; when the mv fails
// it starts the old launcher without the release notes and removes the new
// file. Deletes itself.
QString shellReplacementScript(const HandoverRequest& request);
