#pragma once

#include "httpresponsehead.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>

class QSslSocket;
class QTimer;

// One GET on a connection.
struct HttpGet {
    QUrl url; // http or https, same origin as the connection
    QList<QPair<QByteArray, QByteArray>> headers; // extra request fields
    int stallTimeoutMs = 30000; // no byte moving for this long ends the exchange
    // Fewer bytes than this per second on average over a whole window also
    // ends it (as a stall): a trickle must not keep a transfer alive. 0: never.
    int minBytesPerSecond = 1024;
    int lowSpeedWindowMs = 30000;
};

// A keep-alive HTTP/1.1 client connection over TCP or TLS, one exchange at a
// time. The body is handed over as it is read from the socket, on the
// connection's thread, without going through another thread or a second
// buffer: downloads of game files run at the speed of the disk and the TLS
// decryption. TLS uses the application's default configuration and never
// ignores a certificate error.
class HttpConnection final : public QObject {
    Q_OBJECT
public:
    enum class Error {
        None,
        Connect, // host not found, refused, unreachable
        Tls, // handshake or certificate failure
        Closed, // the peer closed or reset the connection before the answer ended
        Stale, // a reused connection closed before any byte of the answer: try a new one
        Timeout, // stalled
        Protocol, // not an HTTP answer this client understands
    };

    // Callbacks of one exchange. head and body return false to end the
    // exchange there (the connection is then closed and done is not called).
    struct Handler {
        std::function<bool(const HttpResponseHead&)> head;
        std::function<bool(const char* data, qint64 size)> body;
        std::function<void(Error error, const QString& text)> done;
    };

    explicit HttpConnection(const QUrl& origin, QObject* parent = nullptr);
    ~HttpConnection() override;

    static QString originKey(const QUrl& url); // scheme://host:port
    QString origin() const { return m_origin; }
    bool isIdle() const; // connected, answer complete, may carry another request

    void start(const HttpGet& get, const Handler& handler);
    void cancel(); // ends the exchange without callbacks and closes the connection

private:
    enum class Phase { Idle, Connecting, StatusLine, Headers, Body, ChunkSize, ChunkData, ChunkEnd, Trailers };

    void onConnected();
    void onReadyRead();
    void onDisconnected();
    void onSocketError();
    void onStalled();
    void onSpeedCheck();
    void sendRequest();
    bool readLine(QByteArray* line, bool* wait);
    bool headComplete();
    void completeAnswer();
    void fail(Error error, const QString& text);
    void failLost(const QString& text, const QString& staleText = QString());
    void closeSocket();
    void touch();

    QString m_origin;
    QString m_host;
    quint16 m_port = 0;
    bool m_tls = false;
    QSslSocket* m_socket = nullptr;
    QTimer* m_stallTimer = nullptr;
    QTimer* m_speedTimer = nullptr;
    qint64 m_windowBytes = 0; // read in the current speed window
    int m_interimAnswers = 0; // 1xx answers before the real one
    QByteArray m_buffer; // body bytes on their way to the handler
    HttpGet m_get;
    Handler m_handler;
    Phase m_phase = Phase::Idle;
    HttpResponseHead m_head;
    HttpBodyFraming m_framing;
    qint64 m_remaining = 0; // of the body or the current chunk
    int m_headerBytes = 0;
    quint64 m_exchange = 0; // counts exchanges so callbacks can tell they were cancelled
    bool m_reusable = false;
    bool m_used = false; // an earlier answer came over this connection
    bool m_gotBytes = false; // of the current answer
};
