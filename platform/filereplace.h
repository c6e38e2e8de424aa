#pragma once

#include <QString>

// Renames source over target in one step, replacing what is at target. A
// symbolic link at target is replaced itself, never followed. Both paths
// must be on the same volume. On failure, *error (when given) says why.
// Windows renames no file that is open without FILE_SHARE_DELETE (which Qt and
// the C library never ask for): every handle on source and target must be
// closed first. QTemporaryFile::close() keeps its handle; destroy the object.
bool replaceFile(const QString& source, const QString& target, QString* error = nullptr);

// Moves source to target only when nothing is there yet (not even a dangling
// link): an existing file is never replaced, and no other program can slip
// one in between a check and the move. When target is taken, returns false
// with *targetTaken set. Both paths must be on the same volume.
bool moveFileNoReplace(
    const QString& source, const QString& target, bool* targetTaken = nullptr, QString* error = nullptr);
