/*
 * Runs one fetch as a series of curl attempts. startAttempt() builds a handle whose callbacks feed
 * header lines, body pieces and pace checks into this object, and attemptEnded() turns what came
 * of it into one outcome that either ends the fetch or makes another attempt due. The callbacks
 * share m_verdict: the first one to refuse the answer sets it, and it then outranks curl's own
 * code. The two calls alternate until m_done is set, after which startAttempt() returns nullptr.
 */
#include "net/transfer.h"

#include "net/curlfailure.h"
#include "net/easyhandle.h"
#include "net/filesink.h"
#include "net/httpfields.h"
#include "net/memorysink.h"

#include <QDebug>

namespace {

// An error page has no business being this long.
constexpr qint64 MaxDiscardedBytes = 1024 * 1024;
// TLS hands the body over in pieces of 16 KiB; a progress report for each is
// more than any listener shows.
constexpr qint64 ProgressStepBytes = 256 * 1024;
// curl's clock and ours may disagree by a little on when the time ran out.
constexpr qint64 DeadlineSlackMs = 50;

// Whether the same server may do better later. 404 is absent, yet it still counts against the
// server in judgeAnswer(), so a mirror can be asked for the file.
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

} // namespace

Transfer::Transfer(const DownloadRequest& request, std::shared_ptr<ServerChoice> servers)
    : Transfer(
        request.url, request.followRedirects, request.limits, request.maxBytes, std::move(servers), request.servers)
{
    m_sink.reset(new FileSink(request));
}

// A request that does not allow mirrors gets a null ServerChoice, which leaves ServerFailover with
// the asked address alone.
Transfer::Transfer(const DocumentRequest& request, std::shared_ptr<ServerChoice> servers)
    : Transfer(request.url, request.followRedirects, request.limits, request.maxBytes,
        request.mirrors ? std::move(servers) : std::shared_ptr<ServerChoice>(), request.servers)
{
    // m_sink owns the object; m_document is a second, typed pointer to it and must not be deleted.
    m_document = new MemorySink(request);
    m_sink.reset(m_document);
}

Transfer::Transfer(const QUrl& url, bool followRedirects, const TransferLimits& limits, qint64 sizeCap,
    std::shared_ptr<ServerChoice> servers, const ServerPick& pick)
    : m_url(url)
    , m_limits(limits)
    , m_sizeCap(sizeCap)
    , m_pace(limits)
    , m_retry(limits)
    , m_head(followRedirects)
    , m_followRedirects(followRedirects)
    , m_failover(std::move(servers), url, pick)
{
    m_clock.start();
}

Transfer::~Transfer()
{
    dropHandle();
}

// The handle goes first: curl does not copy the header list, so it must outlive the handle using
// it. Calling this twice is harmless, as both pointers are cleared.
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
    // Done once per fetch, not per attempt. The server is chosen again here because others may
    // have failed while the transfer waited in the queue.
    if (!m_begun) {
        m_begun = true;
        if (!m_failover.passOverFailed()) {
            m_lastBlame = AttemptOutcome::Blame::Server;
            finish(DownloadResult::Status::Failed,
                QStringLiteral("%1: no server left to ask").arg(m_url.toDisplayString()));
            return nullptr;
        }
        m_url = m_failover.url();
        if (!isHttpUrl(m_url)) {
            finish(
                DownloadResult::Status::Failed, QStringLiteral("unsupported address %1").arg(m_url.toDisplayString()));
            return nullptr;
        }
        QString error;
        if (!m_sink->open(&error)) {
            finish(DownloadResult::Status::Failed, error);
            return nullptr;
        }
        // Tells the retry policy the size when the sink knows it already, else the request's cap,
        // which is -1 when there is none.
        m_retry.sizeKnown(m_sink->wholeSize() >= 0 ? m_sink->wholeSize() : m_sizeCap);
    }
    m_retry.attemptStarted(m_clock.elapsed());
    dropHandle();

    // The bytes as stored: sizes and digests are of the file, not of an encoding.
    const QList<QByteArray> fields = QList<QByteArray> { "Accept-Encoding: identity" } + m_sink->startAttempt();
    for (const QByteArray& field : fields) {
        // A validator from a server never smuggles in a line of its own.
        if (field.contains('\r') || field.contains('\n')) {
            finish(DownloadResult::Status::Failed, QStringLiteral("unsafe request header"));
            return nullptr;
        }
        // curl_slist_append copies the text, so the field's buffer need not outlive the loop.
        m_fields = curl_slist_append(m_fields, field.constData());
    }

    // Nothing of the previous attempt's answer may remain: a leftover m_verdict would make the
    // header and body callbacks refuse the new answer at once.
    m_head.reset();
    m_accepting = false;
    m_discarding = false;
    m_discarded = 0;
    m_refusedLocation.clear();
    m_verdict.reset();
    m_curlError[0] = '\0';
    // The pace meter is also told whether another server is left. It has to start before
    // silentLimitMs() is read for the settings below.
    m_pace.start(m_clock.elapsed(), m_failover.hasNext());

    EasyHandle::Settings settings;
    settings.url = m_url;
    settings.followRedirects = m_followRedirects;
    settings.fields = m_fields;
    settings.caFile = caFile;
    settings.limits = m_limits;
    settings.msToDeadline = msToDeadline();
    settings.silentLimitMs = m_pace.silentLimitMs();
    settings.freshConnect = m_freshConnect;
    settings.errorBuffer = m_curlError;
    // The callbacks get this pointer back as self, so the object must stay at its address while
    // the handle lives.
    settings.owner = this;
    settings.onHeader = &Transfer::headerCallback;
    settings.onBody = &Transfer::bodyCallback;
    settings.onProgress = &Transfer::progressCallback;
    m_easy = EasyHandle::create(settings);
    return m_easy;
}

// Returning fewer bytes than were given makes curl abort the attempt. fromRawData() does not copy,
// so the line is valid only during the call and whatever keeps it needs a copy of its own.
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

// A non-zero return makes curl abort; the reason is in m_verdict, which judgeAttempt() reads
// before curl's code.
int Transfer::progressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<Transfer*>(self)->onPace() ? 0 : 1;
}

// Checks the fetch's deadline first, then the pace of this attempt. Running out of time is final,
// while a poor pace is transient and blamed on the server, so a mirror may take over.
bool Transfer::onPace()
{
    if (m_verdict)
        return true; // already refused through the data callbacks
    // The deadline may have come nearer since curl was told of it (a size learnt from the head).
    if (m_retry.hasDeadline() && msToDeadline() <= 0) {
        m_verdict = AttemptOutcome::failure(false, m_retry.outOfTimeText());
        return false;
    }
    const PaceMeter::Verdict pace = m_pace.check(m_clock.elapsed());
    if (!pace.fine())
        m_verdict = AttemptOutcome::failure(true, pace.why).against(AttemptOutcome::Blame::Server);
    return pace.fine();
}

// Header bytes count as traffic for the pace meter too. Only a completed final head reaches
// onHead(); the head of a redirect just leaves its location behind.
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

// Decides where the body goes: exactly one of m_accepting and m_discarding is set when the attempt
// goes on, and neither when the sink stops it.
bool Transfer::onHead()
{
    m_result.httpStatus = m_head.status();
    const Sink::HeadVerdict verdict = m_sink->takeHead(m_head);
    switch (verdict.kind) {
    case Sink::HeadVerdict::Kind::Take:
        // The size learnt here can change the deadline, which is why onPace() checks it again
        // during the attempt.
        m_retry.sizeKnown(m_sink->wholeSize());
        m_accepting = true;
        m_progressDue = true;
        return true;
    case Sink::HeadVerdict::Kind::Drop:
        m_discarding = true;
        return true;
    case Sink::HeadVerdict::Kind::Stop:
        break;
    }
    m_verdict = verdict.outcome;
    return false;
}

bool Transfer::onBody(const char* data, qint64 size)
{
    if (m_verdict)
        return false;
    m_pace.received(m_clock.elapsed(), size);
    // A dropped body is read on so the answer can end normally, but only up to the limit. In
    // pieces of 16 KiB, 64 of them make exactly 1 MiB and still pass; the 65th ends the attempt,
    // judged by its status.
    if (m_discarding) {
        m_discarded += size;
        if (m_discarded > MaxDiscardedBytes) {
            m_verdict = judgeAnswer();
            return false;
        }
        return true;
    }
    // No final head has been taken yet, so these bytes belong to no body that is wanted.
    if (!m_accepting)
        return true;
    m_bodyBytes += size;
    // The sink's outcome, if any, becomes the verdict and ends the attempt.
    m_verdict = m_sink->write(data, size);
    if (m_verdict)
        return false;
    const qint64 now = m_sink->received();
    // With the last report at 0 and pieces of 16 KiB, the 16th makes the next one due. The second
    // test reports the end of a body of known size even when the last step is shorter.
    if (now - m_reported >= ProgressStepBytes || now == m_sink->wholeSize())
        m_progressDue = true;
    return true;
}

// The answer was not the body: 304, an HTTP error or something unexpected.
AttemptOutcome Transfer::judgeAnswer()
{
    // The sink reads the answer first, since a 304 may be what its conditional request hoped for.
    if (const auto own = m_sink->judgeDropped(m_head))
        return *own;
    const int status = m_head.status();
    // For example, 503 is transient and held against the server, 404 is final but also held
    // against it, and 403 is final with no blame, so no mirror is asked.
    if (status >= 400) {
        return AttemptOutcome::failure(isTransientStatus(status),
            QStringLiteral("HTTP %1 %2").arg(status).arg(QString::fromLatin1(m_head.reason())).trimmed(),
            m_head.retryAfterMs())
            .against(ServerFailover::isServerFaultStatus(status) ? AttemptOutcome::Blame::Server
                                                                 : AttemptOutcome::Blame::None);
    }
    // A redirect where none is followed: that server sends the file elsewhere, another may have it.
    if (status >= 300 && status < 400 && status != 304)
        return AttemptOutcome::failure(false, QStringLiteral("HTTP %1: redirect not followed").arg(status))
            .against(AttemptOutcome::Blame::Server);
    return AttemptOutcome::failure(false, QStringLiteral("unexpected HTTP status %1").arg(status));
}

// The connection facts are read from the handle, so dropHandle() comes last.
bool Transfer::attemptEnded(CURLcode code)
{
    if (const int version = EasyHandle::httpVersion(m_easy))
        m_result.httpVersion = version;
    m_reusedConnection = EasyHandle::reusedConnection(m_easy);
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
    // A dropped answer that ended within the discard limit has no verdict yet and gets it here.
    if (code == CURLE_OK && !m_verdict && m_head.isDone() && !m_accepting)
        m_verdict = judgeAnswer();
    // When a callback refused data, curl reports only a general write or abort error; the verdict
    // holds the real reason.
    if (m_verdict)
        return *m_verdict;
    if (code == CURLE_OK) {
        return m_head.isDone()
            ? m_sink->complete(m_head)
            : AttemptOutcome::failure(true, QStringLiteral("no answer")).against(AttemptOutcome::Blame::Server);
    }
    // What curl reported is judged together with how far the answer had come. A dropped answer's
    // length is passed as -1, so it is not taken for the wanted body's.
    CurlFailure failure;
    failure.code = code;
    failure.curlText = QString::fromLocal8Bit(m_curlError[0] ? m_curlError : curl_easy_strerror(code));
    failure.httpStatus = m_head.status();
    failure.headDone = m_head.isDone();
    failure.bodyLength = m_accepting ? m_head.contentLength() : -1;
    failure.bodyReceived = m_sink->attemptReceived();
    failure.refusedLocation = m_refusedLocation;
    failure.quietMs = m_pace.quietMs(m_clock.elapsed());
    failure.stallTimeoutMs = m_limits.stallTimeoutMs;
    failure.silentLimitMs = m_pace.silentLimitMs();
    failure.backstopSeconds = EasyHandle::backstopSeconds(m_limits);
    // With 30 ms left the failure already counts as out of time, for curl's timer may fire
    // slightly before ours.
    if (m_retry.hasDeadline() && msToDeadline() <= DeadlineSlackMs)
        failure.outOfTime = m_retry.outOfTimeText();
    return failure.judge();
}

// Acts on the outcome: the fetch ends, or another attempt is due. True when over.
bool Transfer::settle(const AttemptOutcome& outcome)
{
    switch (outcome.kind) {
    case AttemptOutcome::Kind::Delivered:
        if (m_reported != m_sink->received()) // the last piece of a body of unknown length
            m_progressDue = true;
        return finish(DownloadResult::Status::Ok);
    case AttemptOutcome::Kind::NotModified:
        return finish(DownloadResult::Status::NotModified);
    case AttemptOutcome::Kind::RangeNotServed:
        m_rangeNotServed = true;
        return finish(DownloadResult::Status::Failed);
    case AttemptOutcome::Kind::Transient:
    case AttemptOutcome::Kind::Final:
    case AttemptOutcome::Kind::StartOverWhole:
        break;
    }
    // Recorded before any finish() below, which derives againstServer from it.
    m_lastBlame = outcome.blame;
    // Only scheme, host and port of the address go into the text.
    if (outcome.blame == AttemptOutcome::Blame::Body)
        m_result.copyRefused = outcome.why + QStringLiteral(" (from ")
            + m_url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
            + QLatin1Char(')');
    // A kept connection that failed gets one more try on a new one first: the
    // server may only have closed it while it was idle.
    const bool keptConnectionFault = outcome.connectionFault && m_reusedConnection && !m_keptConnectionRetried;
    m_keptConnectionRetried = m_keptConnectionRetried || keptConnectionFault;
    // moveToNextServer() changes state, so it stands last in the condition and runs only when a
    // move is really wanted. A first fault on a kept connection skips it and goes to the retry
    // policy with the same server.
    if (!keptConnectionFault && outcome.blame != AttemptOutcome::Blame::None && moveToNextServer(outcome))
        return false;
    const RetryPolicy::Next next = m_retry.afterFailure(outcome, m_reusedConnection, m_clock.elapsed());
    if (!next.again)
        return finish(DownloadResult::Status::Failed, next.error);
    m_retryPauseMs = next.pauseMs;
    m_result.errorText = outcome.why;
    return false;
}

// A failure the server or its body is to blame for: the same path on the
// next mirror, at once and with attempts of its own. True when there is one.
bool Transfer::moveToNextServer(const AttemptOutcome& outcome)
{
    // Only blame on the server marks it failed for the others sharing the choice; a wrong body
    // concerns this transfer alone.
    if (!m_failover.moveOn(outcome.blame == AttemptOutcome::Blame::Server, outcome.why))
        return false;
    m_url = m_failover.url();
    // Sink and retry policy both hear of the change before the next startAttempt() asks the sink
    // for its request fields.
    m_sink->serverChanged(outcome.blame == AttemptOutcome::Blame::Body);
    m_retry.serverChanged();
    // The new server gets its own extra try for a kept connection and starts without a pause.
    m_keptConnectionRetried = false;
    m_freshConnect = false;
    m_retryPauseMs = 0;
    m_result.errorText = outcome.why;
    return true;
}

// Ends the fetch, fills in the result and returns true so that settle() can pass it on. A Failed
// status counts against the server only when the last failed attempt put blame somewhere.
bool Transfer::finish(DownloadResult::Status status, const QString& error)
{
    m_done = true;
    m_result.server = m_failover.server();
    // Where each file came from; of a block repair's many ranges only those a mirror served.
    if (status == DownloadResult::Status::Ok && !m_result.server.isEmpty()
        && (!m_document || !m_document->isRanged() || m_failover.isMirror()))
        qDebug() << "[INFO] Descargado desde:" << m_url.toDisplayString();
    m_result.status = status;
    m_result.errorText = error;
    m_result.againstServer = status == DownloadResult::Status::Failed && m_lastBlame != AttemptOutcome::Blame::None;
    // Read before the sink is closed, because takeProgress() may still be asked for a last report
    // afterwards.
    m_finalReceived = m_sink->received();
    // Counts what every attempt brought: 4 MB lost and then a whole 10 MB body give 14 MB, not the
    // file's size.
    m_result.bytes = status == DownloadResult::Status::NotModified ? 0 : m_bodyBytes;
    m_sink->describe(&m_result);
    m_sink->close(status == DownloadResult::Status::Ok);
    return true;
}

qint64 Transfer::msToDeadline() const
{
    return m_retry.msToDeadline(m_clock.elapsed());
}

// A fetch already done keeps its result: the deadline passing later must not turn a success into a
// failure.
bool Transfer::expireIfLate()
{
    if (m_done || msToDeadline() > 0)
        return false;
    finish(DownloadResult::Status::Failed, m_retry.outOfTimeText());
    return true;
}

// Hands out at most one report for each time progress became due. The figure given becomes the
// base for the next step in onBody().
bool Transfer::takeProgress(qint64* received, qint64* total)
{
    if (!m_progressDue)
        return false;
    m_progressDue = false;
    *received = m_done ? m_finalReceived : m_sink->received();
    *total = m_sink->wholeSize();
    m_reported = *received;
    return true;
}

DownloadResult Transfer::downloadResult() const
{
    return m_result;
}

// For document transfers only: m_document is null for a download. A range that was not served is
// told apart first, since settle() ends it as an ordinary failure with no error text.
DocumentResult Transfer::takeDocumentResult()
{
    DocumentResult result;
    result.httpStatus = m_result.httpStatus;
    result.httpVersion = m_result.httpVersion;
    result.etag = m_result.etag;
    result.lastModified = m_result.lastModified;
    result.contentRange = m_document->contentRange();
    result.server = m_failover.server();
    result.againstServer = m_result.againstServer;
    if (m_rangeNotServed) {
        result.status = DocumentResult::Status::RangeNotServed;
        result.errorText = QStringLiteral("%1: the range was not served (HTTP %2)")
                               .arg(m_url.toDisplayString())
                               .arg(m_result.httpStatus);
        return result;
    }
    if (m_result.ok()) {
        result.status = DocumentResult::Status::Ok;
        result.body = m_document->takeBody();
    } else {
        result.errorText = m_url.toDisplayString() + QStringLiteral(": ") + m_result.errorText;
    }
    return result;
}
