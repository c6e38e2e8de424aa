/*
 * Reads one environment variable to widen Qt's default TLS trust; without the build macro both
 * functions compile to stubs.
 */
#include "platform/devtrust.h"

#ifdef VENDRAMORIA_DEV_TRUST
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QtGlobal>

void applyDevelopmentTrust()
{
    const QString path = qEnvironmentVariable("VENDRAMORIA_DEV_CA");
    if (path.isEmpty())
        return;
    const auto certificates = QSslCertificate::fromPath(path, QSsl::Pem);
    if (certificates.isEmpty())
        return;
    // This is a copy: only connections made after setDefaultConfiguration() get the certificates,
    // so call this before the first one.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(config);
}

QString developmentCaFile()
{
    return qEnvironmentVariable("VENDRAMORIA_DEV_CA");
}
#else
void applyDevelopmentTrust() { }

QString developmentCaFile()
{
    return QString();
}
#endif
