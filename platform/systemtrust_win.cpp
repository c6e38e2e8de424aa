#include "systemtrust.h"

#include <QSslCertificate>
#include <QSslConfiguration>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

void addSystemTrust(X509_STORE* store)
{
    // OpenSSL has no folders to look in on Windows; Qt reads the ROOT store.
    const auto roots = QSslConfiguration::systemCaCertificates();
    for (const QSslCertificate& root : roots) {
        const QByteArray der = root.toDer();
        const auto* data = reinterpret_cast<const unsigned char*>(der.constData());
        X509* certificate = d2i_X509(nullptr, &data, der.size());
        if (!certificate)
            continue;
        X509_STORE_add_cert(store, certificate);
        X509_free(certificate);
    }
}
