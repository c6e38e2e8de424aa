#include "systemtrust.h"

#include <openssl/x509_vfy.h>

void addSystemTrust(X509_STORE* store)
{
    // The hashed folders are read one certificate at a time while a chain is
    // checked, so a process that makes one connection does not parse them all.
    X509_STORE_set_default_paths(store);
}
