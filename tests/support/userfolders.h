#pragma once

#include <QString>

// Points HOME and the XDG folders at home (config, data and cache below it),
// so nothing of the user's is read or written. Call it before the
// application object is made.
void isolateUserFolders(const QString& home);
