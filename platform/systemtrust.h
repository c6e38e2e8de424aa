#pragma once

typedef struct x509_store_st X509_STORE;

// Adds the operating system's trusted root certificates to an OpenSSL
// certificate store, the same roots Qt's TLS trusts by default. POSIX:
// OpenSSL's own certificate folders, looked up as needed. Windows: the
// user's ROOT store.
void addSystemTrust(X509_STORE* store);
