/*
 * Builds a small certificate chain with libcrypto, writes it as PEM files and hands out their
 * paths or the loaded Qt objects. The paths and certificates all go through ensure(), whose first
 * call runs create() and whose later calls return the stored result. The outcome sits in one
 * process-wide CaState, filled under its mutex and not changed after that first attempt.
 * trustInProcess() then publishes the CA through an environment variable and Qt's default TLS
 * configuration.
 */
#include "tests/support/testca.h"

#include <QFile>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QPair>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

struct CaState {
    QMutex mutex;
    std::unique_ptr<QTemporaryDir> dir; // removed when the process ends
    // Set before create() runs, so a failure is kept as well and not tried again.
    bool attempted = false;
    bool ok = false;
    QString error;
    // Null until create() has passed every other step.
    QSslCertificate ca;
};

CaState& state()
{
    static CaState s;
    return s;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// Holds null when key generation fails; create() checks for that.
Key newEcKey()
{
    return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    // The context gives the extension code both certificates: "hash" is computed from the
    // subject's key, "keyid" is taken from the issuer.
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        return false;
    const bool added = X509_add_ext(cert, extension, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed whether or not the add worked.
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate for subject's key, valid for 30 days, signed by issuerKey
// (self-signed when issuer is null).
Certificate makeCertificate(EVP_PKEY* key, const char* commonName, long serial, X509* issuer, EVP_PKEY* issuerKey,
    const QList<QPair<int, const char*>>& extensions)
{
    Certificate cert(X509_new(), &X509_free);
    // Version 2 is the encoded value for X.509 v3, which extensions need. Validity starts an hour
    // (3600 s) back, so a slightly slow clock still accepts the certificate. The public key goes
    // in here because the "hash" identifier is computed from it later.
    if (!cert || X509_set_version(cert.get(), 2) != 1
        || ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) != 1
        || !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600)
        || !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) || X509_set_pubkey(cert.get(), key) != 1)
        return Certificate(nullptr, &X509_free);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // When self-signed, the issuer name is copied from the certificate's own subject, so the
    // subject has to be filled in first.
    X509* signer = issuer ? issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1)
        return Certificate(nullptr, &X509_free);
    for (const auto& extension : extensions) {
        if (!addExtension(cert.get(), signer, extension.first, extension.second))
            return Certificate(nullptr, &X509_free);
    }
    // Signing comes last because the signature covers the names and extensions set above.
    // X509_sign returns the signature length, hence the test for <= 0.
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0)
        return Certificate(nullptr, &X509_free);
    return cert;
}

bool writePem(const QString& path, const std::function<int(BIO*)>& write)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || write(bio.get()) != 1)
        return false;
    // The memory belongs to the BIO and must not be used after it is freed.
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data, size) == size;
}

// Runs with the mutex of s held, so it must not call TestCa methods: they lock the same
// non-recursive mutex and would deadlock.
bool create(CaState& s)
{
    s.dir = std::make_unique<QTemporaryDir>();
    if (!s.dir->isValid()) {
        s.error = QStringLiteral("cannot create a temporary folder");
        return false;
    }
    const QString d = s.dir->path();

    const Key caKey = newEcKey();
    const Key serverKey = newEcKey();
    if (!caKey || !serverKey) {
        s.error = QStringLiteral("cannot make EC keys");
        return false;
    }
    // The subject key identifier is needed here because the server certificate's "keyid" refers to
    // it.
    const Certificate ca = makeCertificate(caKey.get(), "Vendramoria Test CA", 1, nullptr, caKey.get(),
        { { NID_basic_constraints, "critical,CA:TRUE" }, { NID_key_usage, "critical,keyCertSign,cRLSign" },
            { NID_subject_key_identifier, "hash" } });
    if (!ca) {
        s.error = QStringLiteral("cannot make the CA certificate");
        return false;
    }
    const Certificate server = makeCertificate(serverKey.get(), "localhost", 2, ca.get(), caKey.get(),
        { { NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1" }, { NID_basic_constraints, "critical,CA:FALSE" },
            { NID_key_usage, "critical,digitalSignature,keyEncipherment" }, { NID_ext_key_usage, "serverAuth" },
            { NID_authority_key_identifier, "keyid" } });
    if (!server) {
        s.error = QStringLiteral("cannot make the server certificate");
        return false;
    }
    const auto writeKey = [](EVP_PKEY* key) {
        return [key](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); };
    };
    const auto writeCert = [](X509* cert) { return [cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); }; };
    if (!writePem(d + QStringLiteral("/ca.key"), writeKey(caKey.get()))
        || !writePem(d + QStringLiteral("/ca.pem"), writeCert(ca.get()))
        || !writePem(d + QStringLiteral("/server.key"), writeKey(serverKey.get()))
        || !writePem(d + QStringLiteral("/server.pem"), writeCert(server.get()))) {
        s.error = QStringLiteral("cannot write the PEM files");
        return false;
    }

    // Reading the file back turns the libcrypto certificate into a Qt one and shows that the PEM
    // parses.
    const QList<QSslCertificate> certs = QSslCertificate::fromPath(d + QStringLiteral("/ca.pem"));
    if (certs.size() != 1) {
        s.error = QStringLiteral("cannot load the CA certificate");
        return false;
    }
    s.ca = certs.first();
    return true;
}

} // namespace

// Concurrent first callers wait on the mutex until the one that got in has finished create(), then
// get its result.
bool TestCa::ensure()
{
    CaState& s = state();
    QMutexLocker lock(&s.mutex);
    if (!s.attempted) {
        s.attempted = true;
        s.ok = create(s);
    }
    return s.ok;
}

// Doesn't start creation itself, so the text is empty before the first ensure() and after a
// success.
QString TestCa::errorText()
{
    CaState& s = state();
    QMutexLocker lock(&s.mutex);
    return s.error;
}

bool TestCa::trustInProcess()
{
    if (!ensure())
        return false;
    // The transfer engine takes its development CA from here.
    qputenv("VENDRAMORIA_DEV_CA", QFile::encodeName(caPemPath()));
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    const QSslCertificate ca = caCertificate();
    // Keeps repeated calls from adding the CA again.
    if (!config.caCertificates().contains(ca)) {
        config.addCaCertificate(ca);
        QSslConfiguration::setDefaultConfiguration(config);
    }
    return true;
}

// Reads dir without the lock, which works because ensure() has returned and dir is not reassigned
// afterwards. Gives an empty string when creation failed.
static QString pathOf(const QString& name)
{
    if (!TestCa::ensure())
        return {};
    return state().dir->filePath(name);
}

QString TestCa::caPemPath()
{
    return pathOf(QStringLiteral("ca.pem"));
}

QString TestCa::serverCertPath()
{
    return pathOf(QStringLiteral("server.pem"));
}

QString TestCa::serverKeyPath()
{
    return pathOf(QStringLiteral("server.key"));
}

QSslCertificate TestCa::caCertificate()
{
    if (!ensure())
        return QSslCertificate();
    return state().ca;
}

// Loaded from disk on each call; value(0) yields a null certificate if nothing was read.
QSslCertificate TestCa::serverCertificate()
{
    return QSslCertificate::fromPath(serverCertPath()).value(0);
}

QSslKey TestCa::serverKey()
{
    QFile file(serverKeyPath());
    if (!file.open(QIODevice::ReadOnly))
        return QSslKey();
    // The algorithm has to be named for QSslKey and must match the key type made by newEcKey().
    return QSslKey(file.readAll(), QSsl::Ec);
}
