/*
 * Sends requests to a SampQueryServer and checks which ones it answers, what the answers hold and
 * that a port in use is reported. Each row gives a player count, the request bytes and the opcode
 * expected back, and gets a server and client of its own. Both bind to port 0, which lets the
 * system pick free ports, so runs do not collide. Reading the datagrams inside the wait keeps the
 * event loop turning until the closing ping is back.
 */
#include "status/sampqueryserver.h"

#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>

namespace {

// The port here is only what the header says. The server listens on a port picked by the system,
// so even the default 7777 normally differs from it, and the request must still be answered.
QByteArray header(char opcode, quint16 port = 7777)
{
    return SampQuery::request(QHostAddress(QHostAddress::LocalHost).toIPv4Address(), port, opcode);
}

// The four bytes differ from the "wxyz" of the ping row; with the same bytes that row's own echo
// would end the wait too early.
const QByteArray sentinel = header('p') + QByteArray("\x01\x02\x03\x04", 4);

} // namespace

// The query server over real UDP on loopback. Each request is followed by a
// ping: the server answers in order, so what arrives before the ping's echo
// is everything the request got.
class TestSampQueryServer : public QObject {
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
    void listenFailsOnTakenPort();
};

void TestSampQueryServer::answers_data()
{
    QTest::addColumn<int>("players");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<char>("answerOpcode"); // 0: no answer

    QTest::newRow("info") << 12 << header('i') << 'i';
    QTest::newRow("info, busy server") << 150 << header('i') << 'i';
    QTest::newRow("info for another port") << 12 << header('i', 1234) << 'i';
    QTest::newRow("client list") << 3 << header('c') << 'c';
    QTest::newRow("client list, 100 players") << 100 << header('c') << 'c';
    // 100 players is the last count that gets a list and 101 the first that gets silence.
    QTest::newRow("client list, 101 players") << 101 << QByteArray(header('c')) << '\0';
    QTest::newRow("client list, 150 players") << 150 << QByteArray(header('c')) << '\0';
    QTest::newRow("ping") << 0 << QByteArray(header('p') + "wxyz") << 'p';
    QTest::newRow("ping without its 4 bytes") << 0 << header('p') << '\0';
    QTest::newRow("info too long") << 12 << QByteArray(header('i') + 'x') << '\0';
    // Ten bytes keep magic, address and port but lose the opcode.
    QTest::newRow("info too short") << 12 << header('i').left(10) << '\0';
    QTest::newRow("other magic") << 12 << QByteArray("SAMQ" + header('i').mid(4)) << '\0';
    QTest::newRow("unknown opcode") << 12 << header('x') << '\0';
}

void TestSampQueryServer::answers()
{
    QFETCH(int, players);
    QFETCH(QByteArray, request);
    QFETCH(char, answerOpcode);

    SampServerInfo info;
    info.players = static_cast<quint16>(players);
    info.maxPlayers = 200;
    info.hostname = QStringLiteral("Prueba");
    SampQueryServer server(info);
    QVERIFY2(server.listen(QHostAddress::LocalHost, 0), qPrintable(server.errorString()));
    QVERIFY(server.port() != 0);

    QUdpSocket client;
    QVERIFY(client.bind(QHostAddress::LocalHost, 0));
    client.writeDatagram(request, QHostAddress::LocalHost, server.port());
    client.writeDatagram(sentinel, QHostAddress::LocalHost, server.port());

    QList<QNetworkDatagram> received;
    // The isEmpty test must come first, since last() may not be called on an empty list.
    QVERIFY(QTest::qWaitFor(
        [&] {
            while (client.hasPendingDatagrams())
                received << client.receiveDatagram();
            return !received.isEmpty() && received.last().data() == sentinel;
        },
        10000));
    // Takes the ping's echo off, leaving just what the request itself got.
    received.removeLast();
    for (const QNetworkDatagram& datagram : received)
        QCOMPARE(datagram.senderPort(), int(server.port()));

    if (answerOpcode == 0) {
        QCOMPARE(received.size(), 0);
        return;
    }
    QCOMPARE(received.size(), 1);
    const QByteArray answer = received.first().data();
    // The header comes back unchanged, which is how a client ties an answer to its request.
    QVERIFY(answer.startsWith(request.left(SampQuery::HeaderSize)));
    if (answerOpcode == 'i') {
        const SampInfoAnswer read = SampQuery::parseInfoAnswer(answer, request);
        QVERIFY2(read.ok, qPrintable(read.error));
        QCOMPARE(int(read.info.players), players);
        QCOMPARE(int(read.info.maxPlayers), 200);
        QCOMPARE(read.info.hostname, QStringLiteral("Prueba"));
    } else if (answerOpcode == 'c') {
        // 11 header bytes and 2 for the count, so the first entry starts at 13.
        QVERIFY(answer.size() >= 13);
        QCOMPARE(quint8(answer.at(11)) | quint8(answer.at(12)) << 8, players);
        // Each entry: name length, name, 4-byte score.
        int offset = 13;
        for (int i = 0; i < players; ++i) {
            // Checked before at(offset) reads the name length, so a list that is too short fails
            // the test instead of being read past its end.
            QVERIFY(offset < answer.size());
            offset += 1 + quint8(answer.at(offset)) + 4;
        }
        // Landing exactly on the end proves that no entry is missing and that nothing follows the
        // last one.
        QCOMPARE(offset, answer.size());
    } else {
        QCOMPARE(answer, request);
    }
}

void TestSampQueryServer::listenFailsOnTakenPort()
{
    // Stays bound until the function ends, so the port is still in use when the server asks for
    // it.
    QUdpSocket taken;
    QVERIFY(taken.bind(QHostAddress::LocalHost, 0));
    SampQueryServer server(SampServerInfo {});
    QVERIFY(!server.listen(QHostAddress::LocalHost, taken.localPort()));
    QVERIFY(!server.errorString().isEmpty());
}

QTEST_GUILESS_MAIN(TestSampQueryServer)
#include "tst_sampqueryserver.moc"
