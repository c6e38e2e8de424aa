#include "filedownload.h"

#include "backgroundblake2b.h"
#include "digest.h"
#include "filereplace.h"
#include "httpsession.h"

#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QTemporaryFile>
#include <QTimer>

namespace {

constexpr qint64 MaxDiscardedBytes = 1024 * 1024;
// TLS hands the body over in pieces of 4 KiB; a progress report for each is
// more than any listener shows.
constexpr qint64 ProgressStepBytes = 256 * 1024;
// The body is gathered into blocks of this size: the file is written from
// them, and the BLAKE2b thread takes them as they are, without another copy.
constexpr qint64 BlockBytes = 256 * 1024;
// Written in pieces of this size, as curl writes. Measured on Linux: an
// archive written in larger pieces lands in larger page-cache blocks, and
// 7-Zip then extracted it at half the speed.
constexpr qint64 WritePieceBytes = 16 * 1024;
constexpr int FirstRetryPauseMs = 1000;
constexpr int MaxRetryPauseMs = 30000;
constexpr int MaxRedirects = 10;

bool isTransientStatus(int status)
{
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

bool isTls(const QUrl& url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

bool isHttpScheme(const QUrl& url)
{
    return isTls(url) || url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0;
}

void addField(HttpGet* get, const QByteArray& name, const QByteArray& value)
{
    get->headers.append(qMakePair(name, value));
}

// Seconds or an HTTP date; -1 when absent or unreadable.
int retryAfterMs(const QByteArray& value)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return -1;
    bool ok = false;
    const qint64 seconds = text.toLongLong(&ok);
    if (ok)
        return seconds < 0 ? -1 : int(qMin<qint64>(seconds, MaxRetryPauseMs / 1000) * 1000);
    QDateTime when
        = QLocale::c().toDateTime(QString::fromLatin1(text), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (!when.isValid())
        return -1;
    when.setTimeSpec(Qt::UTC);
    const qint64 ms = QDateTime::currentDateTimeUtc().msecsTo(when);
    return int(qBound<qint64>(0, ms, MaxRetryPauseMs));
}

// "bytes FIRST-LAST/TOTAL" -> FIRST and TOTAL (-1 for "*").
bool parseContentRange(const QByteArray& value, qint64* first, qint64* total)
{
    const QByteArray text = value.trimmed();
    if (!text.startsWith("bytes "))
        return false;
    const int dash = text.indexOf('-');
    const int slash = text.indexOf('/');
    if (dash < 0 || slash < dash)
        return false;
    bool ok = false;
    *first = text.mid(6, dash - 6).trimmed().toLongLong(&ok);
    if (!ok)
        return false;
    const QByteArray totalText = text.mid(slash + 1).trimmed();
    *total = totalText == "*" ? -1 : totalText.toLongLong(&ok);
    return ok;
}

// The blocks go straight to the file; QFile's own buffer would copy them once more.
class UnbufferedTemporaryFile final : public QTemporaryFile {
public:
    using QTemporaryFile::QTemporaryFile;
    bool openUnbuffered() { return open(QIODevice::ReadWrite | QIODevice::Unbuffered); }
};

} // namespace

struct FileDownload::State {
    std::unique_ptr<UnbufferedTemporaryFile> file;
    Digest hash;
    std::unique_ptr<BackgroundBlake2b> blake2b; // when the request asks for it
    qint64 written = 0; // bytes received into the file
    QByteArray pending; // the end of written, not yet in the file
    qint64 reported = -1; // written at the last progress report
    qint64 attemptStart = 0; // where this attempt's body starts in the file
    qint64 contentLength = -1; // this attempt's body length, when announced
    qint64 announcedTotal = -1; // whole-file size the server announced
    QByteArray rangeValidator; // If-Range value of the body in the file
    HttpGet get; // this attempt's request; its URL moves with redirects
    HttpResponseHead head; // the answer being read
    int redirects = 0;
    bool staleRetried = false;
    bool rangeSent = false;
    bool conditionalSent = false;
    bool accepting = false; // a 200/206 whose body goes into the file
    bool discarding = false; // any other answer: its body is dropped
    qint64 discarded = 0;
    bool handled = false; // the attempt's outcome is already decided
};

FileDownload::FileDownload(HttpSession* session, const DownloadRequest& request, QObject* parent)
    : QObject(parent)
    , m_session(session)
    , m_request(request)
    , m_state(new State)
{
}

FileDownload::~FileDownload()
{
    dropConnection();
}

void FileDownload::start()
{
    if (m_started)
        return;
    m_started = true;
    // Never from inside start(): callers connect before or after it alike.
    QMetaObject::invokeMethod(this, &FileDownload::startAttempt, Qt::QueuedConnection);
}

DownloadResult FileDownload::runBlocking()
{
    QEventLoop loop;
    connect(this, &FileDownload::finished, &loop, &QEventLoop::quit);
    start();
    if (!m_done)
        loop.exec();
    return m_result;
}

DownloadResult FileDownload::result() const
{
    return m_result;
}

qint64 FileDownload::wholeSize() const
{
    return m_request.expectedSize >= 0 ? m_request.expectedSize : m_state->announcedTotal;
}

void FileDownload::startAttempt()
{
    State& s = *m_state;
    if (!s.file) {
        const QFileInfo target(m_request.targetPath);
        const QString dir = target.absolutePath();
        if (m_request.targetPath.isEmpty() || !QDir().mkpath(dir)) {
            finish(DownloadResult::Status::Failed, QStringLiteral("cannot create folder %1").arg(dir));
            return;
        }
        // Hidden, next to the target, so the final rename stays on one volume.
        if (m_request.blake2b512)
            s.blake2b.reset(new BackgroundBlake2b);
        s.file.reset(new UnbufferedTemporaryFile(
            dir + QStringLiteral("/.") + target.fileName() + QStringLiteral(".XXXXXX.part")));
        if (!s.file->openUnbuffered()) {
            const QString error = s.file->errorString();
            s.file.reset();
            finish(DownloadResult::Status::Failed,
                QStringLiteral("cannot create a temporary file in %1: %2").arg(dir, error));
            return;
        }
    }
    if (!m_request.url.isValid() || m_request.url.host().isEmpty() || !isHttpScheme(m_request.url)) {
        finish(DownloadResult::Status::Failed,
            QStringLiteral("unsupported address %1").arg(m_request.url.toDisplayString()));
        return;
    }

    ++m_attempt;
    s.rangeSent = m_request.resume && s.written > 0 && !s.rangeValidator.isEmpty();
    if (!s.rangeSent && s.written > 0)
        startOver();
    s.attemptStart = s.written;
    s.redirects = 0;
    s.staleRetried = false;

    HttpGet get;
    get.url = m_request.url;
    get.stallTimeoutMs = m_request.stallTimeoutMs;
    get.minBytesPerSecond = m_request.minBytesPerSecond;
    get.lowSpeedWindowMs = m_request.lowSpeedWindowMs;
    // The bytes as stored: sizes and digests are of the file, not of an encoding.
    addField(&get, "Accept-Encoding", "identity");
    if (s.rangeSent) {
        addField(&get, "Range", "bytes=" + QByteArray::number(s.written) + '-');
        addField(&get, "If-Range", s.rangeValidator);
    }
    s.conditionalSent = s.written == 0 && (!m_request.ifNoneMatch.isEmpty() || !m_request.ifModifiedSince.isEmpty());
    if (s.written == 0) {
        if (!m_request.ifNoneMatch.isEmpty())
            addField(&get, "If-None-Match", m_request.ifNoneMatch);
        if (!m_request.ifModifiedSince.isEmpty())
            addField(&get, "If-Modified-Since", m_request.ifModifiedSince);
    }
    s.get = get;
    sendRequest();
}

// One request of the attempt: the first, one after a redirect, or one again
// on a fresh connection when a kept one turned out closed.
void FileDownload::sendRequest()
{
    State& s = *m_state;
    s.accepting = false;
    s.discarding = false;
    s.discarded = 0;
    s.handled = false;
    s.contentLength = -1;
    s.head = HttpResponseHead();
    if (!m_session) {
        finish(DownloadResult::Status::Failed, QStringLiteral("the connection pool is gone"));
        return;
    }
    m_connection = m_session->acquire(s.get.url);
    HttpConnection::Handler handler;
    handler.head = [this](const HttpResponseHead& head) { return onHead(head); };
    handler.body = [this](const char* data, qint64 size) { return onBody(data, size); };
    handler.done = [this](HttpConnection::Error error, const QString& text) { onDone(error, text); };
    m_connection->start(s.get, handler);
}

bool FileDownload::onHead(const HttpResponseHead& head)
{
    State& s = *m_state;
    if (s.handled)
        return false;
    s.head = head;
    const int status = head.status;
    if (status >= 300 && status < 400 && status != 304 && m_request.followRedirects)
        return followRedirect(head);
    m_result.httpStatus = status;

    const HttpBodyFraming framing = HttpParse::framing(head);
    s.contentLength = framing.kind == HttpBodyFraming::Kind::Length ? framing.length : -1;

    if (status == 200) {
        if (s.written > 0) { // the server ignored the range (or the file changed)
            startOver();
            s.attemptStart = 0;
        }
        s.announcedTotal = s.contentLength;
    } else if (status == 206) {
        qint64 first = -1;
        qint64 total = -1;
        if (!s.rangeSent || !parseContentRange(head.value("Content-Range"), &first, &total) || first != s.written) {
            s.handled = true;
            dropConnection();
            fail(false, QStringLiteral("unexpected partial content (HTTP 206)"));
            return false;
        }
        s.announcedTotal = total >= 0 ? total : (s.contentLength >= 0 ? s.written + s.contentLength : -1);
    } else {
        // Errors, 304 and anything unexpected: the body is read and dropped,
        // and the outcome decided once the answer has ended.
        s.discarding = true;
        return true;
    }

    const qint64 total = s.announcedTotal;
    if (m_request.maxBytes >= 0 && total > m_request.maxBytes) {
        s.handled = true;
        dropConnection();
        fail(false,
            QStringLiteral("the server announces %1 bytes, more than the allowed %2 bytes")
                .arg(total)
                .arg(m_request.maxBytes));
        return false;
    }
    if (m_request.expectedSize >= 0 && total >= 0 && total != m_request.expectedSize) {
        s.handled = true;
        dropConnection();
        fail(false,
            QStringLiteral("size mismatch: the server announces %1 bytes, expected %2")
                .arg(total)
                .arg(m_request.expectedSize));
        return false;
    }

    const QByteArray etag = head.value("ETag");
    const QByteArray lastModified = head.value("Last-Modified");
    if (status == 200 || !etag.isEmpty() || !lastModified.isEmpty()) {
        m_result.etag = etag;
        m_result.lastModified = lastModified;
    }
    // A weak ETag cannot guard a range; Last-Modified can.
    if (!etag.isEmpty() && !etag.startsWith("W/"))
        s.rangeValidator = etag;
    else if (!lastModified.isEmpty())
        s.rangeValidator = lastModified;
    else if (status == 200)
        s.rangeValidator.clear();

    s.accepting = true;
    reportProgress(true);
    return true;
}

// Follows a redirect within the attempt, never from HTTPS down to HTTP.
bool FileDownload::followRedirect(const HttpResponseHead& head)
{
    State& s = *m_state;
    s.handled = true;
    dropConnection();
    const QByteArray location = head.value("Location");
    const QUrl next = s.get.url.resolved(QUrl::fromEncoded(location, QUrl::StrictMode));
    QString error;
    if (location.isEmpty() || !next.isValid() || next.host().isEmpty())
        error = QStringLiteral("HTTP %1: redirect without a usable location").arg(head.status);
    else if (!isHttpScheme(next))
        error = QStringLiteral("HTTP %1: redirect to an unsupported address").arg(head.status);
    else if (isTls(s.get.url) && !isTls(next))
        error = QStringLiteral("HTTP %1: redirect from HTTPS to HTTP refused").arg(head.status);
    else if (++s.redirects > MaxRedirects)
        error = QStringLiteral("too many redirects");
    if (!error.isEmpty()) {
        m_result.httpStatus = head.status;
        fail(false, error);
        return false;
    }
    s.get.url = next;
    // Not from inside the old connection's callback.
    QMetaObject::invokeMethod(this, &FileDownload::sendRequest, Qt::QueuedConnection);
    return false;
}

bool FileDownload::onBody(const char* data, qint64 size)
{
    State& s = *m_state;
    if (s.handled)
        return false;
    if (s.discarding) {
        s.discarded += size;
        // An error page has no business being this long.
        if (s.discarded > MaxDiscardedBytes) {
            s.handled = true;
            dropConnection();
            failForStatus(s.head.status, QString::fromLatin1(s.head.reason), retryAfterMs(s.head.value("Retry-After")));
            return false;
        }
        return true;
    }
    if (!s.accepting)
        return true;
    if (m_request.expectedSize >= 0 && s.written + size > m_request.expectedSize) {
        s.handled = true;
        dropConnection();
        fail(false, QStringLiteral("body longer than the expected %1 bytes").arg(m_request.expectedSize));
        return false;
    }
    if (m_request.maxBytes >= 0 && s.written + size > m_request.maxBytes) {
        s.handled = true;
        dropConnection();
        fail(false, QStringLiteral("more than the allowed %1 bytes").arg(m_request.maxBytes));
        return false;
    }
    if (!m_request.expectedSha1.isEmpty())
        s.hash.addData(data, size);
    if (!store(data, size)) {
        s.handled = true;
        dropConnection();
        fail(false, QStringLiteral("write error: %1").arg(s.file->errorString()));
        return false;
    }
    reportProgress(false);
    return true;
}

bool FileDownload::store(const char* data, qint64 size)
{
    State& s = *m_state;
    while (size > 0) {
        if (s.pending.capacity() < BlockBytes) {
            // A small file needs no large block.
            const qint64 whole = wholeSize();
            const qint64 left = whole >= 0 ? whole - s.written : BlockBytes;
            s.pending.reserve(int(qBound(qMin(size, BlockBytes), left, BlockBytes)));
        }
        const int n = int(qMin(size, BlockBytes - s.pending.size()));
        s.pending.append(data, n);
        data += n;
        size -= n;
        s.written += n;
        if (s.pending.size() >= BlockBytes && !writePending())
            return false;
    }
    return true;
}

bool FileDownload::writePending()
{
    State& s = *m_state;
    const char* data = s.pending.constData();
    const qint64 size = s.pending.size();
    for (qint64 at = 0; at < size; at += WritePieceBytes) {
        const qint64 n = qMin(WritePieceBytes, size - at);
        if (s.file->write(data + at, n) != n)
            return false;
    }
    if (s.blake2b && size > 0) {
        s.blake2b->addBlock(std::move(s.pending));
        s.pending = s.blake2b->spareBlock();
    }
    s.pending.resize(0); // keeps the reserved capacity for the next block
    return true;
}

void FileDownload::reportProgress(bool always)
{
    State& s = *m_state;
    const qint64 total = wholeSize();
    if (!always && s.written - s.reported < ProgressStepBytes && s.written != total)
        return;
    s.reported = s.written;
    emit progress(s.written, total);
}

void FileDownload::startOver()
{
    State& s = *m_state;
    s.pending.resize(0);
    s.file->seek(0);
    s.file->resize(0);
    s.hash.reset();
    if (s.blake2b)
        s.blake2b->reset();
    s.written = 0;
}

void FileDownload::onDone(HttpConnection::Error error, const QString& text)
{
    State& s = *m_state;
    // A living connection means a living session: it is the session's child.
    if (HttpConnection* connection = m_connection) {
        m_connection = nullptr;
        m_session->release(connection, error == HttpConnection::Error::None);
    }
    if (s.handled)
        return;
    s.handled = true;

    switch (error) {
    case HttpConnection::Error::None:
        break;
    case HttpConnection::Error::Stale:
        if (!s.staleRetried && !s.accepting) {
            s.staleRetried = true;
            QMetaObject::invokeMethod(this, &FileDownload::sendRequest, Qt::QueuedConnection);
            return;
        }
        fail(true, text);
        return;
    case HttpConnection::Error::Timeout: // stalled or too slow
        fail(true, text);
        return;
    case HttpConnection::Error::Closed:
        if (s.accepting && s.contentLength >= 0) {
            fail(true,
                QStringLiteral("connection closed after %1 of %2 bytes")
                    .arg(s.written - s.attemptStart)
                    .arg(s.contentLength));
        } else {
            fail(true, text);
        }
        return;
    case HttpConnection::Error::Connect:
    case HttpConnection::Error::Tls:
    case HttpConnection::Error::Protocol:
        fail(false, text);
        return;
    }

    if (!s.accepting) {
        failForStatus(s.head.status, QString::fromLatin1(s.head.reason), retryAfterMs(s.head.value("Retry-After")));
        return;
    }
    if (s.contentLength < 0 && m_request.expectedSize >= 0 && s.written < m_request.expectedSize) {
        fail(true, QStringLiteral("connection closed after %1 of %2 bytes").arg(s.written).arg(m_request.expectedSize));
        return;
    }
    commit();
}

// The answer was not the file: 304, an HTTP error or something unexpected.
void FileDownload::failForStatus(int status, const QString& reason, int retryAfterMs)
{
    State& s = *m_state;
    if (status == 304 && s.conditionalSent) {
        finish(DownloadResult::Status::NotModified);
    } else if (status == 416 && s.rangeSent) {
        s.rangeValidator.clear(); // what we hold no longer fits: fetch it whole
        fail(true, QStringLiteral("HTTP 416 for a resumed transfer"));
    } else if (status >= 400) {
        fail(isTransientStatus(status), QStringLiteral("HTTP %1 %2").arg(status).arg(reason).trimmed(), retryAfterMs);
    } else if (status >= 300 && status < 400 && status != 304) {
        fail(false, QStringLiteral("HTTP %1: redirect not followed").arg(status));
    } else {
        fail(false, QStringLiteral("unexpected HTTP status %1").arg(status));
    }
}

void FileDownload::dropConnection()
{
    if (!m_connection)
        return;
    HttpConnection* connection = m_connection;
    m_connection = nullptr;
    m_session->release(connection, false);
}

void FileDownload::fail(bool transient, const QString& error, int retryAfterMs)
{
    if (!transient || m_attempt >= m_request.maxAttempts) {
        finish(DownloadResult::Status::Failed, error);
        return;
    }
    int pause = FirstRetryPauseMs << qMin(m_attempt - 1, 5);
    if (retryAfterMs >= 0)
        pause = qMax(pause, retryAfterMs);
    pause = qMin(pause, MaxRetryPauseMs);
    if (!m_retryTimer) {
        m_retryTimer = new QTimer(this);
        m_retryTimer->setSingleShot(true);
        connect(m_retryTimer, &QTimer::timeout, this, &FileDownload::startAttempt);
    }
    m_result.errorText = error;
    m_retryTimer->start(pause);
}

void FileDownload::commit()
{
    State& s = *m_state;
    if (m_request.expectedSize >= 0 && s.written != m_request.expectedSize) {
        finish(DownloadResult::Status::Failed,
            QStringLiteral("size mismatch: got %1 bytes, expected %2").arg(s.written).arg(m_request.expectedSize));
        return;
    }
    if (!m_request.expectedSha1.isEmpty()) {
        const QByteArray actual = s.hash.hexResult();
        if (actual != m_request.expectedSha1.trimmed().toLower()) {
            finish(DownloadResult::Status::Failed,
                QStringLiteral("SHA-1 mismatch: got %1, expected %2")
                    .arg(QString::fromLatin1(actual), QString::fromLatin1(m_request.expectedSha1)));
            return;
        }
    }
    if (!writePending() || !s.file->flush()) {
        finish(DownloadResult::Status::Failed, QStringLiteral("write error: %1").arg(s.file->errorString()));
        return;
    }
    // Keep the permissions of the file being replaced; a new one gets the usual ones
    // rather than the temporary file's owner-only mode.
    const QFileInfo existing(m_request.targetPath);
    QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
        | QFileDevice::WriteUser | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    if (existing.isFile() && !existing.isSymLink())
        permissions = existing.permissions();
    s.file->setPermissions(permissions);
    const QString tempPath = s.file->fileName();
    // QTemporaryFile::close() keeps its handle open, and Windows renames no
    // file that is open: only destroying the object releases it.
    s.file->setAutoRemove(false);
    s.file.reset();
    QString error;
    if (!replaceFile(tempPath, m_request.targetPath, &error)) {
        QFile::remove(tempPath);
        finish(
            DownloadResult::Status::Failed, QStringLiteral("cannot replace %1: %2").arg(m_request.targetPath, error));
        return;
    }
    if (s.blake2b)
        m_result.blake2b512 = s.blake2b->result();
    if (s.reported != s.written) // the last piece of a body of unknown length
        reportProgress(true);
    finish(DownloadResult::Status::Ok);
}

void FileDownload::finish(DownloadResult::Status status, const QString& error)
{
    if (m_done)
        return;
    m_done = true;
    m_result.status = status;
    m_result.errorText = error;
    m_result.bytes = m_state->written;
    if (status == DownloadResult::Status::NotModified)
        m_result.bytes = 0;
    m_state->file.reset(); // removes a temporary file that was not committed
    m_state->blake2b.reset(); // ends its thread
    emit finished();
}
