#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <memory>

#include "httpconnection.h"
#include "httpsession.h"

class QTimer;

struct DownloadRequest {
    QUrl url;
    QString targetPath;
    qint64 expectedSize = -1; // >= 0: body must have exactly this size; a longer body is cut off and fails
    QByteArray expectedSha1; // hex, any case; empty: not checked
    qint64 maxBytes = -1; // >= 0: a file larger than this fails as it arrives (not retried)
    bool followRedirects = false;
    bool resume = false; // after a transient failure continue with Range + If-Range (ETag or Last-Modified)
    QByteArray ifNoneMatch; // conditional request; a 304 answer gives Status::NotModified and touches nothing
    QByteArray ifModifiedSince;
    int maxAttempts = 3; // transient failures (stall, reset, 408, 429, 5xx) retried with a growing pause
    int stallTimeoutMs = 30000; // no byte for this long: transient failure
    int minBytesPerSecond = 1024; // slower on average over a whole window: transient failure (0: never)
    int lowSpeedWindowMs = 30000;
    bool blake2b512 = false; // also hash the body with BLAKE2b-512 (minisign's prehash) while it arrives
};

struct DownloadResult {
    enum class Status { Ok, NotModified, Failed };
    Status status = Status::Failed;
    QString errorText; // network error text or the validator that failed
    int httpStatus = 0;
    qint64 bytes = 0;
    QByteArray etag, lastModified; // validators of the delivered file
    QByteArray blake2b512; // the file's 64-byte digest, when asked for and Ok
    bool ok() const { return status == Status::Ok; }
};

// One HTTP(S) GET into a file. The body goes to a new temporary file in the
// target's folder and is renamed over the target only when every validator
// passes, so a failed or hostile transfer never leaves a partial file behind
// and never writes through a symbolic link at the target.
class FileDownload final : public QObject {
    Q_OBJECT
public:
    FileDownload(HttpSession* session, const DownloadRequest& request, QObject* parent = nullptr);
    ~FileDownload() override;

    void start(); // asynchronous; finished() follows once
    DownloadResult runBlocking(); // start() and a local event loop until finished
    DownloadResult result() const;

signals:
    void progress(qint64 received, qint64 total); // whole-file figures; total -1 while unknown
    void finished();

private:
    struct State;

    void startAttempt();
    void sendRequest();
    bool onHead(const HttpResponseHead& head);
    bool followRedirect(const HttpResponseHead& head);
    bool onBody(const char* data, qint64 size);
    bool store(const char* data, qint64 size); // gathers the body into blocks
    bool writePending();
    void onDone(HttpConnection::Error error, const QString& text);
    void startOver();
    void reportProgress(bool always);
    void dropConnection();
    void fail(bool transient, const QString& error, int retryAfterMs = -1);
    void failForStatus(int status, const QString& reason, int retryAfterMs);
    void commit();
    void finish(DownloadResult::Status status, const QString& error = QString());
    qint64 wholeSize() const;

    QPointer<HttpSession> m_session;
    DownloadRequest m_request;
    DownloadResult m_result;
    std::unique_ptr<State> m_state;
    QPointer<HttpConnection> m_connection; // the session (its owner) may be destroyed first
    QTimer* m_retryTimer = nullptr;
    int m_attempt = 0;
    bool m_started = false;
    bool m_done = false;
};
