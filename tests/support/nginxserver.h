#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <QVector>

#include <memory>

// Starts an NginxServer inside a test function, or skips the test where nginx
// cannot run: it is a Linux program here, so on Windows these tests run only
// in the Linux build.
#ifdef Q_OS_WIN
#define VENDRAMORIA_START_NGINX(server)                                                                                \
    QSKIP("needs nginx, which runs only on the Linux build machines; this test runs there")
#else
#define VENDRAMORIA_START_NGINX(server) QVERIFY2((server).start(), qPrintable((server).errorText()))
#endif

// One request as nginx logged it (written when the response has been sent).
struct NginxLogEntry {
    QByteArray method;
    QByteArray uri; // as requested, with the query
    int status = 0; // e.g. 200, 206, 304, 404
    qint64 bodyBytes = 0; // body bytes sent
    QByteArray range; // request headers; empty when absent
    QByteArray ifRange;
    QByteArray ifNoneMatch;
    QByteArray ifModifiedSince;
    qint64 connection = 0; // nginx's serial number of the connection that carried it
    QByteArray protocol; // "HTTP/1.1", "HTTP/2.0"
};

// The real nginx serving a folder over HTTPS (TestCa certificate) on a free
// loopback port: static files with ETag, Last-Modified and Range support.
// Runs in the foreground as a child process; the destructor stops it, and it
// also ends when the thread that started it ends (start it on a thread that
// outlives it, normally the test's main thread).
// Call TestCa::trustInProcess() before connecting with Qt.
class NginxServer final {
public:
    struct Options {
        qint64 limitRateBytesPerSecond = 0; // > 0: every response is throttled to this rate
        QByteArray extraServerConfig; // appended inside the server { } block
        bool http2 = false; // offer HTTP/2 (ALPN "h2") beside HTTP/1.1
        QByteArray listenAddress = "127.0.0.1"; // another loopback address is not in the certificate
        QByteArray tlsProtocols = "TLSv1.2 TLSv1.3";
    };

    explicit NginxServer(const QString& rootDir);
    NginxServer(const QString& rootDir, const Options& options);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // Starts nginx and waits until it accepts connections (a few port retries).
    bool start();
    void stop();
    bool isRunning() const;
    QString errorText() const; // why start() failed, with nginx's error log

    quint16 port() const;
    QString baseUrl() const; // "https://localhost:PORT"
    QUrl url(const QString& path) const; // baseUrl() + path ("/a/b.bin")

    // The access log so far. Entries appear once a response has been sent,
    // so wait for them with QTRY_* when a client may still be finishing.
    QVector<NginxLogEntry> accessLog() const;
    QVector<NginxLogEntry> accessLog(const QByteArray& uri) const; // only entries for this uri
    void clearAccessLog();
    QString accessLogPath() const;
    QString errorLogPath() const;

private:
    bool startOnce(quint16 port, bool* portInUse);
    bool writeConfig(quint16 port);

    QString m_rootDir;
    Options m_options;
    std::unique_ptr<QTemporaryDir> m_prefix;
    QProcess m_process;
    quint16 m_port = 0;
    QString m_error;
};
