#pragma once

#include <QString>

// Renames source over target in one step, replacing what is at target. A
// symbolic link at target is replaced itself, never followed. Both paths
// must be on the same volume. On failure, *error (when given) says why.
bool replaceFile(const QString& source, const QString& target, QString* error = nullptr);
