#pragma once

#include "httpconnection.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class HttpSession;

// One GET of a small document (the file manifest, a signature) into memory,
// through the launcher's own HTTP client: the bytes as sent (no decoding, so
// no compression bomb), bounded answer heads, a byte limit checked as the
// body arrives, and the stall and low-speed rules of every transfer. Only a
// 200 answer counts; redirects are not followed.
class MemoryFetch final : public QObject {
    Q_OBJECT
public:
    MemoryFetch(HttpSession* session, const QUrl& url, qint64 maxBytes, int stallTimeoutMs, QObject* parent = nullptr);
    ~MemoryFetch() override;

    void start(); // asynchronous; finished() follows once
    bool isDone() const { return m_done; }
    QByteArray takeBody() { return std::move(m_body); }
    QString errorText() const { return m_error; } // empty on success

signals:
    void finished();

private:
    bool onHead(const HttpResponseHead& head);
    bool onBody(const char* data, qint64 size);
    void onDone(HttpConnection::Error error, const QString& text);
    void dropConnection(bool reusable);
    void finish(const QString& error);

    QPointer<HttpSession> m_session;
    QUrl m_url;
    qint64 m_maxBytes;
    int m_stallTimeoutMs;
    QPointer<HttpConnection> m_connection;
    QByteArray m_body;
    QString m_error;
    bool m_started = false;
    bool m_done = false;
};
