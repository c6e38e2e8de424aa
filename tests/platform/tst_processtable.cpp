/*
 * Checks how processes are found and ended by image name on both platforms. The Windows table is
 * tested in two halves: first the reading of sample tasklist text, then the command lines it
 * builds, run against small shell scripts. The /proc table is tested on a live child process. The
 * tests share no members, but tasklistCommands() changes PATH for the whole program and has to put
 * it back.
 */
#include "platform/processtable.h"
#include "platform/procfsprocesstable.h"
#include "platform/tasklistprocesstable.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class TestProcessTable : public QObject {
    Q_OBJECT

private slots:
    void imageName_data();
    void imageName();
    void tasklistOutput_data();
    void tasklistOutput();
    void tasklistCommands();
    void procfsFindsAndEnds();
};

void TestProcessTable::imageName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("image");
    QTest::newRow("posix") << "/opt/game/gta_sa.exe"
                           << "gta_sa.exe";
    QTest::newRow("wine") << "C:\\Games\\GTA\\gta_sa.exe"
                          << "gta_sa.exe";
    // Both separators count within one path: the cut comes after the last of either, here the
    // slash before samp.exe.
    QTest::newRow("mixed") << "Z:/x\\y/samp.exe"
                           << "samp.exe";
    QTest::newRow("bare") << "Discord.exe"
                          << "Discord.exe";
    QTest::newRow("empty") << ""
                           << "";
}

void TestProcessTable::imageName()
{
    QFETCH(QString, path);
    QFETCH(QString, image);
    QCOMPARE(imageNameOf(path), image);
}

void TestProcessTable::tasklistOutput_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<bool>("mentions");
    const QByteArray header = "\r\nImage Name                     PID Session Name        Session#    Mem Usage\r\n"
                              "========================= ======== ================ =========== ============\r\n";
    QTest::newRow("running") << QByteArray(
        header + "gta_sa.exe                    4242 Console                    1    180,000 K\r\n")
                             << true;
    QTest::newRow("capitals") << QByteArray(
        header + "GTA_SA.EXE                    4242 Console                    1    180,000 K\r\n")
                              << true;
    QTest::newRow("none") << QByteArray("INFO: No tasks are running which match the specified criteria.\r\n") << false;
    // The length is given because the text holds a zero byte, where a plain C string would end: 13
    // + 1 + 10 = 24. A name after that byte does not count as a mention.
    QTest::newRow("after nul") << QByteArray("INFO: nothing\0gta_sa.exe", 24) << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestProcessTable::tasklistOutput()
{
    QFETCH(QByteArray, output);
    QFETCH(bool, mentions);
    QCOMPARE(TasklistProcessTable::outputMentions(output, QStringLiteral("gta_sa.exe")), mentions);
}

// The Windows side, run against stand-in "tasklist" and "taskkill" scripts on PATH
// that record their arguments.
void TestProcessTable::tasklistCommands()
{
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    const QString log = bin.filePath(QStringLiteral("calls.log"));
    auto writeScript = [&](const QString& name, const QByteArray& body) {
        QFile f(bin.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        const QByteArray out = "'" + log.toUtf8() + "'";
        // Logs one line per call, the script's name and each argument in brackets, so an argument
        // with spaces stays recognisable as one.
        f.write("#!/bin/sh\n{ printf '[%s]' \"$(basename \"$0\")\"; for a in \"$@\"; do printf '[%s]' \"$a\"; done; "
                "echo; } >> "
            + out + "\n" + body);
        f.close();
        f.setPermissions(f.permissions() | QFile::ExeOwner);
    };
    // $2 is the filter, as $1 is /FI; it ends in the image name, so the pattern needs only the
    // tail.
    writeScript(QStringLiteral("tasklist"),
        "case \"$2\" in *gta_sa.exe) echo 'gta_sa.exe  77 Console';; *) echo 'INFO: No tasks';; esac\n");
    writeScript(QStringLiteral("taskkill"), "exit 128\n");

    const QByteArray oldPath = qgetenv("PATH");
    // In front, so these scripts win, while the old entries still supply basename.
    qputenv("PATH", bin.path().toLocal8Bit() + ':' + oldPath);
    TasklistProcessTable table(5000);
    // Results are kept and checked after PATH is back: a failing QVERIFY returns at once and would
    // leave it changed for the next test.
    const bool game = table.isRunning(QStringLiteral("gta_sa.exe"));
    const bool discord = table.isRunning(QStringLiteral("Discord.exe"));
    table.endAll(QStringLiteral("samp.exe"));
    qputenv("PATH", oldPath);

    QVERIFY(game);
    QVERIFY(!discord);
    QFile f(log);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> calls = f.readAll().split('\n');
    // value() gives an empty array past the end, so a call that was never made fails the
    // comparison instead of reading out of range.
    QCOMPARE(calls.value(0), QByteArray("[tasklist][/FI][IMAGENAME eq gta_sa.exe]"));
    QCOMPARE(calls.value(1), QByteArray("[tasklist][/FI][IMAGENAME eq Discord.exe]"));
    QCOMPARE(calls.value(2), QByteArray("[taskkill][/F][/IM][samp.exe]"));
}

// A real process whose image name is "gta_sa.exe", seen and ended through /proc.
void TestProcessTable::procfsFindsAndEnds()
{
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    const QString fake = bin.filePath(QStringLiteral("GTA_SA.exe"));
    // Copied under a name in capitals, so finding it as gta_sa.exe shows that case is ignored.
    QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), fake));
    QProcess game;
    game.start(fake, { QStringLiteral("60") });
    QVERIFY(game.waitForStarted());

    ProcFsProcessTable table;
    QTRY_VERIFY(table.isRunning(QStringLiteral("gta_sa.exe")));
    QVERIFY(!table.isRunning(QStringLiteral("samp.exe")));
    QCOMPARE(table.find(QStringLiteral("gta_sa.exe"), true), QList<qint64> { game.processId() });

    table.endAll(QStringLiteral("gta_sa.exe"));
    // The process would sleep for 60 seconds, so its end within 5 shows that endAll() worked;
    // QProcess reports death by a signal as CrashExit.
    QVERIFY(game.waitForFinished(5000));
    QCOMPARE(game.exitStatus(), QProcess::CrashExit);
    QTRY_VERIFY(!table.isRunning(QStringLiteral("gta_sa.exe")));
}

QTEST_GUILESS_MAIN(TestProcessTable)
#include "tst_processtable.moc"
