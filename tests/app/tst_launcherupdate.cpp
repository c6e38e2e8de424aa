#include "builtinvalues.h"
#include "devkey.h"
#include "launchersandbox.h"
#include "nginxserver.h"
#include "testca.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QtTest>

namespace {

// The new launcher: records its arguments, each ended by a zero byte.
const QByteArray StandIn
    = "#!/bin/sh\n"
      "out=\"$(dirname \"$0\")/arguments.bin\"\n"
      "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$out.tmp\" && mv -f \"$out.tmp\" \"$out\"\n";

} // namespace

// The built launcher, copied into a folder of its own, finds a newer version
// at start, hands over and ends; the script puts the new one in its place.
class TestLauncherUpdate : public QObject {
    Q_OBJECT

private slots:
    void replacesItselfAtStart();
};

void TestLauncherUpdate::replacesItselfAtStart()
{
    if (!TrustedSigningKeys().contains(devPublicKey()))
        QSKIP("built without the development key (scripts/build adds it)");
    QVERIFY2(TestCa::ensure(), qPrintable(TestCa::errorText()));
    QTemporaryDir www;
    QVERIFY(www.isValid());
    NginxServer nginx(www.path());
    QVERIFY2(nginx.start(), qPrintable(nginx.errorText()));
    QVERIFY(writeFile(www.filePath(QStringLiteral("updates/Vendramoria-10.25.7")), StandIn));
    QVERIFY(signWithDevKey(
        www.filePath(QStringLiteral("updates/Vendramoria-10.25.7")), QStringLiteral("Vendramoria 10.25.7")));
    const QByteArray manifest = "{\"version\": \"10.25.7\", \"url\": \"" + nginx.baseUrl().toUtf8()
        + "/updates/Vendramoria-10.25.7\", \"changelog\": \"" + nginx.baseUrl().toUtf8()
        + "/updates/changelog.txt\", \"date\": \"16/12/2026\"}";
    QVERIFY(writeFile(www.filePath(QStringLiteral("updates/manifest.json")), manifest));

    LauncherSandbox sandbox(true);
    QVERIFY(sandbox.isValid());
    sandbox.setEnvironment(QStringLiteral("VENDRAMORIA_UPDATE_URL"), nginx.baseUrl());
    sandbox.setEnvironment(QStringLiteral("VENDRAMORIA_DEV_CA"), TestCa::caPemPath());
    const QString appDir = sandbox.path(QStringLiteral("app"));
    const QString launcher = appDir + QStringLiteral("/vendramoria");
    QVERIFY(QDir().mkpath(appDir));
    QVERIFY(QFile::copy(LauncherSandbox::launcherPath(), launcher));

    QProcess process;
    process.setProcessEnvironment(sandbox.environment());
    process.setWorkingDirectory(sandbox.path(QStringLiteral("home")));
    process.start(launcher, QStringList());
    QVERIFY2(process.waitForFinished(60000), "the launcher did not end after handing over");
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);

    const QString recorded = appDir + QStringLiteral("/arguments.bin");
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(recorded), 30000);
    QCOMPARE(readFile(recorded),
        QByteArray("--showChangelog\0", 16) + nginx.baseUrl().toUtf8() + QByteArray("/updates/changelog.txt\0", 23)
            + QByteArray("16/12/2026\0", 11));
    QCOMPARE(readFile(launcher), StandIn);
    QTRY_COMPARE(QDir(appDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList({ QStringLiteral("arguments.bin"), QStringLiteral("vendramoria") }));
}

QTEST_GUILESS_MAIN(TestLauncherUpdate)
#include "tst_launcherupdate.moc"
