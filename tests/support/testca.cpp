#include "testca.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <memory>

namespace {

struct CaState {
    QMutex mutex;
    std::unique_ptr<QTemporaryDir> dir; // removed when the process ends
    bool attempted = false;
    bool ok = false;
    QString error;
    QSslCertificate ca;
};

CaState& state()
{
    static CaState s;
    return s;
}

bool runOpenssl(const QStringList& arguments, const QString& workDir, QString* error)
{
    QProcess process;
    process.setWorkingDirectory(workDir);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("openssl %1 failed: %2 %3")
                     .arg(arguments.join(QLatin1Char(' ')), process.errorString(),
                         QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

bool create(CaState& s)
{
    s.dir = std::make_unique<QTemporaryDir>();
    if (!s.dir->isValid()) {
        s.error = QStringLiteral("cannot create a temporary folder");
        return false;
    }
    const QString d = s.dir->path();
    const QStringList ecKey { QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
        QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes") };

    if (!runOpenssl(QStringList { QStringLiteral("req"), QStringLiteral("-x509") } + ecKey
                + QStringList { QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                    QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("30"), QStringLiteral("-subj"),
                    QStringLiteral("/CN=Vendramoria Test CA"), QStringLiteral("-addext"),
                    QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                    QStringLiteral("keyUsage=critical,keyCertSign,cRLSign") },
            d, &s.error))
        return false;

    if (!runOpenssl(QStringList { QStringLiteral("req") } + ecKey
                + QStringList { QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                    QStringLiteral("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost") },
            d, &s.error))
        return false;

    QFile ext(d + QStringLiteral("/server.ext"));
    if (!ext.open(QIODevice::WriteOnly)
        || ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                     "basicConstraints=critical,CA:FALSE\n"
                     "keyUsage=critical,digitalSignature,keyEncipherment\n"
                     "extendedKeyUsage=serverAuth\n")
            < 0) {
        s.error = QStringLiteral("cannot write server.ext");
        return false;
    }
    ext.close();

    if (!runOpenssl({ QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                        QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                        QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                        QStringLiteral("-out"), QStringLiteral("server.pem"), QStringLiteral("-days"),
                        QStringLiteral("30"), QStringLiteral("-extfile"), QStringLiteral("server.ext") },
            d, &s.error))
        return false;

    const QList<QSslCertificate> certs = QSslCertificate::fromPath(d + QStringLiteral("/ca.pem"));
    if (certs.size() != 1) {
        s.error = QStringLiteral("cannot load the CA certificate");
        return false;
    }
    s.ca = certs.first();
    return true;
}

} // namespace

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
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    const QSslCertificate ca = caCertificate();
    if (!config.caCertificates().contains(ca)) {
        config.addCaCertificate(ca);
        QSslConfiguration::setDefaultConfiguration(config);
    }
    return true;
}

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

QSslCertificate TestCa::serverCertificate()
{
    return QSslCertificate::fromPath(serverCertPath()).value(0);
}

QSslKey TestCa::serverKey()
{
    QFile file(serverKeyPath());
    if (!file.open(QIODevice::ReadOnly))
        return QSslKey();
    return QSslKey(file.readAll(), QSsl::Ec);
}
