#include "net/transfer.h"

#include "net/filesink.h"
#include "net/httpfields.h"

namespace {

// An error page has no business being this long.
constexpr qint64 MaxDiscardedBytes = 1024 * 1024;
constexpr long MaxRedirects = 5;
// TLS hands the body over in pieces of 16 KiB; a progress report for each is
// more than any listener shows.
constexpr qint64 ProgressStepBytes = 256 * 1024;
constexpr long ReceiveBufferBytes = 128 * 1024;
// curl's clock and ours may disagree by a little on when the time ran out.
constexpr qint64 DeadlineSlackMs = 50;

bool isTransientStatus(int status)
{
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

bool isHttpUrl(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty()
        && (scheme == QLatin1String("https") || scheme == QLatin1String("http"));
}

// curl's own low-speed check: under 1 byte/s for a second longer than a stall.
int backstopSeconds(const TransferLimits& limits)
{
    return qMax(1, (limits.stallTimeoutMs + 999) / 1000) + 1;
}

int versionNumber(long version)
{
    switch (version) {
    case CURL_HTTP_VERSION_1_0:
        return 10;
    case CURL_HTTP_VERSION_1_1:
        return 11;
    case CURL_HTTP_VERSION_2_0:
        return 20;
    case CURL_HTTP_VERSION_3:
        return 30;
    default:
        return 0;
    }
}

} // namespace

Transfer::Transfer(const DownloadRequest& request)
    : m_request(request)
    , m_pace(request.limits)
    , m_retry(request.limits)
    , m_head(request.followRedirects)
{
    m_clock.start();
}

Transfer::Transfer(const DocumentRequest& request)
    : m_document(true)
    , m_cutAtMax(request.cutAtMax)
    , m_rangeFrom(request.rangeFrom)
    , m_rangeTo(request.rangeTo)
    , m_ifRange(request.ifRange)
{
    m_request.url = request.url;
    m_request.maxBytes = request.maxBytes;
    m_request.followRedirects = request.followRedirects;
    m_request.limits = request.limits;
    m_pace = PaceMeter(request.limits);
    m_retry = RetryPolicy(request.limits);
    m_head = ResponseHead(m_request.followRedirects);
    m_clock.start();
}

Transfer::~Transfer()
{
    dropHandle();
}

void Transfer::dropHandle()
{
    if (m_easy)
        curl_easy_cleanup(m_easy);
    m_easy = nullptr;
    curl_slist_free_all(m_fields);
    m_fields = nullptr;
}

CURL* Transfer::startAttempt(const QString& caFile)
{
    if (m_done || expireIfLate())
        return nullptr;
    if (m_retry.attempts() == 0) {
        if (!isHttpUrl(m_request.url)) {
            finish(DownloadResult::Status::Failed,
                QStringLiteral("unsupported address %1").arg(m_request.url.toDisplayString()));
            return nullptr;
        }
        if (!m_document) {
            // A resumable body goes to one fixed name, which a run killed half way leaves to the next.
            const QByteArray resumeKey = m_request.resume ? m_request.url.toEncoded() : QByteArray();
            m_sink.reset(
                new FileSink(m_request.targetPath, !m_request.expectedSha1.isEmpty(), m_request.blake2b512, resumeKey));
            QString error;
            if (!m_sink->open(&error)) {
                m_sink.reset();
                finish(DownloadResult::Status::Failed, error);
                return nullptr;
            }
            if (m_sink->resumedBytes() > 0) {
                // Without a validator only the whole file's digest tells bytes of another version apart.
                m_rangeValidator = m_sink->validator();
                if (m_rangeValidator.isEmpty() && m_request.expectedSha1.isEmpty())
                    m_sink->startOver();
                m_takenUp = m_sink->resumedBytes();
            }
        }
    }
    m_retry.attemptStarted();
    dropHandle();

    // The bytes as stored: sizes and digests are of the file, not of an encoding.
    QList<QByteArray> fields { "Accept-Encoding: identity" };
    if (m_document) {
        m_body.clear();
        if (m_rangeFrom >= 0) {
            fields.append("Range: bytes=" + QByteArray::number(m_rangeFrom) + '-'
                + (m_rangeTo >= 0 ? QByteArray::number(m_rangeTo) : QByteArray()));
            if (!m_ifRange.isEmpty())
                fields.append("If-Range: " + m_ifRange);
        }
    } else {
        const qint64 written = m_sink->written();
        m_rangeSent = m_request.resume && written > 0 && (!m_rangeValidator.isEmpty() || m_takenUp > 0);
        if (!m_rangeSent && written > 0)
            m_sink->startOver();
        m_attemptStart = m_sink->written();
        if (m_rangeSent) {
            fields.append("Range: bytes=" + QByteArray::number(written) + '-');
            if (!m_rangeValidator.isEmpty())
                fields.append("If-Range: " + m_rangeValidator);
        }
        m_conditionalSent = written == 0 && (!m_request.ifNoneMatch.isEmpty() || !m_request.ifModifiedSince.isEmpty());
        if (written == 0 && !m_request.ifNoneMatch.isEmpty())
            fields.append("If-None-Match: " + m_request.ifNoneMatch);
        if (written == 0 && !m_request.ifModifiedSince.isEmpty())
            fields.append("If-Modified-Since: " + m_request.ifModifiedSince);
    }
    for (const QByteArray& field : qAsConst(fields)) {
        // A validator from a server never smuggles in a line of its own.
        if (field.contains('\r') || field.contains('\n')) {
            finish(DownloadResult::Status::Failed, QStringLiteral("unsafe request header"));
            return nullptr;
        }
        m_fields = curl_slist_append(m_fields, field.constData());
    }

    m_head.reset();
    m_accepting = false;
    m_discarding = false;
    m_discarded = 0;
    m_contentLength = -1;
    m_refusedLocation.clear();
    m_verdict.reset();
    m_curlError[0] = '\0';
    m_pace.start(m_clock.elapsed());

    const TransferLimits& limits = m_request.limits;
    const bool tls = m_request.url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;

    CURL* easy = curl_easy_init();
    m_easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, m_request.url.toEncoded().constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Never from HTTPS down to HTTP.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, m_request.followRedirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MaxRedirects);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_fields);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::headerCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::bodyCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_curlError);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, ReceiveBufferBytes);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.isEmpty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.toLocal8Bit().constData());
#ifdef Q_OS_WIN
    else
        curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
#endif
    long connectTimeoutMs = qMax(1000, limits.stallTimeoutMs);
    if (limits.totalTimeoutMs > 0) {
        const long left = long(msToDeadline());
        connectTimeoutMs = qMin(connectTimeoutMs, left);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, left);
    }
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    // The pace is judged in the progress callback. curl's own check (under 1 byte/s for a second
    // longer than a stall) only stands behind it, and makes curl look at a quiet transfer every
    // second, so the callback runs.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::progressCallback);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long(backstopSeconds(limits)));
    // Wait for a connection that may carry several transfers at once rather than open another.
    // Only TLS tells that early (ALPN); over plain HTTP each would wait for the answer before.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, tls ? 1L : 0L);
    // A proxy's own answer to CONNECT is not the server's.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (m_freshConnect)
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    return easy;
}

size_t Transfer::headerCallback(char* data, size_t size, size_t count, void* self)
{
    const size_t bytes = size * count;
    auto* transfer = static_cast<Transfer*>(self);
    return transfer->onHeaderLine(QByteArray::fromRawData(data, int(bytes))) ? bytes : 0;
}

size_t Transfer::bodyCallback(char* data, size_t size, size_t count, void* self)
{
    const size_t bytes = size * count;
    auto* transfer = static_cast<Transfer*>(self);
    return transfer->onBody(data, qint64(bytes)) ? bytes : 0;
}

int Transfer::progressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<Transfer*>(self)->onPace() ? 0 : 1;
}

bool Transfer::onPace()
{
    if (m_verdict)
        return true; // already refused through the data callbacks
    const PaceMeter::Verdict pace = m_pace.check(m_clock.elapsed());
    if (!pace.fine())
        m_verdict = AttemptOutcome::failure(true, pace.why);
    return pace.fine();
}

bool Transfer::onHeaderLine(const QByteArray& line)
{
    if (m_verdict)
        return false;
    m_pace.received(m_clock.elapsed(), line.size());
    switch (m_head.read(line)) {
    case ResponseHead::Line::Taken:
        return true;
    case ResponseHead::Line::Redirect:
        m_refusedLocation = m_head.field("location"); // should curl refuse to follow it
        return true;
    case ResponseHead::Line::Head:
        return onHead();
    case ResponseHead::Line::Refused:
        break;
    }
    m_verdict = AttemptOutcome::failure(false, m_head.error());
    return false;
}

bool Transfer::onHead()
{
    m_result.httpStatus = m_head.status();
    m_contentLength = m_head.contentLength();
    const bool accept = m_document ? onDocumentHead() : onFileHead();
    if (accept && m_accepting)
        m_progressDue = true;
    return accept;
}

bool Transfer::onFileHead()
{
    const qint64 written = m_sink->written();
    if (m_head.status() == 200) {
        if (written > 0) { // the server ignored the range (or the file changed)
            m_sink->startOver();
            m_attemptStart = 0;
            m_takenUp = 0;
        }
        m_announcedTotal = m_contentLength;
    } else if (m_head.status() == 206) {
        const ContentRange range = m_head.contentRange();
        if (!m_rangeSent || !range.isValid() || range.first != written) {
            m_verdict = AttemptOutcome::failure(false, QStringLiteral("unexpected partial content (HTTP 206)"));
            return false;
        }
        m_announcedTotal
            = range.total >= 0 ? range.total : (m_contentLength >= 0 ? written + m_contentLength : qint64(-1));
    } else {
        // Errors, 304 and anything unexpected: the body is read and dropped,
        // and the outcome decided once the answer has ended.
        m_discarding = true;
        return true;
    }

    const qint64 total = m_announcedTotal;
    if (m_request.maxBytes >= 0 && total > m_request.maxBytes) {
        m_result.overMaxBytes = true;
        m_result.totalBytes = total;
        m_verdict = AttemptOutcome::failure(false,
            QStringLiteral("the server announces %1 bytes, more than the allowed %2 bytes")
                .arg(total)
                .arg(m_request.maxBytes));
        return false;
    }
    if (m_request.expectedSize >= 0 && total >= 0 && total != m_request.expectedSize) {
        m_verdict = AttemptOutcome::failure(false,
            QStringLiteral("size mismatch: the server announces %1 bytes, expected %2")
                .arg(total)
                .arg(m_request.expectedSize));
        return false;
    }
    const QByteArray etag = m_head.field("etag");
    const QByteArray lastModified = m_head.field("last-modified");
    if (m_head.status() == 200 || !etag.isEmpty() || !lastModified.isEmpty()) {
        m_result.etag = etag;
        m_result.lastModified = lastModified;
    }
    const QByteArray validator = m_head.rangeValidator();
    if (!validator.isEmpty())
        m_rangeValidator = validator;
    else if (m_head.status() == 200)
        m_rangeValidator.clear();
    m_sink->setValidator(m_rangeValidator);
    m_accepting = true;
    return true;
}

bool Transfer::onDocumentHead()
{
    const bool ranged = m_rangeFrom >= 0;
    qint64 length = m_contentLength;
    if (m_head.status() == 200 || m_head.status() == 206) {
        m_result.etag = m_head.field("etag");
        m_result.lastModified = m_head.field("last-modified");
    }
    if (m_head.status() == 206) {
        m_contentRange = m_head.contentRange();
        const ContentRange& range = m_contentRange;
        // A range past the end comes back shortened to the end.
        const bool toTheEnd = range.total >= 0 && range.last == range.total - 1;
        const bool matches = range.isValid() && range.first == m_rangeFrom
            && (m_rangeTo < 0 ? (range.total < 0 || toTheEnd)
                              : (range.last == m_rangeTo || (toTheEnd && range.last < m_rangeTo)));
        if (!ranged) {
            m_verdict = AttemptOutcome::failure(false, QStringLiteral("unexpected partial content (HTTP 206)"));
            return false;
        }
        if (!matches) {
            m_verdict = AttemptOutcome::of(AttemptOutcome::Kind::RangeNotServed);
            return false;
        }
        length = range.last - range.first + 1;
    } else if (ranged && (m_head.status() == 200 || m_head.status() == 416)) {
        m_verdict = AttemptOutcome::of(AttemptOutcome::Kind::RangeNotServed);
        return false;
    } else if (m_head.status() != 200) {
        m_discarding = true;
        return true;
    }
    if (length > m_request.maxBytes && !m_cutAtMax) {
        m_verdict = AttemptOutcome::failure(false, QStringLiteral("more than %1 bytes").arg(m_request.maxBytes));
        return false;
    }
    m_announcedTotal = length;
    m_accepting = true;
    return true;
}

bool Transfer::onBody(const char* data, qint64 size)
{
    if (m_verdict)
        return false;
    m_pace.received(m_clock.elapsed(), size);
    if (m_discarding) {
        m_discarded += size;
        if (m_discarded > MaxDiscardedBytes) {
            m_verdict = judgeAnswer();
            return false;
        }
        return true;
    }
    if (!m_accepting)
        return true;
    if (m_document) {
        if (m_body.size() + size > m_request.maxBytes) {
            if (m_cutAtMax) {
                m_body.append(data, int(m_request.maxBytes - m_body.size()));
                m_verdict = AttemptOutcome::of(AttemptOutcome::Kind::Delivered); // cut at the cap, as asked
                return false;
            }
            m_verdict = AttemptOutcome::failure(false, QStringLiteral("more than %1 bytes").arg(m_request.maxBytes));
            return false;
        }
        m_body.append(data, int(size));
        return true;
    }
    const qint64 written = m_sink->written();
    if (m_request.expectedSize >= 0 && written + size > m_request.expectedSize) {
        m_verdict = AttemptOutcome::failure(
            false, QStringLiteral("body longer than the expected %1 bytes").arg(m_request.expectedSize));
        return false;
    }
    if (m_request.maxBytes >= 0 && written + size > m_request.maxBytes) {
        m_result.overMaxBytes = true;
        m_result.totalBytes = wholeSize();
        m_verdict
            = AttemptOutcome::failure(false, QStringLiteral("more than the allowed %1 bytes").arg(m_request.maxBytes));
        return false;
    }
    if (!m_sink->write(data, size, wholeSize())) {
        m_verdict = AttemptOutcome::failure(false, QStringLiteral("write error: %1").arg(m_sink->errorString()));
        return false;
    }
    const qint64 now = m_sink->written();
    if (now - m_reported >= ProgressStepBytes || now == wholeSize())
        m_progressDue = true;
    return true;
}

// The answer was not the body: 304, an HTTP error or something unexpected.
AttemptOutcome Transfer::judgeAnswer()
{
    const int status = m_head.status();
    if (status == 304 && m_conditionalSent && !m_document)
        return AttemptOutcome::of(AttemptOutcome::Kind::NotModified);
    if (status == 416 && m_rangeSent) {
        m_rangeValidator.clear(); // what we hold no longer fits: fetch it whole
        m_takenUp = 0;
        return AttemptOutcome::failure(true, QStringLiteral("HTTP 416 for a resumed transfer"));
    }
    if (status >= 400) {
        return AttemptOutcome::failure(isTransientStatus(status),
            QStringLiteral("HTTP %1 %2").arg(status).arg(QString::fromLatin1(m_head.reason())).trimmed(),
            m_head.retryAfterMs());
    }
    if (status >= 300 && status < 400 && status != 304)
        return AttemptOutcome::failure(false, QStringLiteral("HTTP %1: redirect not followed").arg(status));
    return AttemptOutcome::failure(false, QStringLiteral("unexpected HTTP status %1").arg(status));
}

bool Transfer::attemptEnded(CURLcode code)
{
    long version = 0;
    if (m_easy && curl_easy_getinfo(m_easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK && version != 0)
        m_result.httpVersion = versionNumber(version);
    long connects = -1;
    m_reusedConnection
        = m_easy && curl_easy_getinfo(m_easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects == 0;
    // A kept connection that failed an attempt is not trusted with the next one.
    m_freshConnect = m_reusedConnection && code != CURLE_OK;
    const bool over = settle(judgeAttempt(code));
    dropHandle();
    return over;
}

// Everything known of the attempt that just ended (the verdict taken while
// the answer arrived, curl's code, the checks of a complete body) as one outcome.
AttemptOutcome Transfer::judgeAttempt(CURLcode code)
{
    if (code == CURLE_OK && !m_verdict && m_head.isDone() && !m_accepting)
        m_verdict = judgeAnswer();
    if (m_verdict)
        return *m_verdict;
    if (code == CURLE_OK) {
        if (!m_head.isDone())
            return AttemptOutcome::failure(true, QStringLiteral("no answer"));
        return m_document ? completeDocument() : completeFile();
    }
    AttemptOutcome outcome = judgeCurlFailure(code);
    outcome.connectionFault = code != CURLE_OPERATION_TIMEDOUT;
    return outcome;
}

AttemptOutcome Transfer::judgeCurlFailure(CURLcode code) const
{
    const QString curlText = QString::fromLocal8Bit(m_curlError[0] ? m_curlError : curl_easy_strerror(code));
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: {
        if (m_retry.hasDeadline() && msToDeadline() <= DeadlineSlackMs)
            return AttemptOutcome::failure(false, m_retry.outOfTimeText());
        // A connection not made in time, or curl's own check behind ours.
        const qint64 quietMs = m_pace.quietMs(m_clock.elapsed());
        if (quietMs >= m_request.limits.stallTimeoutMs)
            return AttemptOutcome::failure(true, QStringLiteral("no data for %1 ms").arg(quietMs));
        return AttemptOutcome::failure(
            true, QStringLiteral("under 1 byte/s for %1 s").arg(backstopSeconds(m_request.limits)));
    }
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        if (m_accepting && m_contentLength >= 0) {
            return AttemptOutcome::failure(true,
                QStringLiteral("connection closed after %1 of %2 bytes")
                    .arg(received() - (m_document ? 0 : m_attemptStart))
                    .arg(m_contentLength));
        }
        return AttemptOutcome::failure(true, curlText);
    case CURLE_TOO_MANY_REDIRECTS:
        return AttemptOutcome::failure(false, QStringLiteral("too many redirects"));
    case CURLE_UNSUPPORTED_PROTOCOL:
        if (!m_refusedLocation.isEmpty()) {
            return AttemptOutcome::failure(false,
                QStringLiteral("HTTP %1: redirect to %2 refused (only HTTPS from HTTPS)")
                    .arg(m_head.status())
                    .arg(QString::fromLatin1(m_refusedLocation)));
        }
        if (m_head.status() == 0)
            return AttemptOutcome::failure(false, QStringLiteral("the answer does not start with an HTTP status line"));
        return AttemptOutcome::failure(false, curlText);
    default:
        return AttemptOutcome::failure(false, serverFaultText(code, curlText));
    }
}

// curl names some of a server's faults after what they did inside curl ("Out of memory" for a
// header line past its limit); say what the server did instead.
QString Transfer::serverFaultText(CURLcode code, const QString& curlText) const
{
    if (!m_head.isDone()) {
        switch (code) {
        case CURLE_OUT_OF_MEMORY:
            return QStringLiteral("the answer's head broke a limit: a header line longer than 100 KiB");
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_URL_MALFORMAT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_WRITE_ERROR:
            return QStringLiteral("the answer's head could not be read (HTTP %1): %2")
                .arg(m_head.status())
                .arg(curlText);
        default:
            break;
        }
    }
    return QStringLiteral("%1 (curl error %2)").arg(curlText).arg(int(code));
}

// Acts on the outcome: the fetch ends, or another attempt is due. True when over.
bool Transfer::settle(const AttemptOutcome& outcome)
{
    switch (outcome.kind) {
    case AttemptOutcome::Kind::Delivered:
        return finish(DownloadResult::Status::Ok);
    case AttemptOutcome::Kind::NotModified:
        return finish(DownloadResult::Status::NotModified);
    case AttemptOutcome::Kind::RangeNotServed:
        m_rangeNotServed = true;
        m_body.clear();
        m_done = true;
        return true;
    case AttemptOutcome::Kind::Transient:
    case AttemptOutcome::Kind::Final:
    case AttemptOutcome::Kind::StartOverWhole:
        break;
    }
    const RetryPolicy::Next next = m_retry.afterFailure(outcome, m_reusedConnection, m_clock.elapsed());
    if (!next.again)
        return finish(DownloadResult::Status::Failed, next.error);
    m_retryPauseMs = next.pauseMs;
    m_result.errorText = outcome.why;
    return false;
}

AttemptOutcome Transfer::completeFile()
{
    const qint64 written = m_sink->written();
    if (m_contentLength < 0 && m_request.expectedSize >= 0 && written < m_request.expectedSize)
        return AttemptOutcome::failure(
            true, QStringLiteral("connection closed after %1 of %2 bytes").arg(written).arg(m_request.expectedSize));
    if (m_request.expectedSize >= 0 && written != m_request.expectedSize) {
        return AttemptOutcome::failure(
            false, QStringLiteral("size mismatch: got %1 bytes, expected %2").arg(written).arg(m_request.expectedSize));
    }
    if (!m_request.expectedSha1.isEmpty()) {
        const QByteArray actual = m_sink->sha1Hex();
        if (actual != m_request.expectedSha1.trimmed().toLower() && m_takenUp > 0)
            return startOverWhole();
        if (actual != m_request.expectedSha1.trimmed().toLower()) {
            return AttemptOutcome::failure(false,
                QStringLiteral("SHA-1 mismatch: got %1, expected %2")
                    .arg(QString::fromLatin1(actual), QString::fromLatin1(m_request.expectedSha1)));
        }
    }
    const QByteArray blake2b512 = m_request.blake2b512 ? m_sink->blake2b512() : QByteArray();
    QString error;
    if (m_request.blake2b512 && m_request.checkDigest) {
        error = m_request.checkDigest(blake2b512);
        if (!error.isEmpty() && m_takenUp > 0)
            return startOverWhole();
        if (!error.isEmpty())
            return AttemptOutcome::failure(false, error);
    }
    if (!m_sink->commit(&error))
        return AttemptOutcome::failure(false, error);
    m_result.blake2b512 = blake2b512;
    if (m_reported != written) // the last piece of a body of unknown length
        m_progressDue = true;
    return AttemptOutcome::of(AttemptOutcome::Kind::Delivered);
}

AttemptOutcome Transfer::completeDocument()
{
    if (m_contentLength >= 0 && m_body.size() != m_contentLength) {
        return AttemptOutcome::failure(
            true, QStringLiteral("connection closed after %1 of %2 bytes").arg(m_body.size()).arg(m_contentLength));
    }
    return AttemptOutcome::of(AttemptOutcome::Kind::Delivered);
}

bool Transfer::finish(DownloadResult::Status status, const QString& error)
{
    m_done = true;
    m_result.status = status;
    m_result.errorText = error;
    m_finalReceived = received();
    m_result.bytes = status == DownloadResult::Status::NotModified ? 0 : m_finalReceived - m_takenUp;
    if (status != DownloadResult::Status::Ok)
        m_body.clear();
    if (!m_document)
        m_sink.reset(); // removes a temporary file that was not committed, ends the hashing thread
    return true;
}

qint64 Transfer::msToDeadline() const
{
    return m_retry.msToDeadline(m_clock.elapsed());
}

bool Transfer::expireIfLate()
{
    if (m_done || msToDeadline() > 0)
        return false;
    finish(DownloadResult::Status::Failed, m_retry.outOfTimeText());
    return true;
}

AttemptOutcome Transfer::startOverWhole()
{
    m_sink->startOver();
    m_takenUp = 0;
    m_rangeValidator.clear();
    return AttemptOutcome::of(AttemptOutcome::Kind::StartOverWhole);
}

qint64 Transfer::received() const
{
    if (m_document)
        return m_body.size();
    return m_sink ? m_sink->written() : 0;
}

qint64 Transfer::wholeSize() const
{
    return m_request.expectedSize >= 0 ? m_request.expectedSize : m_announcedTotal;
}

bool Transfer::takeProgress(qint64* received, qint64* total)
{
    if (!m_progressDue || m_document)
        return false;
    m_progressDue = false;
    *received = m_done ? m_finalReceived : this->received();
    *total = wholeSize();
    m_reported = *received;
    return true;
}

DownloadResult Transfer::downloadResult() const
{
    return m_result;
}

DocumentResult Transfer::takeDocumentResult()
{
    DocumentResult result;
    result.httpStatus = m_result.httpStatus;
    result.httpVersion = m_result.httpVersion;
    result.etag = m_result.etag;
    result.lastModified = m_result.lastModified;
    result.contentRange = m_contentRange;
    if (m_rangeNotServed) {
        result.status = DocumentResult::Status::RangeNotServed;
        result.errorText = QStringLiteral("%1: the range was not served (HTTP %2)")
                               .arg(m_request.url.toDisplayString())
                               .arg(m_result.httpStatus);
        return result;
    }
    if (m_result.ok()) {
        result.status = DocumentResult::Status::Ok;
        result.body = std::move(m_body);
    } else {
        result.errorText = m_request.url.toDisplayString() + QStringLiteral(": ") + m_result.errorText;
    }
    return result;
}
