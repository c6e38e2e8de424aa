#pragma once

#include <QString>

// Whether a file can be made at path: creates (truncates) it and removes it
// again. Downloads land under a temporary name first, so asking this of the
// real name before any byte is fetched tells a folder this process cannot
// write to apart from a network failure, and costs no download. A file that
// was at path is gone afterwards. On failure, *error (when given) says why.
bool canCreateFile(const QString& path, QString* error = nullptr);
