/*
 * Plays a whole self-update against a local nginx server and judges it from outside: by exit
 * codes, /proc, the log file, the folder's contents and the server's access log. The test
 * publishes a signed copy of the launcher, starts a second copy, follows the process that takes
 * over, kills it and starts the copy once more. Each stage builds on what the one before left in
 * the same sandbox, so their order matters. Finding processes relies on Linux's /proc.
 */
#include "platform/builtinvalues.h"
#include "tests/app/launchersandbox.h"
#include "tests/support/devkey.h"
#include "tests/support/nginxserver.h"
#include "tests/support/testca.h"
#include "tests/support/testfiles.h"
#include "trust/trustedkeys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

namespace {

// Ids of the running processes whose executable is path.
QList<qint64> processesOf(const QString& path)
{
    QList<qint64> ids;
    // /proc shows the resolved path of an executable, so a symbolic link in the temporary path
    // would keep the plain one from matching.
    const QString wanted = QFileInfo(path).canonicalFilePath();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 id = entry.toLongLong(&number);
        // Entries such as "self" are no process ids and drop out. Linux adds " (deleted)" to the
        // target once the file has been removed, so a process still running a replaced executable
        // does not match either.
        if (number && QFileInfo(QStringLiteral("/proc/%1/exe").arg(id)).symLinkTarget() == wanted)
            ids << id;
    }
    return ids;
}

QByteArray commandLine(qint64 id)
{
    // Linux ends each argument here with a zero byte. The result is empty when the process has
    // already gone.
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(id));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray logOf(const LauncherSandbox& sandbox)
{
    // Opened anew at each call, because the test polls it while the launcher is still writing.
    QFile log(sandbox.logFile());
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

void stop(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    // kill() only asks for the end; waiting keeps the process from outliving the folders it works
    // in.
    process.waitForFinished(10000);
}

} // namespace

// The built launcher, copied into a folder of its own, finds itself published
// as a newer version: the forgotten version bump. It replaces itself once,
// the replacement starts with the release notes and looks for no update, and
// no later start downloads it again.
class TestLauncherUpdate : public QObject {
    Q_OBJECT

private slots:
    void replacesItselfOnce();
};

void TestLauncherUpdate::replacesItselfOnce()
{
    // The release below is signed with the development key, so a build that does not trust this
    // key cannot play the case.
    if (!TrustedSigningKeys().contains(devPublicKey()))
        QSKIP("built without the development key (scripts/build adds it)");
    QVERIFY2(TestCa::ensure(), qPrintable(TestCa::errorText()));
    QTemporaryDir www;
    QVERIFY(www.isValid());
    NginxServer nginx(www.path());
    QVERIFY2(nginx.start(), qPrintable(nginx.errorText()));
    const QString published = www.filePath(QStringLiteral("updates/Vendramoria-10.25.7"));
    QVERIFY(QDir().mkpath(www.filePath(QStringLiteral("updates"))));
    // The same bytes that are started below, published under another version: installing them does
    // not change the version built in, so the next start sees a newer release again.
    QVERIFY(QFile::copy(LauncherSandbox::launcherPath(), published));
    QVERIFY(signWithDevKey(published, QStringLiteral("Vendramoria 10.25.7")));
    const QByteArray base = nginx.baseUrl().toUtf8();
    // The changelog address and the date return further down as arguments of the replacement, so
    // both places have to agree.
    QVERIFY(writeFile(www.filePath(QStringLiteral("updates/manifest.json")),
        "{\"version\": \"10.25.7\", \"url\": \"" + base + "/updates/Vendramoria-10.25.7\", \"changelog\": \"" + base
            + "/updates/changelog.txt\", \"date\": \"16/12/2026\"}"));
    QVERIFY(writeFile(www.filePath(QStringLiteral("updates/changelog.txt")), "Vendramoria 10.25.7\n"));

    LauncherSandbox sandbox(true);
    QVERIFY(sandbox.isValid());
    // These two replace the sandbox's closed port and the CA variable it removed; both must be set
    // before the environment is copied into a process.
    sandbox.setEnvironment(QStringLiteral("VENDRAMORIA_UPDATE_URL"), nginx.baseUrl());
    sandbox.setEnvironment(QStringLiteral("VENDRAMORIA_DEV_CA"), TestCa::caPemPath());
    // A folder with nothing else in it: leftovers of the update show up in its listing,
    // processesOf() finds only this copy, and the built launcher itself is not overwritten.
    const QString appDir = sandbox.path(QStringLiteral("app"));
    const QString launcher = appDir + QStringLiteral("/vendramoria");
    QVERIFY(QDir().mkpath(appDir));
    QVERIFY(QFile::copy(LauncherSandbox::launcherPath(), launcher));

    // Started by hand, because the sandbox's start() would run the built launcher instead of the
    // copy.
    QProcess first;
    first.setProcessEnvironment(sandbox.environment());
    first.setWorkingDirectory(sandbox.path(QStringLiteral("home")));
    first.start(launcher, QStringList());
    QVERIFY2(first.waitForFinished(60000), "the launcher did not end after handing over");
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);

    // The replacement runs from the same path with the release notes' arguments
    // and shows them (the dialog waits for the player), holding the instance.
    QList<qint64> running;
    // The assignment inside the condition keeps the last list polled, which the checks and the
    // kill below use.
    QTRY_VERIFY_WITH_TIMEOUT(!(running = processesOf(launcher)).isEmpty(), 30000);
    // The explicit lengths carry the zero bytes along: 1 + 15 + 1 = 17 for the option, 22 + 1 = 23
    // for the path and 10 + 1 = 11 for the date. A plain C string would stop at the first zero.
    QCOMPARE(commandLine(running.first()),
        launcher.toUtf8() + QByteArray("\0--showChangelog\0", 17) + base + QByteArray("/updates/changelog.txt\0", 23)
            + QByteArray("16/12/2026\0", 11));
    QTRY_VERIFY_WITH_TIMEOUT(sandbox.instanceAnswers(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(logOf(sandbox).contains("[UPDATER] no update check: started after an update"), 30000);
    // Retried, as leftovers may take a moment to go; hidden files count too.
    QTRY_COMPARE(QDir(appDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList { QStringLiteral("vendramoria") });
    QCOMPARE(nginx.accessLog(QByteArrayLiteral("/updates/Vendramoria-10.25.7")).size(), 1);
    // The replacement was started by the launcher, not by this test, so no QProcess stands for it
    // and it has to be ended by its id.
    for (const qint64 id : running)
        QProcess::execute(QStringLiteral("kill"), { QStringLiteral("-9"), QString::number(id) });
    // A replacement still holding the instance name would make the next launcher end at once.
    QTRY_VERIFY_WITH_TIMEOUT(processesOf(launcher).isEmpty(), 10000);

    // The next start finds the same release "newer" again and leaves it.
    QProcess second;
    // The same sandbox again, so this start finds the data the first run left behind.
    second.setProcessEnvironment(sandbox.environment());
    second.setWorkingDirectory(sandbox.path(QStringLiteral("home")));
    second.start(launcher, QStringList());
    QVERIFY2(second.waitForStarted(), qPrintable(second.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(logOf(sandbox).contains("[WARN] update 10.25.7 was installed already"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(sandbox.instanceAnswers(), 30000);
    QCOMPARE(second.state(), QProcess::Running);
    // Still the one download of the first run: the second start has fetched nothing.
    QCOMPARE(nginx.accessLog(QByteArrayLiteral("/updates/Vendramoria-10.25.7")).size(), 1);
    QCOMPARE(QDir(appDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList { QStringLiteral("vendramoria") });
    // Ended before the sandbox and the web folder are removed at the end of the scope.
    stop(second);
}

// No window is opened in the test process itself, so an application object without a GUI is
// enough.
QTEST_GUILESS_MAIN(TestLauncherUpdate)
#include "tst_launcherupdate.moc"
