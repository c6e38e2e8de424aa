#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QTcpSocket;
typedef struct ssl_st SSL;

// The byte stream under an HttpConnection: TCP through Qt, and for https
// TLS through OpenSSL directly, decrypting into the reader's own buffer.
// QSslSocket hands a body over in 4 KiB pieces copied three times; on a
// large download that was a tenth of the install time.
//
// Trust is the application's: the CA certificates of Qt's default TLS
// configuration when any were set (development builds add their own CA
// there), the system's otherwise. TLS 1.2 or later, the peer's certificate
// chain and its name are always checked, and no error is ever ignored.
class HttpTransport final : public QObject {
    Q_OBJECT
public:
    enum class Failure {
        Connect, // host not found, refused, unreachable
        Tls, // handshake or certificate failure
        Lost, // the connection broke after it was made
    };
    enum class LineStatus { Line, More, TooLong };

    explicit HttpTransport(QObject* parent = nullptr);
    ~HttpTransport() override;

    void connectToHost(const QString& host, quint16 port, bool tls);
    bool isOpen() const; // connected (with TLS: handshake done) and not closed
    // Decrypted bytes waiting to be read (0 when nothing whole has arrived).
    qint64 bytesAvailable();
    // One line with its LF when a whole one of at most maxBytes is there.
    LineStatus readLine(QByteArray* line, int maxBytes);
    // Up to maxSize bytes; 0 when none are there yet.
    qint64 read(char* data, qint64 maxSize);
    void write(const QByteArray& data);
    void abort();

signals:
    void connected(); // ready for requests
    void readyRead();
    void bytesWritten();
    void disconnected(); // the peer closed or reset the connection
    void failed(HttpTransport::Failure failure, const QString& text);

private:
    void onTcpConnected();
    void onTcpReadyRead();
    void onTcpError();
    void handshake();
    qint64 readRaw(char* data, qint64 maxSize);
    void fill(int limit);
    void failLater(Failure failure, const QString& text);
    QString tlsErrorText(int result) const;

    friend struct HttpTransportBio;

    QTcpSocket* m_tcp = nullptr;
    SSL* m_ssl = nullptr;
    QString m_host;
    bool m_tls = false;
    bool m_open = false;
    bool m_failed = false;
    QByteArray m_lines; // decrypted bytes taken while looking for a line end
};
