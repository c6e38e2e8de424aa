#pragma once

#include <QObject>
#include <QUrl>
#include <QVector>

class HttpConnection;

// The keep-alive connections of one thread: a download takes one for its
// server and gives it back when its answer is complete, so the files of a
// repair share a few TLS handshakes instead of one each.
class HttpSession final : public QObject {
    Q_OBJECT
public:
    explicit HttpSession(QObject* parent = nullptr);
    ~HttpSession() override;

    // An idle connection to the URL's server, or a new one. The caller
    // drives it and hands it back with release() (never deletes it).
    HttpConnection* acquire(const QUrl& url);
    // Kept for the next request when its last answer ended cleanly and
    // reusable is true; closed otherwise.
    void release(HttpConnection* connection, bool reusable);

private:
    QVector<HttpConnection*> m_idle;
};
