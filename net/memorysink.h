#pragma once

#include "net/sink.h"

// A document's body in memory: the bytes as sent, never more than maxBytes
// (or, with cutAtMax, the first maxBytes and the fetch counted as done).
// Only a 200 is the document; with a range, only a 206 for exactly that
// range (or that range shortened to the end of the file).
class MemorySink final : public Sink {
public:
    explicit MemorySink(const DocumentRequest& request);

    bool open(QString*) override { return true; }
    QList<QByteArray> startAttempt() override;
    HeadVerdict takeHead(const ResponseHead& head) override;
    std::optional<AttemptOutcome> judgeDropped(const ResponseHead&) override { return std::nullopt; }
    std::optional<AttemptOutcome> write(const char* data, qint64 size) override;
    AttemptOutcome complete(const ResponseHead& head) override;
    void close(bool delivered) override;

    qint64 received() const override { return m_body.size(); }
    qint64 attemptReceived() const override { return m_body.size(); }
    qint64 takenUp() const override { return 0; }
    qint64 wholeSize() const override { return m_length; }
    void describe(DownloadResult* result) const override;

    QByteArray takeBody() { return std::move(m_body); }
    ContentRange contentRange() const { return m_contentRange; } // of a 206 answer
    bool isRanged() const { return m_rangeFrom >= 0; }

private:
    bool servesRange(const ContentRange& range) const;

    qint64 m_maxBytes;
    qint64 m_expectedSize;
    bool m_cutAtMax;
    qint64 m_rangeFrom;
    qint64 m_rangeTo;
    QByteArray m_ifRange;
    QByteArray m_body;
    qint64 m_length = -1; // announced for this answer
    ContentRange m_contentRange;
    QByteArray m_etag;
    QByteArray m_lastModified;
};
