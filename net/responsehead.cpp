/*
 * Turns the header lines of one or more consecutive answers into a status, a list of fields and a
 * verdict for each line. The caller feeds read() one line at a time: a status line wipes the
 * previous answer's fields, and a blank line settles whether that head was interim, a redirect or
 * final. The getters look at the answer read last, so their values are settled once read() has
 * returned Head.
 */
#include "net/responsehead.h"

#include "net/httpfields.h"

ResponseHead::ResponseHead(bool followRedirects)
    : m_followRedirects(followRedirects)
{
}

// The fresh object also clears the error and the count of interim answers; only the redirect
// setting carries over.
void ResponseHead::reset()
{
    *this = ResponseHead(m_followRedirects);
}

ResponseHead::Line ResponseHead::refuse(const QString& error)
{
    m_error = error;
    return Line::Refused;
}

ResponseHead::Line ResponseHead::read(const QByteArray& line)
{
    // Counted before the line is looked at, so trailers use up the limit too; the blank line after
    // an interim or followed head sets it back to zero.
    m_headBytes += line.size();
    if (m_headBytes > MaxHeadBytes)
        return refuse(QStringLiteral("answer header too large"));
    if (line.startsWith("HTTP/")) { // the status line of another answer
        const QList<QByteArray> parts = line.trimmed().split(' ');
        m_status = parts.size() >= 2 ? parts.at(1).toInt() : 0;
        // "HTTP/1.1 404 Not Found" gives 404 and "Not Found"; a status line without a reason
        // leaves this empty.
        m_reason = parts.mid(2).join(' ');
        m_fields.clear();
        m_done = false;
        // Nothing here asks for another protocol; what follows would be read as a body forever.
        if (m_status == 101)
            return refuse(QStringLiteral("the server switched protocols (HTTP 101) unasked"));
        if (m_status >= 100 && m_status < 200 && ++m_interimAnswers > MaxInterimAnswers)
            return refuse(QStringLiteral("too many interim (1xx) answers"));
        return Line::Taken;
    }
    if (m_done) // trailers after a chunked body
        return Line::Taken;
    const QByteArray trimmed = line.trimmed();
    if (trimmed.isEmpty()) { // the end of a head
        if (m_status < 200) {
            m_headBytes = 0;
            return Line::Taken;
        }
        if (willBeFollowed()) {
            m_headBytes = 0;
            return Line::Redirect;
        }
        m_done = true;
        return Line::Head;
    }
    if (m_fields.size() >= MaxFields)
        return refuse(QStringLiteral("answer header too large"));
    const int colon = trimmed.indexOf(':');
    // Names are stored in lower case because field() compares exactly. A line with no colon, or
    // with nothing before it, is dropped.
    if (colon > 0)
        m_fields.append(qMakePair(trimmed.left(colon).trimmed().toLower(), trimmed.mid(colon + 1).trimmed()));
    return Line::Taken;
}

bool ResponseHead::willBeFollowed() const
{
    const int s = m_status;
    // A redirect status without a Location has nowhere to lead, so its head counts as the final
    // one.
    return m_followRedirects && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308)
        && !field("location").isEmpty();
}

QByteArray ResponseHead::field(const QByteArray& lowerName) const
{
    for (const auto& field : m_fields) {
        if (field.first == lowerName)
            return field.second;
    }
    return QByteArray();
}

qint64 ResponseHead::contentLength() const
{
    bool ok = false;
    const qint64 length = field("content-length").toLongLong(&ok);
    return ok && length >= 0 && field("transfer-encoding").isEmpty() ? length : -1;
}

ContentRange ResponseHead::contentRange() const
{
    return HttpFields::contentRange(field("content-range"));
}

int ResponseHead::retryAfterMs() const
{
    return HttpFields::retryAfterMs(field("retry-after"));
}

QByteArray ResponseHead::rangeValidator() const
{
    const QByteArray etag = field("etag");
    if (!etag.isEmpty() && !etag.startsWith("W/")) // a weak ETag cannot guard a range
        return etag;
    return field("last-modified");
}
