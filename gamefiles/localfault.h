#pragma once

#include <QString>

// Why a run failed on this computer's side rather than the server's, so the
// player is told to free space or close a program, never to check the
// connection.
enum class LocalFault {
    None,
    NoRoom, // the game folder's disk has too little free space
    WriteFailed, // the disk refused a write or a file could not take its name (locked, read-only)
};

// The player's text for a fault other than None.
QString localFaultText(LocalFault fault);
