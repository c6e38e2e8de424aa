/*
 * Polls one game server and turns each query into a single online or offline report.
 * startMonitoring() resolves the name, checkServer() opens a query at every poll, and
 * sendRequest() adds one socket per send to it until an answer or the limit. The query ends with
 * the first valid answer in onReadyRead() or with the reply timeout. The handlers share `waiting`:
 * whoever reports clears it first, so the others stay silent.
 */
#include "status/sampstatus.h"
#include "status/sampquery.h"

#include <QHostInfo>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <algorithm>

SampStatus::SampStatus(QObject* parent)
    : SampStatus(SampStatusSettings(), parent)
{
}

SampStatus::SampStatus(SampStatusSettings settings, QObject* parent)
    : QObject(parent)
    , settings(std::move(settings))
{
    // With 0 sends no request would ever leave and every query would end offline. `this->` is
    // needed because the parameter of the same name has been moved from.
    this->settings.sendsPerQuery = std::max(1, this->settings.sendsPerQuery);
    repeatTimer.setTimerType(Qt::PreciseTimer); // never closer together than asked
    timeoutTimer.setSingleShot(true);
    connect(&pollTimer, &QTimer::timeout, this, &SampStatus::checkServer);
    connect(&repeatTimer, &QTimer::timeout, this, &SampStatus::sendRequest);
    connect(&timeoutTimer, &QTimer::timeout, this, &SampStatus::onReplyTimeout);
}

// Defined here, where QUdpSocket is a complete type: the header only declares it, and the
// unique_ptr members need the full class to delete it.
SampStatus::~SampStatus() = default;

// May be called again for another server: the old query is dropped without a report, and lookUp()
// takes a new id, so a pending lookup of the old host no longer counts.
void SampStatus::startMonitoring(const QString& host, quint16 port)
{
    pollTimer.stop();
    closeQuery();
    waiting = false;
    serverHost = host;
    serverPort = port;
    serverIp.clear();
    lookUp();
}

void SampStatus::lookUp()
{
    lookupPending = true;
    const int id = ++lookupId;
    // Only the newest lookup is heard. If host A got id 1 and host B id 2, a late result for A
    // finds lookupId at 2 and is ignored.
    auto done = [this, id](const QHostInfo& info) {
        if (id == lookupId)
            onLookedUp(info);
    };
    if (settings.lookup)
        settings.lookup(serverHost, this, done);
    else
        QHostInfo::lookupHost(serverHost, this, done);
}

void SampStatus::onLookedUp(const QHostInfo& info)
{
    lookupPending = false;
    // The request carries four address bytes, so only an IPv4 address will do.
    quint32 ipv4 = 0;
    bool found = false;
    if (info.error() == QHostInfo::NoError) {
        const QList<QHostAddress> addresses = info.addresses();
        for (const QHostAddress& address : addresses) {
            // The first address that converts to IPv4 wins; found stays false when none does or
            // the lookup failed.
            ipv4 = address.toIPv4Address(&found);
            if (found)
                break;
        }
    }
    if (!found) {
        reportOffline();
        // The network may come up later: the next poll looks the name up again.
        pollTimer.start(settings.pollIntervalMs);
        return;
    }
    // The address is kept from here on: later polls do not resolve the name again until
    // startMonitoring() is called.
    serverAddress = QHostAddress(ipv4);
    serverIp = serverAddress.toString();
    checkServer();
    pollTimer.start(settings.pollIntervalMs);
}

void SampStatus::checkServer()
{
    // Happens only when replyTimeoutMs is not shorter than the poll interval; with the defaults,
    // 4000 against 10000 ms, the timeout has reported by then.
    if (waiting) {
        // The reply timeout did not come before this poll: the last query is unanswered.
        waiting = false;
        reportOffline();
    }
    closeQuery();
    if (serverIp.isEmpty()) {
        // A second lookup would raise lookupId and discard the pending one, so a lookup slower
        // than the poll interval would never be heard.
        if (!lookupPending)
            lookUp();
        return;
    }
    request = SampQuery::request(serverAddress.toIPv4Address(), serverPort, SampQuery::InfoOpcode);
    replied = false;
    // Has to be set before sendRequest(), which sends nothing while no query is waiting; likewise
    // the clock must run before the first send time is taken.
    waiting = true;
    pingClock.start();
    timeoutTimer.start(settings.replyTimeoutMs);
    sendRequest();
    // With the defaults the sends leave at about 0, 600, 1200, 1800 and 2400 ms, which leaves the
    // last one some 1600 ms for its answer.
    repeatTimer.start(settings.repeatIntervalMs);
}

void SampStatus::sendRequest()
{
    if (!waiting || static_cast<int>(sockets.size()) >= settings.sendsPerQuery) {
        repeatTimer.stop();
        return;
    }
    SentRequest sent;
    sent.socket = std::make_unique<QUdpSocket>();
    connect(sent.socket.get(), &QUdpSocket::readyRead, this, &SampStatus::onReadyRead);
    // A failed bind or send is not looked at: the next repeat or the reply timeout follows.
    if (sent.socket->bind(QHostAddress::AnyIPv4, 0)) {
        sent.sentAtMs = pingClock.elapsed();
        sent.socket->writeDatagram(request, serverAddress, serverPort);
    }
    // Stored even when the bind failed, so failures count towards sendsPerQuery and the repeats
    // come to an end.
    sockets.push_back(std::move(sent));
    if (static_cast<int>(sockets.size()) >= settings.sendsPerQuery)
        repeatTimer.stop();
}

void SampStatus::onReadyRead()
{
    // -1 means no answer yet, as 0 is a possible send time. Datagrams behind the accepted one are
    // still read, but dropped.
    qint64 answeredSend = -1;
    int players = 0;
    for (const SentRequest& sent : sockets) {
        while (sent.socket->hasPendingDatagrams()) {
            const QNetworkDatagram datagram = sent.socket->receiveDatagram();
            // Only the server's own answer to this very request counts; anything
            // else is dropped without a word.
            if (!waiting || answeredSend >= 0 || datagram.senderPort() != serverPort
                || !datagram.senderAddress().isEqual(serverAddress, QHostAddress::TolerantConversion))
                continue;
            const SampInfoAnswer answer = SampQuery::parseInfoAnswer(datagram.data(), request);
            if (!answer.ok)
                continue;
            answeredSend = sent.sentAtMs;
            players = answer.info.players;
        }
    }
    if (answeredSend < 0)
        return;
    replied = true;
    waiting = false;
    repeatTimer.stop();
    timeoutTimer.stop();
    // Counted from the send that was answered, not from the start of the query: sent at 600 ms and
    // answered at 648 ms gives 48 ms.
    const qint64 ping = pingClock.elapsed() - answeredSend;
    // Emitted last, outside the loop: a directly connected slot may call startMonitoring(), which
    // empties `sockets`.
    emit statusUpdated(QString::number(ping) + QStringLiteral(" ms"), QStringLiteral("%1 en linea").arg(players));
}

void SampStatus::onReplyTimeout()
{
    repeatTimer.stop();
    if (!waiting || replied)
        return;
    // The sockets stay open until the next closeQuery(); an answer that comes in between is read
    // and dropped because `waiting` is false.
    waiting = false;
    reportOffline();
}

void SampStatus::closeQuery()
{
    repeatTimer.stop();
    timeoutTimer.stop();
    // Later, not here: this may run inside a socket's own readyRead.
    for (SentRequest& sent : sockets) {
        sent.socket->close();
        // Ownership passes from the unique_ptr to the event loop, which deletes the socket once
        // the running handler has returned.
        sent.socket.release()->deleteLater();
    }
    // sendRequest() counts sends by the size of this list, so the next query starts from zero.
    sockets.clear();
}

void SampStatus::reportOffline()
{
    emit statusUpdated(QStringLiteral("-"), QStringLiteral("Servidor apagado"));
}
