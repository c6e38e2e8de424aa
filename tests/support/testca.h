#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

// A certificate authority and a server certificate for "localhost" and
// 127.0.0.1 (EC P-256), made once per test process with libcrypto and kept as
// PEM files in a temporary folder that lives until the process ends. Thread-safe.
class TestCa final {
public:
    // Creates the files on first use; false (and errorText()) when that failed.
    static bool ensure();
    static QString errorText();

    // Adds the CA to QSslConfiguration::defaultConfiguration() so that every
    // later TLS connection of this process trusts it, with full peer checks,
    // and names it in VENDRAMORIA_DEV_CA for the transfer engines made after.
    static bool trustInProcess();

    static QString caPemPath(); // CA certificate (PEM); for VENDRAMORIA_DEV_CA of child processes
    static QString serverCertPath(); // server certificate (PEM), signed by the CA
    static QString serverKeyPath(); // server private key (PEM, unencrypted)
    static QSslCertificate caCertificate();
    // The server certificate and its key, loaded, for TLS servers inside tests.
    static QSslCertificate serverCertificate();
    static QSslKey serverKey();

private:
    TestCa() = delete;
};
