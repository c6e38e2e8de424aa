#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QVector>

#include <memory>

// Beware: Qt 5.15 sometimes finishes a reply whose body was cut short before
// its Content-Length (resetAfterBytes) with NoError; only a size check on the
// client side catches that.
//
// One scripted answer. The server adds Content-Length (unless omitted, endless
// or given in headers) and "Connection: close", and closes after each response
// (unless keepAlive).
struct ScriptedResponse {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers; // extra headers, sent as given
    QByteArray body;

    bool omitContentLength = false; // body delimited by closing the connection
    bool endlessBody = false; // body repeats forever (no Content-Length unless set in headers)
    qint64 stallAfterBytes = -1; // >= 0: send this many body bytes, then nothing, connection kept open
    qint64 resetAfterBytes = -1; // >= 0: send this many body bytes, then reset the connection (RST)
    bool noResponse = false; // read the request and never answer
    bool honourRange = true; // "Range: bytes=N-" / "bytes=N-M" on a 200: 206 + Content-Range (416 past the end)
    int delayMs = 0; // wait this long before the status line
    int interimAnswers = 0; // "100 Continue" answers before the real one; -1: nothing but those, forever
    int trickleMs = 0; // > 0: the body one byte at a time, this many ms apart
    int trickleBytes = 1; // with trickleMs: this many bytes at a time (bursts with pauses between)
    bool keepAlive = false; // no "Connection: close": the connection then waits for the next request
    // Stray bytes after the body. On a kept connection they reach the client just ahead of the
    // next answer (sent once the next request has come), as from a server that miscounts.
    QByteArray trailingBytes;
    bool holdOpen = false; // after the answer, nothing more, and the connection stays open

    static ScriptedResponse ok(const QByteArray& body);
    static ScriptedResponse error(int status, const QByteArray& retryAfter = {}); // Retry-After when not empty
    static ScriptedResponse redirect(const QByteArray& location, int status = 302);
    ScriptedResponse& header(const QByteArray& name, const QByteArray& value); // chains
};

struct RecordedRequest {
    QByteArray method;
    QByteArray target; // as sent: path and query
    QString path; // path only (the route key)
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
};

class ScriptedHttpEngine;
struct ScriptedHttpShared;
class QThread;

// HTTP(S) server on 127.0.0.1 port 0 that answers each path with scripted
// responses, for fault injection. Unknown paths get 404.
//
// Threading: by default it runs on the thread that calls start() and needs
// that thread's event loop (QTRY_*, qWaitFor, a QEventLoop): fine when the
// code under test blocks only worker threads. With Options::ownThread it
// runs on its own QThread, for code that blocks the calling thread. Routes,
// counts and records are safe to use from any thread at any time.
class ScriptedHttpServer final {
public:
    struct Options {
        bool tls = false; // HTTPS with the TestCa certificate (call TestCa::trustInProcess())
        bool ownThread = false; // run on a QThread of its own
    };

    ScriptedHttpServer();
    ~ScriptedHttpServer(); // stops; open connections are closed
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    bool start(); // plain HTTP, caller's thread
    bool start(const Options& options);
    quint16 port() const;
    QString baseUrl() const; // "http://127.0.0.1:PORT" or "https://localhost:PORT"
    QUrl url(const QString& path) const; // baseUrl() + path

    // Every request to path gets response.
    void setRoute(const QString& path, const ScriptedResponse& response);
    // Request n (0-based) to path gets responses[n]; later ones get the last.
    void setRoute(const QString& path, const QVector<ScriptedResponse>& responses);
    void removeRoute(const QString& path);

    int requestCount(const QString& path) const;
    int totalRequestCount() const;
    QVector<RecordedRequest> requests() const; // in arrival order
    QVector<RecordedRequest> requests(const QString& path) const;
    void clearRecords(); // also restarts the response sequences

    // Connections currently open (e.g. stalled ones the client has not dropped yet).
    int openConnections() const;

private:
    std::shared_ptr<ScriptedHttpShared> m_shared;
    ScriptedHttpEngine* m_engine = nullptr;
    QThread* m_thread = nullptr;
    bool m_tls = false;
    quint16 m_port = 0;
};
