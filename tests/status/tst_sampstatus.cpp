/*
 * Runs SampStatus against a scripted game server on loopback and checks the ping and status texts
 * it reports. QueryPeer records each request and passes it to the test's onRequest, which replies,
 * replies wrongly or stays silent. Peer and monitor both work through the event loop, so nothing
 * moves until a QTRY macro waits. The tests cover good answers, strays and false senders, lost
 * requests, silence, and host lookups that fail at first. Each connects its spy or slot before
 * startMonitoring, so that no update is missed.
 */
#include "status/sampquery.h"
#include "status/sampqueryserver.h"
#include "status/sampstatus.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

#include <functional>

namespace {

const QString offline = QStringLiteral("Servidor apagado");

// A game server stand-in on loopback; the test decides what each request gets.
class QueryPeer {
public:
    QueryPeer()
    {
        // The result is stored for the test to check, because a failing QVERIFY in here would
        // leave only the constructor and the test would go on.
        bound = socket.bind(QHostAddress::LocalHost, 0);
        clock.start();
        // The lambda holds this, so a QueryPeer has to stay where it was created.
        QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [this] {
            while (socket.hasPendingDatagrams()) {
                const QNetworkDatagram request = socket.receiveDatagram();
                // Recorded before onRequest runs, so inside the callback requests.size() already
                // counts the current request and arrivals.last() is its own time.
                // firstRequestDropped and serverDroppingCloseRepeats rely on this order.
                requests << request;
                arrivals << clock.elapsed();
                if (onRequest)
                    onRequest(request);
            }
        });
    }

    quint16 port() const { return socket.localPort(); }

    // The answer a server with this many players gives to request.
    static QByteArray answer(const QNetworkDatagram& request, int players)
    {
        // The answer is built from the request's own bytes, so it echoes the right address, port
        // and opcode, and tests can then damage single bytes of it.
        SampServerInfo info;
        info.players = static_cast<quint16>(players);
        info.maxPlayers = 1000;
        info.hostname = QStringLiteral("Prueba");
        return SampQuery::infoAnswer(request.data(), info);
    }

    void reply(const QNetworkDatagram& request, const QByteArray& data)
    {
        // Sent from the socket that received the request, so the sender's address and port are the
        // ones being monitored.
        socket.writeDatagram(data, request.senderAddress(), request.senderPort());
    }

    bool bound = false;
    QUdpSocket socket;
    QElapsedTimer clock;
    QList<QNetworkDatagram> requests;
    QList<qint64> arrivals;
    std::function<void(const QNetworkDatagram&)> onRequest;
};

// Short intervals so a test sees several polls in a few seconds.
SampStatusSettings quick()
{
    // Three sends 300 ms apart take 600 ms, which leaves 900 ms of the reply timeout for a late
    // answer, and the timeout ends before the next poll is due.
    SampStatusSettings settings;
    settings.pollIntervalMs = 2000;
    settings.repeatIntervalMs = 300;
    settings.sendsPerQuery = 3;
    settings.replyTimeoutMs = 1500;
    return settings;
}

QString statusAt(const QSignalSpy& spy, int i)
{
    // statusUpdated carries the ping text as argument 0 and the status text as argument 1.
    return spy.at(i).at(1).toString();
}

QString pingAt(const QSignalSpy& spy, int i)
{
    return spy.at(i).at(0).toString();
}

// "12 ms" gives 12; anything else, such as the "-" shown when offline, gives -1. The anchors
// refuse extra text on either side.
int pingMs(const QString& ping)
{
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("^(\\d+) ms$")).match(ping);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

} // namespace

class TestSampStatus : public QObject {
    Q_OBJECT
private slots:
    void online_data();
    void online();
    void busyServer();
    void strayBeforeAnswer_data();
    void strayBeforeAnswer();
    void wrongSender_data();
    void wrongSender();
    void silenceThenOffline_data();
    void silenceThenOffline();
    void nothingListening();
    void firstRequestDropped();
    void serverDroppingCloseRepeats();
    void lookupRetried_data();
    void lookupRetried();
};

void TestSampStatus::online_data()
{
    QTest::addColumn<int>("players");
    // An empty server must read "0 en linea": no players is not the same as no answer.
    QTest::newRow("empty server") << 0;
    QTest::newRow("1000 players") << 1000;
}

void TestSampStatus::online()
{
    QFETCH(int, players);
    QueryPeer peer;
    QVERIFY(peer.bound);
    peer.onRequest = [&](const QNetworkDatagram& request) { peer.reply(request, QueryPeer::answer(request, players)); };

    SampStatus status(quick());
    QSignalSpy spy(&status, &SampStatus::statusUpdated);
    status.startMonitoring(QStringLiteral("127.0.0.1"), peer.port());
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() >= 1, 10000);
    QCOMPARE(statusAt(spy, 0), QStringLiteral("%1 en linea").arg(players));
    QVERIFY2(pingMs(pingAt(spy, 0)) >= 0, qPrintable(pingAt(spy, 0)));
    // The request must name the monitored address and port, as the answer is matched against them.
    QCOMPARE(peer.requests.first().data().toHex(),
        SampQuery::request(QHostAddress(QHostAddress::LocalHost).toIPv4Address(), peer.port(), 'i').toHex());
}

void TestSampStatus::busyServer()
{
    // Real servers stay silent on the client list above 100 players; the information request still works.
    SampServerInfo info;
    // Above the 100 players up to which the client list is answered, so a status that depended on
    // that list would never appear.
    info.players = 150;
    info.maxPlayers = 200;
    SampQueryServer server(info);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));

    SampStatus status(quick());
    QSignalSpy spy(&status, &SampStatus::statusUpdated);
    status.startMonitoring(QStringLiteral("127.0.0.1"), server.port());
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() >= 1, 10000);
    QCOMPARE(statusAt(spy, 0), QStringLiteral("150 en linea"));
}

void TestSampStatus::strayBeforeAnswer_data()
{
    QTest::addColumn<QByteArray>("stray"); // made from the real answer by the row's change
    QTest::addColumn<int>("change"); // byte to change (-1: none) ...
    QTest::addColumn<char>("value"); // ... and its new value
    QTest::addColumn<int>("keep"); // bytes to keep, -1: all

    QTest::newRow("other magic") << QByteArray() << 3 << 'Q' << -1;
    QTest::newRow("client-list opcode") << QByteArray() << 10 << 'c' << -1;
    QTest::newRow("ping opcode") << QByteArray() << 10 << 'p' << -1;
    QTest::newRow("other address echoed") << QByteArray() << 7 << '\x02' << -1;
    QTest::newRow("other port echoed") << QByteArray() << 9 << '\x1f' << -1;
    // One byte less than the 16 that the flag and the two counts need.
    QTest::newRow("too short") << QByteArray() << -1 << '\0' << 15;
    QTest::newRow("junk") << QByteArray("hello, world") << -1 << '\0' << -1;
}

void TestSampStatus::strayBeforeAnswer()
{
    QFETCH(QByteArray, stray);
    QFETCH(int, change);
    QFETCH(char, value);
    QFETCH(int, keep);

    // The stray comes from the server's own address and port, just before the real answer.
    QueryPeer peer;
    QVERIFY(peer.bound);
    peer.onRequest = [&](const QNetworkDatagram& request) {
        // The stray claims 99 players and the real answer 7, so the first status tells which of
        // them was believed. A row with its own bytes, such as "junk", is sent as it stands.
        QByteArray bytes = stray.isEmpty() ? QueryPeer::answer(request, 99) : stray;
        if (change >= 0)
            bytes[change] = value;
        if (keep >= 0)
            bytes.truncate(keep);
        peer.reply(request, bytes);
        // Follows at once within the same query, so the stray must be passed over without ending
        // the wait for an answer.
        peer.reply(request, QueryPeer::answer(request, 7));
    };

    SampStatus status(quick());
    QSignalSpy spy(&status, &SampStatus::statusUpdated);
    status.startMonitoring(QStringLiteral("127.0.0.1"), peer.port());
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() >= 1, 10000);
    QCOMPARE(statusAt(spy, 0), QStringLiteral("7 en linea"));
}

void TestSampStatus::wrongSender_data()
{
    QTest::addColumn<QString>("senderAddress");
    QTest::addColumn<bool>("serverAnswers");
    QTest::newRow("other port, then the server") << QStringLiteral("127.0.0.1") << true;
    QTest::newRow("other port only") << QStringLiteral("127.0.0.1") << false;
    QTest::newRow("other host, then the server") << QStringLiteral("127.0.0.2") << true;
    QTest::newRow("other host only") << QStringLiteral("127.0.0.2") << false;
}

void TestSampStatus::wrongSender()
{
    QFETCH(QString, senderAddress);
    QFETCH(bool, serverAnswers);

    QueryPeer peer;
    QVERIFY(peer.bound);
    QUdpSocket impostor;
    const quint16 impostorPort = senderAddress == QLatin1String("127.0.0.1") ? 0 : peer.port();
    if (!impostor.bind(QHostAddress(senderAddress), impostorPort))
        QSKIP("this system has no second loopback address");
    peer.onRequest = [&](const QNetworkDatagram& request) {
        // The content is a correct answer to the real request, so nothing but the sender gives it
        // away. It goes out before the server's own reply, and 99 must not be shown.
        impostor.writeDatagram(QueryPeer::answer(request, 99), request.senderAddress(), request.senderPort());
        if (serverAnswers)
            peer.reply(request, QueryPeer::answer(request, 7));
    };

    SampStatus status(quick());
    QSignalSpy spy(&status, &SampStatus::statusUpdated);
    status.startMonitoring(QStringLiteral("127.0.0.1"), peer.port());
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() >= 1, 10000);
    QCOMPARE(statusAt(spy, 0), serverAnswers ? QStringLiteral("7 en linea") : offline);
    if (!serverAnswers) {
        QCOMPARE(pingAt(spy, 0), QStringLiteral("-"));
        // The impostor's answer must not stop the repeats either: all three requests go out before
        // the server counts as offline.
        QCOMPARE(peer.requests.size(), quick().sendsPerQuery);
    }
}

void TestSampStatus::silenceThenOffline_data()
{
    QTest::addColumn<int>("replyTimeoutMs");
    // With a poll every 1500 ms, the first row gives up before the next poll is due. In the second
    // the 5000 ms timeout would outlast it, yet the old query must still be reported first.
    QTest::newRow("reply timeout within the poll") << 1000;
    QTest::newRow("reply timeout past the poll") << 5000;
}

void TestSampStatus::silenceThenOffline()
{
    QFETCH(int, replyTimeoutMs);

    // The server answers until the launcher has shown it online, then goes quiet.
    QueryPeer peer;
    QVERIFY(peer.bound);
    QStringList log;
    bool silent = false;
    // Requests and status updates go into one log, because the test is about their order and not
    // about their times.
    peer.onRequest = [&](const QNetworkDatagram& request) {
        log << QStringLiteral("request");
        if (!silent)
            peer.reply(request, QueryPeer::answer(request, 12));
    };

    SampStatusSettings settings = quick();
    settings.pollIntervalMs = 1500;
    settings.repeatIntervalMs = 200;
    settings.replyTimeoutMs = replyTimeoutMs;
    SampStatus status(settings);
    connect(&status, &SampStatus::statusUpdated, this, [&](const QString& ping, const QString& text) {
        // Set by the first update, so the query behind it was answered and the later ones are not.
        silent = true;
        // An update that is not a proper offline report is logged with its own text, so it breaks
        // the comparison below and can be seen there.
        log << (ping == QLatin1String("-") && text == offline ? QStringLiteral("offline") : text);
    });
    status.startMonitoring(QStringLiteral("127.0.0.1"), peer.port());

    const QString r = QStringLiteral("request");
    // Three requests for each query, as quick() sets sendsPerQuery to 3, then one report. The last
    // entry is the first request of a third query, showing that polling goes on after two
    // failures.
    const QStringList afterOnline { r, r, r, QStringLiteral("offline"), r, r, r, QStringLiteral("offline"), r };
    QTRY_VERIFY_WITH_TIMEOUT(log.count(QStringLiteral("offline")) >= 2 && log.last() == r, 20000);
    // The comparison starts behind the online report, so a repeat sent before the first answer
    // arrived does no harm.
    const int online = log.indexOf(QStringLiteral("12 en linea"));
    QVERIFY2(online >= 0, qPrintable(log.join(QLatin1Char(' '))));
    // Each unanswered query is reported before the next one goes out.
    QCOMPARE(log.mid(online + 1, afterOnline.size()), afterOnline);
}

void TestSampStatus::nothingListening()
{
    quint16 port = 0;
    {
        // Binding finds a free port, and the end of the block closes it again. Sending to a closed
        // port may bring back an ICMP error instead of plain silence, and either must end in the
        // offline status.
        QUdpSocket probe;
        QVERIFY(probe.bind(QHostAddress::LocalHost, 0));
        port = probe.localPort();
    }
    SampStatus status(quick());
    QSignalSpy spy(&status, &SampStatus::statusUpdated);
    status.startMonitoring(QStringLiteral("127.0.0.1"), port);
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() >= 1, 10000);
    QCOMPARE(pingAt(spy, 0), QStringLiteral("-"));
    QCOMPARE(statusAt(spy, 0), offline);
}

void TestSampStatus::firstRequestDropped()
{
    QueryPeer peer;
    QVERIFY(peer.bound);
    peer.onRequest = [&](const QNetworkDatagram& request) {
        // The peer has already counted the current request, so the size is 1 for the first, which
        // gets no reply, and 2 for the repeat.
        if (peer.requests.size() > 1)
            peer.reply(request, QueryPeer::answer(request, 5));
    };

    SampStatusSettings settings;
    // The gap is long on purpose: a ping counted from the first send would be at least about 1500
    // ms, while loopback itself takes very little.
    settings.repeatIntervalMs = 1500;
    settings.sendsPerQuery = 3;
    settings.replyTimeoutMs = 5000;
    SampStatus status(settings);
    QSignalSpy spy(&status, &SampStatus::statusUpdated);
    status.startMonitoring(QStringLiteral("127.0.0.1"), peer.port());
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() >= 1, 10000);
    QCOMPARE(statusAt(spy, 0), QStringLiteral("5 en linea"));
    // The answer to the second request must cancel the third send.
    QCOMPARE(peer.requests.size(), 2);
    // Counted from the repeat that got the answer, not from the dropped first send.
    const int ping = pingMs(pingAt(spy, 0));
    QVERIFY2(ping >= 0 && ping < settings.repeatIntervalMs, qPrintable(pingAt(spy, 0)));
}

void TestSampStatus::serverDroppingCloseRepeats()
{
    // Like real servers: a request within 250 ms of the previous one from the
    // same address is dropped and starts the 250 ms over. Another client's
    // query has just come in, so the launcher's first request is dropped.
    QueryPeer peer;
    QVERIFY(peer.bound);
    int dropped = 0;
    qint64 last = -1;
    peer.onRequest = [&](const QNetworkDatagram& request) {
        const qint64 now = peer.arrivals.last();
        // last is -1 only for the first request, which is dropped as if another client had just
        // asked. With arrivals at 0, 200 and 500 ms, the first two are dropped and the third, 300
        // ms after the second, is answered.
        const bool tooSoon = last < 0 || now - last < 250;
        // Updated for dropped requests too. Repeats closer than 250 ms would therefore keep the
        // server silent for good.
        last = now;
        if (tooSoon)
            ++dropped;
        else
            peer.reply(request, QueryPeer::answer(request, 33));
    };

    SampStatus status; // the launcher's own timing
    QSignalSpy spy(&status, &SampStatus::statusUpdated);
    status.startMonitoring(QStringLiteral("127.0.0.1"), peer.port());
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() >= 1, 10000);
    QCOMPARE(statusAt(spy, 0), QStringLiteral("33 en linea"));
    // A stall on a loaded machine may look like a close repeat; the status must come through anyway.
    QVERIFY(dropped >= 1);
}

void TestSampStatus::lookupRetried_data()
{
    // Passed as int and cast back in the test, since a column type has to be known to Qt's
    // meta-type system.
    QTest::addColumn<int>("error");
    QTest::addColumn<QStringList>("addresses");
    QTest::newRow("name not found") << int(QHostInfo::HostNotFound) << QStringList();
    // The lookup succeeds, but a request has room for only four address bytes, so this counts as a
    // failure too.
    QTest::newRow("IPv6 only") << int(QHostInfo::NoError) << QStringList { QStringLiteral("::1") };
    QTest::newRow("no address") << int(QHostInfo::NoError) << QStringList();
}

void TestSampStatus::lookupRetried()
{
    QFETCH(int, error);
    QFETCH(QStringList, addresses);

    QueryPeer peer;
    QVERIFY(peer.bound);
    peer.onRequest = [&](const QNetworkDatagram& request) { peer.reply(request, QueryPeer::answer(request, 3)); };

    // The first lookup fails; the next one finds an IPv6 and an IPv4 address.
    QStringList lookedUp;
    SampStatusSettings settings = quick();
    settings.pollIntervalMs = 800;
    settings.replyTimeoutMs = 700;
    // Takes the place of the real name lookup, so no DNS is involved. It uses the test's variables
    // by reference; they are declared before status and so outlive it.
    settings.lookup = [&](const QString& host, QObject* receiver, std::function<void(const QHostInfo&)> done) {
        lookedUp << host;
        QHostInfo info;
        if (lookedUp.size() == 1) {
            info.setError(QHostInfo::HostInfoError(error));
            for (const QString& address : qAsConst(addresses))
                info.setAddresses(info.addresses() << QHostAddress(address));
        } else {
            // The IPv6 address comes first, so simply taking the first entry would miss the peer,
            // which listens on 127.0.0.1.
            info.setAddresses({ QHostAddress(QStringLiteral("::1")), QHostAddress(QStringLiteral("127.0.0.1")) });
        }
        // Answers from the event loop, after the call has returned, as a real lookup does. done
        // and info are copied because this call is over by then, and with receiver as context the
        // timer does nothing once that object is gone.
        QTimer::singleShot(0, receiver, [done, info] { done(info); });
    };
    SampStatus status(settings);
    QSignalSpy spy(&status, &SampStatus::statusUpdated);
    status.startMonitoring(QStringLiteral("juego.vendramoria.example"), peer.port());
    // The first update reports the failed lookup, the second the answer after the retry.
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() >= 2, 10000);
    QCOMPARE(pingAt(spy, 0), QStringLiteral("-"));
    QCOMPARE(statusAt(spy, 0), offline);
    QVERIFY(peer.requests.size() >= 1);
    QCOMPARE(statusAt(spy, 1), QStringLiteral("3 en linea"));
    // One failed and one good lookup: the name must be looked up again after a failure, not given
    // up.
    QCOMPARE(lookedUp.size(), 2);
    QCOMPARE(lookedUp.first(), QStringLiteral("juego.vendramoria.example"));
}

QTEST_GUILESS_MAIN(TestSampStatus)
#include "tst_sampstatus.moc"
