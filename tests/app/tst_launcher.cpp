#include "tests/app/launchersandbox.h"

#include <QFile>
#include <QtTest>

namespace {

const QByteArray AlreadyRunning = QByteArrayLiteral("[INFO] Ya hay una instancia del launcher ejecutándose.");

void stop(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(10000);
}

// Waits until the launcher answers under the instance name; false when it ended first.
bool holdsInstance(const LauncherSandbox& sandbox, QProcess& launcher)
{
    return QTest::qWaitFor([&] { return sandbox.instanceAnswers() || launcher.state() == QProcess::NotRunning; }, 30000)
        && launcher.state() == QProcess::Running;
}

} // namespace

class TestLauncher : public QObject {
    Q_OBJECT

private slots:
    void secondLauncherEndsAtOnce();
    void launcherAfterCrashTakesOver();
    void missingGameTakesInstallationRoad();
};

void TestLauncher::secondLauncherEndsAtOnce()
{
    LauncherSandbox sandbox(true);
    QVERIFY(sandbox.isValid());
    const auto first = sandbox.start();
    QVERIFY2(first->waitForStarted(), qPrintable(first->errorString()));
    QVERIFY(holdsInstance(sandbox, *first));

    const auto second = sandbox.start();
    QVERIFY(second->waitForFinished(30000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QVERIFY2(second->readAllStandardError().contains(AlreadyRunning), "log line missing");

    // The first one goes on, still holding the name, and keeps answering
    // however many probes came before: a third is turned away too.
    QCOMPARE(first->state(), QProcess::Running);
    for (int i = 0; i < 120; ++i)
        QVERIFY(sandbox.instanceAnswers());
    const auto third = sandbox.start();
    QVERIFY(third->waitForFinished(30000));
    QCOMPARE(third->exitCode(), 0);
    QCOMPARE(first->state(), QProcess::Running);
    QVERIFY(!first->readAllStandardError().contains(AlreadyRunning));
    stop(*first);
}

void TestLauncher::launcherAfterCrashTakesOver()
{
    LauncherSandbox sandbox(true);
    QVERIFY(sandbox.isValid());
    const auto crashed = sandbox.start();
    QVERIFY2(crashed->waitForStarted(), qPrintable(crashed->errorString()));
    QVERIFY(holdsInstance(sandbox, *crashed));
    stop(*crashed); // SIGKILL: its server entry stays behind
#ifndef Q_OS_WIN
    // A named pipe on Windows goes with its process.
    QVERIFY(QFile::exists(sandbox.instanceServer()));
#endif

    const auto next = sandbox.start();
    QVERIFY2(next->waitForStarted(), qPrintable(next->errorString()));
    QVERIFY(holdsInstance(sandbox, *next));
    QCOMPARE(next->state(), QProcess::Running);
    stop(*next);
}

void TestLauncher::missingGameTakesInstallationRoad()
{
    LauncherSandbox sandbox(false);
    QVERIFY(sandbox.isValid());
    const auto launcher = sandbox.start();
    QVERIFY2(launcher->waitForStarted(), qPrintable(launcher->errorString()));
    const QByteArray line = QByteArrayLiteral("[INSTALL] GTA SA no encontrado. Iniciando instalador...");
    // The line reaches the log file in the user's application data.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QFile log(sandbox.logFile());
            return log.open(QIODevice::ReadOnly) && log.readAll().contains(line);
        }(),
        30000);
    QByteArray errors;
    QTRY_VERIFY_WITH_TIMEOUT((errors += launcher->readAllStandardError()).contains(line), 10000);
    stop(*launcher);
}

QTEST_GUILESS_MAIN(TestLauncher)
#include "tst_launcher.moc"
