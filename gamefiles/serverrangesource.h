#pragma once

#include "gamefiles/rangesource.h"

#include <QByteArray>

// What came back for one range request, as the transfer layer saw it.
struct RangeAnswer {
    bool answered = false; // an HTTP answer came (whatever its status); false: errorText says why not
    QString errorText;
    int httpStatus = 0;
    qint64 first = -1, last = -1, total = -1; // its Content-Range; total -1 for "*"
    QByteArray etag, lastModified;
    QByteArray body; // of a 206 answer only
};

// A block repair's ranges from the update server. The first answer's
// validator (a strong ETag, else Last-Modified) is pinned and sent with
// If-Range on every later request, so a file replaced on the server while
// the repair runs gets a 200 answer instead of a piece of the new version,
// and the repair falls back to the whole file. Anything but a 206 with
// exactly the range asked for, of a file of the expected size, fails too.
class ServerRangeSource final : public RangeSource {
public:
    // One GET of bytes [from, to] with If-Range when ifRange is not empty; blocking.
    using Request = std::function<RangeAnswer(qint64 from, qint64 to, const QByteArray& ifRange)>;

    ServerRangeSource(qint64 fileSize, Request request);

    bool fetch(qint64 offset, qint64 length, const Sink& sink) override;
    QString errorText() const override { return m_error; }
    qint64 bytesReceived() const override { return m_received; }

private:
    bool fail(const QString& error);

    qint64 m_fileSize;
    Request m_request;
    QByteArray m_validator;
    QString m_error;
    qint64 m_received = 0;
};
