/*
 * Turns a blocking request function into checked byte ranges for a repair. Each answer passes a
 * chain of tests, and only a body that passes them all reaches the caller's sink. The validator of
 * the first answer that passes is kept and ties later calls to that version of the file, so one
 * object serves one file and one run of ranges.
 */
#include "gamefiles/serverrangesource.h"

ServerRangeSource::ServerRangeSource(qint64 fileSize, Request request)
    : m_fileSize(fileSize)
    , m_request(std::move(request))
{
}

bool ServerRangeSource::fail(const QString& error)
{
    m_error = error;
    return false;
}

bool ServerRangeSource::fetch(qint64 offset, qint64 length, const Sink& sink)
{
    // Both ends are inclusive: offset 100 and length 50 ask for bytes 100 to 149, which needs a
    // file of at least 150 bytes.
    const qint64 last = offset + length - 1;
    if (length <= 0 || last >= m_fileSize)
        return fail(QStringLiteral("range outside the file"));
    const RangeAnswer answer = m_request(offset, last, m_validator);
    // Counted before the answer is judged, so the bytes of a refused answer are in bytesReceived()
    // too.
    m_received += answer.body.size();
    if (!answer.answered)
        return fail(answer.errorText);
    if (answer.httpStatus == 200) {
        // Without a pinned validator the request carried no condition, so a 200 means the range
        // was ignored; with one, If-Range no longer matched.
        return fail(m_validator.isEmpty() ? QStringLiteral("HTTP 200: the server sends no ranges")
                                          : QStringLiteral("HTTP 200: the file changed on the server"));
    }
    if (answer.httpStatus != 206)
        return fail(QStringLiteral("HTTP %1 for a range").arg(answer.httpStatus));
    if (answer.first != offset || answer.last != last || answer.total != m_fileSize) {
        return fail(QStringLiteral("unexpected Content-Range %1-%2/%3 for %4-%5/%6")
                        .arg(answer.first)
                        .arg(answer.last)
                        .arg(answer.total)
                        .arg(offset)
                        .arg(last)
                        .arg(m_fileSize));
    }
    if (answer.body.size() != length)
        return fail(QStringLiteral("%1 bytes for a range of %2").arg(answer.body.size()).arg(length));
    // A weak ETag cannot guard a range; Last-Modified can.
    const bool strongEtag = !answer.etag.isEmpty() && !answer.etag.startsWith("W/");
    const QByteArray validator = strongEtag ? answer.etag : answer.lastModified;
    if (validator.isEmpty())
        return fail(QStringLiteral("no validator to keep the ranges of one version"));
    if (m_validator.isEmpty())
        m_validator = validator;
    else if (validator != m_validator)
        return fail(QStringLiteral("the file changed on the server"));
    return sink(answer.body.constData(), answer.body.size());
}
