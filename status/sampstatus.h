#pragma once

#include <QObject>
#include <QString>

// Queries the game server over UDP every 10 seconds and reports its player count.
class SampStatus final : public QObject
{
    Q_OBJECT
public:
    explicit SampStatus(QObject *parent = nullptr);

    void startMonitoring(const QString &host, quint16 port);

signals:
    // Online: ("48 ms", "12 en linea"); offline: exactly ("-", "Servidor apagado").
    void statusUpdated(QString ping, QString status);

private slots:
    void checkServer();
    void onReadyRead();
};
