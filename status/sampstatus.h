#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

class QHostInfo;
class QUdpSocket;

// Resolves host and calls done on receiver's thread, unless receiver is gone by then.
using HostLookup
    = std::function<void(const QString& host, QObject* receiver, std::function<void(const QHostInfo&)> done)>;

// How often and how patiently the server is asked. The defaults are the launcher's.
struct SampStatusSettings {
    int pollIntervalMs = 10000;
    // Servers drop a repeat that comes within about 250 ms of the previous
    // request from the same address, and restart that window with each drop.
    int repeatIntervalMs = 600;
    int sendsPerQuery = 5;
    // Counted from the first send of a query; an answer after it is not used.
    int replyTimeoutMs = 4000;
    HostLookup lookup; // empty: QHostInfo::lookupHost
};

// Queries the game server over UDP every poll interval and reports its player count.
class SampStatus final : public QObject {
    Q_OBJECT
public:
    explicit SampStatus(QObject* parent = nullptr);
    explicit SampStatus(SampStatusSettings settings, QObject* parent = nullptr);
    ~SampStatus() override;

    // Resolves host (IPv4 only), queries at once and then every poll interval.
    // A failed lookup is reported offline and tried again at the next poll.
    void startMonitoring(const QString& host, quint16 port);

signals:
    // Online: ("48 ms", "12 en linea"); offline: exactly ("-", "Servidor apagado").
    void statusUpdated(QString ping, QString status);

private slots:
    void checkServer();
    void onReadyRead();

private:
    // One send of the current query, from its own local port, so an answer
    // tells which send it belongs to.
    struct SentRequest {
        std::unique_ptr<QUdpSocket> socket;
        qint64 sentAtMs = 0;
    };

    void lookUp();
    void onLookedUp(const QHostInfo& info);
    void sendRequest();
    void onReplyTimeout();
    void closeQuery();
    void reportOffline();

    SampStatusSettings settings;
    std::vector<SentRequest> sockets;
    QTimer pollTimer;
    QTimer repeatTimer;
    QElapsedTimer pingClock;
    QTimer timeoutTimer;
    bool replied = false;
    bool waiting = false; // a query is out and nothing has been reported for it yet
    QString serverHost;
    QString serverIp;
    QHostAddress serverAddress;
    quint16 serverPort = 0;
    QByteArray request;
    int lookupId = 0;
    bool lookupPending = false;
};
