/*
 * Runs the built tool's query and serve-query commands as child processes and checks their output
 * and exit codes. The two commands are tested against each other over loopback UDP, and
 * serve-query also answers a request built here with SampQuery. Exit code 0 stands for success, 1
 * for a valid command that failed and 2 for bad arguments. Ports are picked by the system, so the
 * tests do not depend on a fixed one being free.
 */
#include "status/sampquery.h"

#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUdpSocket>
#include <QtTest>

namespace {

const QString tool = QStringLiteral(VENDRAMORIA_TOOL_PATH);

// The outer trim removes the final line break, so the last piece is real text: "x\n 12 en
// linea\r\n" gives "12 en linea". Empty output gives an empty string, as split() then still
// returns one element and last() has something to take.
QString lastLine(const QByteArray& output)
{
    const QStringList lines = QString::fromUtf8(output).trimmed().split(QLatin1Char('\n'));
    return lines.last().trimmed();
}

// serve-query on a free loopback port, stopped when the test ends.
class ServeQuery {
public:
    // Returns with port still 0 when the process does not start, ends early, stays silent or
    // prints another first line. A constructor cannot use the QVERIFY macros usefully, so the
    // tests check the port themselves.
    explicit ServeQuery(const QStringList& args)
    {
        // Port 0 asks the system for a free port; the real one is known only from the line the
        // process prints.
        process.start(
            tool, QStringList { QStringLiteral("serve-query"), QStringLiteral("--port"), QStringLiteral("0") } + args);
        // The wait also ends when the process stops, so a failed start does not cost the full ten
        // seconds. There may be no line to read then, and the match below fails.
        if (!process.waitForStarted(10000)
            || !QTest::qWaitFor(
                [this] { return process.canReadLine() || process.state() == QProcess::NotRunning; }, 10000))
            return;
        const QRegularExpressionMatch match
            = QRegularExpression(QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)$"))
                  .match(QString::fromUtf8(process.readLine()).trimmed());
        if (match.hasMatch())
            port = static_cast<quint16>(match.captured(1).toUInt());
    }
    ~ServeQuery()
    {
        // A test that already saw the process end skips this; after an early return from a failed
        // check it keeps the server from outliving the test.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }

    // Public because the tests need its pid, exit status and remaining output.
    QProcess process;
    quint16 port = 0;
};

// exitCode is -1 for a timeout, a failed start or a crash, which no test here expects.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run runTool(const QStringList& args)
{
    QProcess process;
    process.start(tool, args);
    Run run;
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    // exitCode() means nothing after a crash, so it is read only for a normal exit.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

} // namespace

class TestQueryTool : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void queryAgainstServeQuery();
    void queryAgainstNothing();
    void badArguments_data();
    void badArguments();
    void serveQueryStopsOnSignal_data();
    void serveQueryStopsOnSignal();
    void serveQueryPortTaken();
};

void TestQueryTool::initTestCase()
{
    // A missing program fails here once, with its path, and the other tests do not run.
    QVERIFY2(QFileInfo(tool).isExecutable(), qPrintable(tool));
}

void TestQueryTool::queryAgainstServeQuery()
{
    // The three values differ from each other, so a mix-up of players and maximum would show.
    ServeQuery server({ QStringLiteral("--players"), QStringLiteral("12"), QStringLiteral("--max"),
        QStringLiteral("60"), QStringLiteral("--hostname"), QStringLiteral("Servidor de prueba") });
    QVERIFY2(server.port != 0, server.process.readAllStandardError().constData());

    const Run run = runTool({ QStringLiteral("query"), QStringLiteral("127.0.0.1:%1").arg(server.port) });
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(lastLine(run.out), QStringLiteral("12 en linea"));

    // What the launcher does not show is in the answer too.
    QUdpSocket client;
    // Bound before sending, so the answer has a socket to arrive at.
    QVERIFY(client.bind(QHostAddress::LocalHost, 0));
    // The request is built for the server's address and port, and is handed to the parser again
    // along with the answer.
    const QByteArray request
        = SampQuery::request(QHostAddress(QHostAddress::LocalHost).toIPv4Address(), server.port, 'i');
    client.writeDatagram(request, QHostAddress::LocalHost, server.port);
    QTRY_VERIFY_WITH_TIMEOUT(client.hasPendingDatagrams(), 10000);
    const SampInfoAnswer answer = SampQuery::parseInfoAnswer(client.receiveDatagram().data(), request);
    QVERIFY2(answer.ok, qPrintable(answer.error));
    // The casts give both sides of QCOMPARE the same type.
    QCOMPARE(int(answer.info.players), 12);
    QCOMPARE(int(answer.info.maxPlayers), 60);
    QCOMPARE(answer.info.hostname, QStringLiteral("Servidor de prueba"));
}

void TestQueryTool::queryAgainstNothing()
{
    quint16 port = 0;
    {
        // The inner block closes this socket before the query runs, leaving a port that was free a
        // moment ago and that nobody should answer on.
        QUdpSocket probe;
        QVERIFY(probe.bind(QHostAddress::LocalHost, 0));
        port = probe.localPort();
    }
    const Run run = runTool({ QStringLiteral("query"), QStringLiteral("127.0.0.1:%1").arg(port) });
    // A server that is off is a failure for the exit code, but the text for the user still goes to
    // standard output.
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(lastLine(run.out), QStringLiteral("Servidor apagado"));
}

void TestQueryTool::badArguments_data()
{
    QTest::addColumn<QStringList>("args");
    // Splits at single blanks, so a row cannot hold an argument with a blank in it. The first word
    // is the command, which badArguments looks for in the usage text.
    const auto list = [](const char* text) { return QString::fromLatin1(text).split(QLatin1Char(' ')); };
    QTest::newRow("query without host") << list("query");
    QTest::newRow("query with two hosts") << list("query 127.0.0.1 127.0.0.2");
    QTest::newRow("query, empty port") << list("query 127.0.0.1:");
    QTest::newRow("query, port 0") << list("query 127.0.0.1:0");
    // One above 65535, the largest port.
    QTest::newRow("query, port too big") << list("query 127.0.0.1:65536");
    QTest::newRow("query, port not a number") << list("query 127.0.0.1:x");
    QTest::newRow("query, no host before the port") << list("query :7777");
    QTest::newRow("query, an option") << list("query --port");
    QTest::newRow("serve-query, value missing") << list("serve-query --players");
    QTest::newRow("serve-query, port too big") << list("serve-query --port 70000");
    QTest::newRow("serve-query, negative players") << list("serve-query --players -1");
    QTest::newRow("serve-query, max not a number") << list("serve-query --max many");
    // A host name, where the option wants a numeric address.
    QTest::newRow("serve-query, bad bind address") << list("serve-query --bind localhost");
    QTest::newRow("serve-query, unknown option") << list("serve-query --password 1");
    QTest::newRow("serve-query, positional") << list("serve-query 7777");
}

void TestQueryTool::badArguments()
{
    QFETCH(QStringList, args);
    const Run run = runTool(args);
    QCOMPARE(run.exitCode, 2);
    // For "query :7777" the error output has to start with "usage: vendramoria-tool query", so the
    // usage shown belongs to the command that was called.
    QVERIFY2(run.err.startsWith("usage: vendramoria-tool " + args.first().toLatin1()), run.err.constData());
    QVERIFY(run.out.isEmpty());
}

void TestQueryTool::serveQueryStopsOnSignal_data()
{
    QTest::addColumn<QString>("signalName");
    QTest::newRow("SIGTERM") << QStringLiteral("TERM");
    QTest::newRow("SIGINT") << QStringLiteral("INT");
}

void TestQueryTool::serveQueryStopsOnSignal()
{
    QFETCH(QString, signalName);
    // Empty when PATH has no such program, and then the test is skipped.
    const QString kill = QStandardPaths::findExecutable(QStringLiteral("kill"));
    if (kill.isEmpty())
        QSKIP("no kill command here");

    ServeQuery server({});
    QVERIFY(server.port != 0);
    // execute() returns the exit code of kill, or a negative number if it could not run, so 0
    // shows that the signal was sent.
    QCOMPARE(
        QProcess::execute(kill, { QLatin1Char('-') + signalName, QString::number(server.process.processId()) }), 0);
    QVERIFY(server.process.waitForFinished(10000));
    // A process that dies of a signal is reported as a crash. NormalExit with code 0 therefore
    // shows that the signal was handled.
    QCOMPARE(server.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.process.exitCode(), 0);
    QCOMPARE(lastLine(server.process.readAllStandardOutput()), QStringLiteral("stopped"));
}

void TestQueryTool::serveQueryPortTaken()
{
    // Stays open until the test ends, so the port is taken during the whole run. If serve-query
    // got the port anyway, it would run into the time limit and give -1.
    QUdpSocket taken;
    QVERIFY(taken.bind(QHostAddress::LocalHost, 0));
    const Run run
        = runTool({ QStringLiteral("serve-query"), QStringLiteral("--port"), QString::number(taken.localPort()) });
    QCOMPARE(run.exitCode, 1);
    QVERIFY(!run.err.isEmpty());
}

QTEST_GUILESS_MAIN(TestQueryTool)
#include "tst_querytool.moc"
