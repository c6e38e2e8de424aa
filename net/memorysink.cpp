/*
 * Collects an answer's body in memory under a size cap. startAttempt() empties the buffer and
 * builds the range fields, takeHead() decides from status and sizes whether the body is wanted,
 * write() appends chunks up to the cap, and complete() compares what arrived with the announced
 * and expected sizes. The requested range and the size limits are fixed at construction; the body,
 * its length and the etag change with the answers.
 */
#include "net/memorysink.h"

#include "net/responsehead.h"

MemorySink::MemorySink(const DocumentRequest& request)
    : m_maxBytes(request.maxBytes)
    , m_expectedSize(request.expectedSize)
    , m_cutAtMax(request.cutAtMax)
    , m_rangeFrom(request.rangeFrom)
    , m_rangeTo(request.rangeTo)
    , m_ifRange(request.ifRange)
{
}

QList<QByteArray> MemorySink::startAttempt()
{
    // Each attempt begins again at the first byte asked for; nothing from a failed one is kept.
    m_body.clear();
    if (m_rangeFrom < 0)
        return {};
    QList<QByteArray> fields { "Range: bytes=" + QByteArray::number(m_rangeFrom) + '-'
        + (m_rangeTo >= 0 ? QByteArray::number(m_rangeTo) : QByteArray()) };
    if (!m_ifRange.isEmpty())
        fields.append("If-Range: " + m_ifRange);
    return fields;
}

// A range past the end comes back shortened to the end.
bool MemorySink::servesRange(const ContentRange& range) const
{
    // Asked for 100-199 of a 150-byte file, 100-149/150 passes, while 100-120/150 does not, as it
    // stops short of both the end asked for and the file's end.
    const bool toTheEnd = range.total >= 0 && range.last == range.total - 1;
    return range.isValid() && range.first == m_rangeFrom
        && (m_rangeTo < 0 ? (range.total < 0 || toTheEnd)
                          : (range.last == m_rangeTo || (toTheEnd && range.last < m_rangeTo)));
}

Sink::HeadVerdict MemorySink::takeHead(const ResponseHead& head)
{
    const bool ranged = m_rangeFrom >= 0;
    const int status = head.status();
    qint64 length = head.contentLength();
    if (status == 200 || status == 206) {
        m_etag = head.field("etag");
        m_lastModified = head.field("last-modified");
    }
    if (status == 206) {
        m_contentRange = head.contentRange();
        if (!ranged)
            return HeadVerdict::stop(
                AttemptOutcome::failure(false, QStringLiteral("unexpected partial content (HTTP 206)")));
        if (!servesRange(m_contentRange))
            return HeadVerdict::stop(AttemptOutcome::of(AttemptOutcome::Kind::RangeNotServed));
        // Both ends count, so 100-199 is 100 bytes; the size checks below then apply to the range,
        // not the whole file.
        length = m_contentRange.last - m_contentRange.first + 1;
    } else if (ranged && (status == 200 || status == 416)) {
        return HeadVerdict::stop(AttemptOutcome::of(AttemptOutcome::Kind::RangeNotServed));
    } else if (status != 200) {
        return HeadVerdict::drop();
    }
    if (m_expectedSize >= 0 && length >= 0 && length != m_expectedSize) {
        return HeadVerdict::stop(AttemptOutcome::failure(false,
            QStringLiteral("size mismatch: the server announces %1 bytes, expected %2").arg(length).arg(m_expectedSize))
                                     .against(AttemptOutcome::Blame::Body));
    }
    // An answer without a length passes here and is held to the cap in write().
    if (length > m_maxBytes && !m_cutAtMax)
        return HeadVerdict::stop(AttemptOutcome::failure(false, QStringLiteral("more than %1 bytes").arg(m_maxBytes)));
    m_length = length;
    return HeadVerdict::take();
}

std::optional<AttemptOutcome> MemorySink::write(const char* data, qint64 size)
{
    if (m_body.size() + size <= m_maxBytes) {
        m_body.append(data, int(size));
        return std::nullopt;
    }
    if (!m_cutAtMax)
        return AttemptOutcome::failure(false, QStringLiteral("more than %1 bytes").arg(m_maxBytes));
    // With a cap of 10 and 8 bytes held, a chunk of 5 adds only 2.
    m_body.append(data, int(m_maxBytes - m_body.size()));
    return AttemptOutcome::of(AttemptOutcome::Kind::Delivered); // cut at the cap, as asked
}

AttemptOutcome MemorySink::complete(const ResponseHead& head)
{
    const qint64 length = head.contentLength();
    // Tested before the expected size, so a body cut short is blamed on the server rather than on
    // its content.
    if (length >= 0 && m_body.size() != length) {
        return AttemptOutcome::failure(
            true, QStringLiteral("connection closed after %1 of %2 bytes").arg(m_body.size()).arg(length))
            .against(AttemptOutcome::Blame::Server);
    }
    if (m_expectedSize >= 0 && m_body.size() != m_expectedSize) {
        return AttemptOutcome::failure(
            false, QStringLiteral("size mismatch: got %1 bytes, expected %2").arg(m_body.size()).arg(m_expectedSize))
            .against(AttemptOutcome::Blame::Body);
    }
    return AttemptOutcome::of(AttemptOutcome::Kind::Delivered);
}

void MemorySink::close(bool delivered)
{
    // takeBody() is left with nothing after a failure.
    if (!delivered)
        m_body.clear();
}

void MemorySink::describe(DownloadResult* result) const
{
    result->etag = m_etag;
    result->lastModified = m_lastModified;
}
