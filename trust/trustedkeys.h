#pragma once

#include <QStringList>

// Minisign public keys (base64 key lines) that downloaded executables, archives
// and the file manifest must be signed with. Fixed at build time; nothing at
// run time adds one.
QStringList TrustedSigningKeys();
