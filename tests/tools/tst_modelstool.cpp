/*
 * Runs the built tool as a separate process and judges it by its exit code, its error output and
 * the files it leaves. Each test fills a temporary web root with an archive, an extractor and its
 * library, signs all three, serves them through nginx and points the tool's models command at that
 * server. The signatures come after the file contents, and the server starts once everything is in
 * place. initTestCase sets an environment variable that each later run inherits, so it has to
 * succeed before the other tests mean anything.
 */
#include "tests/support/devkey.h"
#include "tests/support/nginxserver.h"
#include "tests/support/runningprocess.h"
#include "tests/support/testca.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/types.h>
#endif

namespace {

const QString tool = QStringLiteral(VENDRAMORIA_TOOL_PATH);

// exitCode stays -1 when the tool did not start, ran out of time or crashed, so such a run matches
// neither the 0 nor the 1 the tests expect.
struct ToolRun {
    int exitCode = -1;
    QString err;
};

ToolRun runTool(const QStringList& arguments)
{
    QProcess process;
    // The copy is taken at each call, so it includes the data folder that initTestCase put into
    // this process's environment. Only the child sees the added CA variable.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VENDRAMORIA_DEV_CA"), TestCa::caPemPath());
    process.setProcessEnvironment(environment);
    process.start(tool, arguments);
    ToolRun run;
    // waitForFinished also returns false when the program could not be started. The second wait
    // after kill() lets the child end before QProcess is destroyed.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitCode();
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

} // namespace

// vendramoria-tool models against nginx over TLS, with Debian's 7-Zip as the extractor.
class TestModelsTool final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void fillsCache_data();
    void fillsCache();
    void extractorEndsWithKilledTool();

private:
    // Lives as long as the test object, so the folder is there for the runs of both tests and is
    // removed at the end.
    QTemporaryDir m_appData;
};

void TestModelsTool::initTestCase()
{
#ifdef Q_OS_WIN
    // A skip in initTestCase skips the test functions of the whole class, not just this one.
    QSKIP("needs nginx and Debian's 7-Zip, Linux programs here: these tests run on the Linux build");
#endif
    QVERIFY2(QFile::exists(tool), qPrintable(tool));
    QVERIFY2(TestCa::ensure(), qPrintable(TestCa::errorText()));
    // The tool reads the manifest a launcher kept from its data folder: never the user's.
    QVERIFY(m_appData.isValid());
    // Has to happen before the first child starts, because children get a copy of the environment
    // as it is at that moment.
    qputenv("VENDRAMORIA_APP_DATA_DIR", m_appData.path().toUtf8());
    QVERIFY2(!sevenZipPath().isEmpty(), "Debian's 7zip is needed");
}

// otherSigner names the file signed by another key than the trusted one.
void TestModelsTool::fillsCache_data()
{
    QTest::addColumn<QString>("otherSigner");
    QTest::addColumn<QString>("reason");
    // An empty otherSigner equals none of the three names, so all of them get the trusted
    // signature, and an empty reason selects the success branch.
    QTest::newRow("good archive") << QString() << QString();
    QTest::newRow("archive signed by another key") << QStringLiteral("models.7z") << QStringLiteral("models.7z: ");
    QTest::newRow("extractor signed by another key") << QStringLiteral("7z.exe") << QStringLiteral("7z.exe: ");
}

void TestModelsTool::fillsCache()
{
    QFETCH(QString, otherSigner);
    QFETCH(QString, reason);
    QTemporaryDir root;
    const QString source = root.filePath(QStringLiteral("source"));
    const QString models = root.filePath(QStringLiteral("www/models"));
    QVERIFY(writeFile(source + QStringLiteral("/veh/car.dff"), QByteArray(40000, 'd')));
    QVERIFY(writeFile(source + QStringLiteral("/skins.txt"), "skins"));
    QVERIFY(make7zArchive(source, models + QStringLiteral("/models.7z")));
    // QFile::copy creates no folders, so www/models must exist by now; that is why the archive is
    // made there first.
    QVERIFY(QFile::copy(sevenZipPath(), models + QStringLiteral("/7z.exe")));
    QVERIFY(writeFile(models + QStringLiteral("/7z.dll"), "the extractor's library"));
    TestKeyPair other;
    QVERIFY(makeKeyPair(root.filePath(QStringLiteral("keys")), &other));
    for (const QString& name : { QStringLiteral("models.7z"), QStringLiteral("7z.exe"), QStringLiteral("7z.dll") }) {
        const QString path = models + QLatin1Char('/') + name;
        // With otherSigner "7z.exe", models.7z and 7z.dll are signed for their served paths, such
        // as "models/7z.dll", and only 7z.exe gets the foreign key. One bad signature among good
        // ones shows which file the tool blames.
        QVERIFY(name == otherSigner ? signWithKey(other.secretKeyPath, path)
                                    : signServedFile(path, QStringLiteral("models/") + name));
    }

    // Declared after root, so it is destroyed first and the folder it serves outlives it.
    NginxServer nginx(root.filePath(QStringLiteral("www")));
    VENDRAMORIA_START_NGINX(nginx);
    const QString cache = root.filePath(QStringLiteral("cache"));
    const QString temp = root.filePath(QStringLiteral("temp"));
    const ToolRun run = runTool({ QStringLiteral("models"), cache, nginx.baseUrl(), QStringLiteral("--temp"), temp });

    if (reason.isEmpty()) {
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        // The success message arrives on standard error, and it differs from the one of the second
        // run. That difference tells a real extraction from a skipped one.
        QVERIFY(run.err.contains(QStringLiteral("extracted into ")));
        QCOMPARE(readFile(cache + QStringLiteral("/skins.txt")), QByteArray("skins"));
        QCOMPARE(readFile(cache + QStringLiteral("/veh/car.dff")), QByteArray(40000, 'd'));
        // The same archive again: nothing to do.
        const ToolRun again
            = runTool({ QStringLiteral("models"), cache, nginx.baseUrl(), QStringLiteral("--temp"), temp });
        QVERIFY2(again.exitCode == 0, qPrintable(again.err));
        QVERIFY(again.err.contains(QStringLiteral("up to date")));
    } else {
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(QStringLiteral("models failed: ") + reason), qPrintable(run.err));
        // A refused file must leave nothing extracted in the cache, whichever of the files was
        // refused.
        QVERIFY(!QFile::exists(cache + QStringLiteral("/skins.txt")));
    }
    // The downloads never stay behind.
    QCOMPARE(QDir(temp).entryList(QDir::Files | QDir::Hidden), QStringList());
}

// A tool (or launcher) killed while 7-Zip runs takes 7-Zip with it: nothing
// goes on writing into the folder behind the next run's back.
void TestModelsTool::extractorEndsWithKilledTool()
{
#ifndef Q_OS_LINUX
    QSKIP("kills the tool with SIGKILL and follows the extractor through /proc");
#else
    QTemporaryDir root;
    const QString models = root.filePath(QStringLiteral("www/models"));
    // The script below writes its pid under another name and then renames it, so once this path
    // exists it holds the whole number. exec keeps the shell's pid, so the number is also that of
    // the sleep. Its 300 seconds outlast the waits below, 30 + 10 + 10 seconds at most, so it
    // cannot end by itself and pass the test.
    const QString pidFile = root.filePath(QStringLiteral("extractor.pid"));
    // An extractor that never ends on its own, and says who it is.
    QVERIFY(writeFile(models + QStringLiteral("/7z.exe"),
        QStringLiteral("#!/bin/sh\necho $$ > '%1.new' && mv '%1.new' '%1'\nexec sleep 300\n").arg(pidFile).toUtf8()));
    // The content of these two does not matter, as the script ignores its arguments. They still
    // need proper signatures.
    QVERIFY(writeFile(models + QStringLiteral("/7z.dll"), "library"));
    QVERIFY(writeFile(models + QStringLiteral("/models.7z"), "archive"));
    for (const QString& name : { QStringLiteral("models.7z"), QStringLiteral("7z.exe"), QStringLiteral("7z.dll") })
        QVERIFY(signServedFile(models + QLatin1Char('/') + name, QStringLiteral("models/") + name));
    NginxServer nginx(root.filePath(QStringLiteral("www")));
    VENDRAMORIA_START_NGINX(nginx);

    // runTool would block until the tool ends; here the tool has to stay running while the test
    // acts on it.
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VENDRAMORIA_DEV_CA"), TestCa::caPemPath());
    process.setProcessEnvironment(environment);
    process.start(tool,
        { QStringLiteral("models"), root.filePath(QStringLiteral("cache")), nginx.baseUrl(), QStringLiteral("--temp"),
            root.filePath(QStringLiteral("temp")) });
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pidFile), 30000);
    // trimmed() drops the newline of echo. Text that is no number gives 0, which the next check
    // refuses.
    const qint64 extractor = readFile(pidFile).trimmed().toLongLong();
    QVERIFY(extractor > 0);
    // Made before the checks that follow, since a failed check leaves the function at once.
    const ProcessReaper reaper(extractor);
    // Without this, an extractor that had already died would make the last check pass for nothing.
    QVERIFY(isProcessRunning(extractor));

    // SIGKILL cannot be caught, so the tool gets no chance to stop its child itself.
    QCOMPARE(::kill(pid_t(process.processId()), SIGKILL), 0);
    QVERIFY(process.waitForFinished(10000));
    // The extractor may end a little after the tool, so its state is polled and not read once.
    QTRY_VERIFY_WITH_TIMEOUT(!isProcessRunning(extractor), 10000);
#endif
}

QTEST_GUILESS_MAIN(TestModelsTool)
#include "tst_modelstool.moc"
