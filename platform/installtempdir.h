#pragma once

#include <QString>

// Where the base-package installer keeps the extractor and the archive while
// it works. Windows: the user's temporary folder. POSIX: a folder in the
// user's cache, not the shared /tmp, so nobody else can swap the extractor.
QString defaultInstallTempDir();

// Creates dir when missing and makes sure it is a real folder only the
// current user can use (POSIX: not a symbolic link, owned by the user,
// mode 0700). False when that cannot be achieved.
bool prepareInstallTempDir(const QString& dir);
