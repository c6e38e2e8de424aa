#include "devkey.h"

#include <QDebug>
#include <QFile>
#include <QProcess>
#include <QStringList>

namespace {

QString devKeyDir()
{
    return QStringLiteral(VENDRAMORIA_SOURCE_DIR "/tests/fixtures/devkey");
}

bool runMinisign(const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("minisign"), arguments);
    process.closeWriteChannel(); // never wait for a password
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning().noquote() << "minisign" << arguments.join(QLatin1Char(' ')) << "failed:" << process.errorString()
                             << QString::fromLocal8Bit(process.readAll());
        return false;
    }
    return true;
}

QString keyLineOf(const QString& publicKeyPath)
{
    QFile file(publicKeyPath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.isEmpty() && !trimmed.startsWith("untrusted comment:"))
            return QString::fromLatin1(trimmed);
    }
    return {};
}

} // namespace

QString devPublicKey()
{
    return keyLineOf(devKeyDir() + QStringLiteral("/dev.pub"));
}

QString devSecretKeyPath()
{
    return devKeyDir() + QStringLiteral("/dev.key");
}

bool signWithDevKey(const QString& path, const QString& trustedComment)
{
    return signWithKey(devSecretKeyPath(), path, trustedComment);
}

bool signWithKey(const QString& secretKeyPath, const QString& path, const QString& trustedComment, bool legacy,
    const QString& signaturePath)
{
    QStringList arguments { QStringLiteral("-S"), QStringLiteral("-s"), secretKeyPath, QStringLiteral("-m"), path,
        QStringLiteral("-x"), signaturePath.isEmpty() ? path + QStringLiteral(".minisig") : signaturePath };
    if (!trustedComment.isEmpty())
        arguments << QStringLiteral("-t") << trustedComment;
    if (legacy)
        arguments << QStringLiteral("-l");
    return runMinisign(arguments);
}

bool makeKeyPair(const QString& dir, TestKeyPair* keyPair)
{
    TestKeyPair pair;
    pair.publicKeyPath = dir + QStringLiteral("/test.pub");
    pair.secretKeyPath = dir + QStringLiteral("/test.key");
    if (!runMinisign({ QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-f"), QStringLiteral("-p"),
            pair.publicKeyPath, QStringLiteral("-s"), pair.secretKeyPath }))
        return false;
    pair.publicKey = keyLineOf(pair.publicKeyPath);
    if (pair.publicKey.isEmpty())
        return false;
    *keyPair = pair;
    return true;
}
