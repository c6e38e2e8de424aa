/*
 * Drives HttpConnection over loopback sockets to check which server certificates it accepts and
 * whether a second answer comes over the same connection. The server object lives in the test's
 * own thread, so it accepts and answers only while fetch() turns the event loop. The handlers
 * given to the connection write into a shared Outcome, and fetch() hands the test a copy of it.
 * The trust rows work on the process-wide default TLS configuration, which has to be changed
 * before the connection is built and put back afterwards.
 */
#include "httpconnection.h"
#include "testca.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>

using Error = HttpConnection::Error;

namespace {

// HTTPS on one loopback address with the test CA's server certificate (for
// "localhost" and 127.0.0.1), answering every request with the same body on
// a kept connection. plain: no TLS at all.
class TlsServer final : public QTcpServer {
public:
    explicit TlsServer(QByteArray body, bool plain = false)
        : m_body(std::move(body))
        , m_plain(plain)
    {
    }

    int connections = 0;
    // Counted at the blank line that ends a request head. The plain mode does not count, so there
    // it stays 0 whatever arrives.
    int requests = 0;

protected:
    // Replaces the default handling, which would wrap the descriptor in a plain QTcpSocket;
    // encryption needs a QSslSocket that takes over the descriptor itself.
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        ++connections;
        connect(socket, &QSslSocket::disconnected, this, [this, socket] {
            // The buffer goes before the socket does, or a later socket at the same address would
            // inherit a half-read head. deleteLater is needed because this runs inside the
            // socket's own signal.
            m_received.remove(socket);
            socket->deleteLater();
        });
        if (m_plain) {
            // What arrives here is the client's TLS greeting; it gets readable HTTP text where the
            // handshake expects a TLS record.
            connect(socket, &QSslSocket::readyRead, socket, [socket] {
                socket->readAll();
                socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                socket->disconnectFromHost();
            });
            return;
        }
        connect(socket, &QSslSocket::readyRead, this, [this, socket] {
            // A head can arrive in pieces or several at once, so bytes are collected per socket
            // and cut off up to and including each blank line (4 bytes).
            m_received[socket] += socket->readAll();
            while (m_received[socket].contains("\r\n\r\n")) {
                m_received[socket].remove(0, m_received[socket].indexOf("\r\n\r\n") + 4);
                ++requests;
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(m_body.size()) + "\r\n\r\n");
                socket->write(m_body);
            }
        });
        // Certificate and key must be set before the handshake starts. After that, readyRead
        // announces decrypted bytes.
        socket->setLocalCertificate(TestCa::serverCertificate());
        socket->setPrivateKey(TestCa::serverKey());
        socket->startServerEncryption();
    }

private:
    QByteArray m_body;
    bool m_plain = false;
    QHash<QSslSocket*, QByteArray> m_received;
};

// done counts calls instead of being a flag, so a test can demand exactly one ending.
struct Outcome {
    int done = 0;
    Error error = Error::None;
    QString text;
    QByteArray body;
};

Outcome fetch(HttpConnection* connection, const QUrl& url)
{
    // Shared with the handlers, which the connection may still hold when the wait below gives up.
    auto outcome = std::make_shared<Outcome>();
    HttpConnection::Handler handler;
    handler.head = [](const HttpResponseHead&) { return true; };
    handler.body = [outcome](const char* data, qint64 size) {
        outcome->body.append(data, int(size));
        return true;
    };
    handler.done = [outcome](Error error, const QString& text) {
        ++outcome->done;
        outcome->error = error;
        outcome->text = text;
    };
    HttpGet get;
    get.url = url;
    // Shorter than the 15 s wait, so a stall can be reported as an error before the wait ends.
    get.stallTimeoutMs = 10000;
    connection->start(get, handler);
    // Callers check done: 0 means it never ended.
    static_cast<void>(QTest::qWaitFor([&] { return outcome->done > 0; }, 15000));
    return *outcome;
}

// The i * 7 part repeats every 256 bytes; i / 4093 shifts it by one every 4093 bytes, so lost or
// swapped blocks show. Byte 1 is 7, byte 4093 is (28651 + 1) & 0xff = 236.
QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 4093) & 0xff);
    return bytes;
}

} // namespace

// The client over TLS: the same trust as the application's TLS
// configuration, the certificate's chain and name always checked.
class TestHttpsConnection final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(TestCa::trustInProcess(), qPrintable(TestCa::errorText())); }

    void trust_data();
    void trust();
    void keptConnectionCarriesLargeBodies();
};

void TestHttpsConnection::trust_data()
{
    QTest::addColumn<QString>("listenAddress");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("trustTestCa");
    QTest::addColumn<bool>("plainServer");
    QTest::addColumn<int>("error");

    QTest::newRow("name in the certificate") << "127.0.0.1"
                                             << "localhost" << true << false << int(Error::None);
    QTest::newRow("address in the certificate") << "127.0.0.1"
                                                << "127.0.0.1" << true << false << int(Error::None);
    // The certificate is good but names neither this address nor a name for it.
    QTest::newRow("address not in the certificate") << "127.0.0.2"
                                                    << "127.0.0.2" << true << false << int(Error::Tls);
    QTest::newRow("authority not trusted") << "127.0.0.1"
                                           << "localhost" << false << false << int(Error::Tls);
    QTest::newRow("server without TLS") << "127.0.0.1"
                                        << "localhost" << true << true << int(Error::Tls);
}

void TestHttpsConnection::trust()
{
    QFETCH(QString, listenAddress);
    QFETCH(QString, host);
    QFETCH(bool, trustTestCa);
    QFETCH(bool, plainServer);
    QFETCH(int, error);

    // Kept to be restored right after the fetch and before the comparisons, since a failing
    // comparison returns at once and would leave the changed trust to the next row.
    const QSslConfiguration trusted = QSslConfiguration::defaultConfiguration();
    if (!trustTestCa) {
        // Trusting only a certificate that is no authority: the server's own.
        QSslConfiguration other = trusted;
        const auto own = QSslCertificate::fromPath(TestCa::serverCertPath());
        QVERIFY(!own.isEmpty());
        other.setCaCertificates(own);
        QSslConfiguration::setDefaultConfiguration(other);
    }
    TlsServer server(QByteArrayLiteral("hello"), plainServer);
    // Port 0 lets the system choose a free port, read back through serverPort().
    QVERIFY(server.listen(QHostAddress(listenAddress), 0));
    HttpConnection connection(QUrl(QStringLiteral("https://%1:%2/").arg(host).arg(server.serverPort())));
    const Outcome outcome
        = fetch(&connection, QUrl(QStringLiteral("https://%1:%2/file").arg(host).arg(server.serverPort())));
    QSslConfiguration::setDefaultConfiguration(trusted);

    QCOMPARE(outcome.done, 1);
    QVERIFY2(int(outcome.error) == error, qPrintable(outcome.text));
    if (error == int(Error::None)) {
        QCOMPARE(outcome.body, QByteArray("hello"));
    } else {
        QCOMPARE(server.requests, 0); // nothing was asked of a server that was not trusted
        QVERIFY(!outcome.text.isEmpty());
    }
}

void TestHttpsConnection::keptConnectionCarriesLargeBodies()
{
    // Many TLS records per answer, the second answer on the same connection.
    const QByteArray body = pattern(3 * 1024 * 1024 + 17);
    TlsServer server(body);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    const QUrl url(QStringLiteral("https://localhost:%1/big").arg(server.serverPort()));
    HttpConnection connection(url);
    for (int round = 0; round < 2; ++round) {
        const Outcome outcome = fetch(&connection, url);
        QVERIFY2(outcome.error == Error::None, qPrintable(outcome.text));
        QVERIFY(outcome.body == body);
        QVERIFY(connection.isIdle());
    }
    // Two requests over one accepted socket prove that the second round reused the connection.
    QCOMPARE(server.connections, 1);
    QCOMPARE(server.requests, 2);
}

QTEST_MAIN(TestHttpsConnection)
#include "tst_httpsconnection.moc"
