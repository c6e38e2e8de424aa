#include "filedownload.h"

#include "filereplace.h"
#include "sha1digest.h"

#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryFile>
#include <QTimer>

namespace {

// Qt stops reading from the socket once this much is waiting unread, so a
// fast server cannot fill the memory while the disk catches up.
constexpr qint64 ReadBufferBytes = 1024 * 1024;
constexpr int ChunkBytes = 512 * 1024;
constexpr qint64 MaxDiscardedBytes = 1024 * 1024;
constexpr int FirstRetryPauseMs = 1000;
constexpr int MaxRetryPauseMs = 30000;

bool isTransientStatus(int status)
{
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

bool isTransientError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::OperationCanceledError: // Qt's transfer timeout aborts this way
    case QNetworkReply::TimeoutError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::UnknownNetworkError:
        return true;
    default:
        return false;
    }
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

} // namespace

struct FileDownload::State {
    std::unique_ptr<QTemporaryFile> file;
    Sha1Digest hash;
    QByteArray chunk; // received bytes on their way to the file
    qint64 filled = 0; // bytes waiting in chunk
    qint64 written = 0; // bytes received, in the file or in chunk
    qint64 attemptStart = 0; // where this attempt's body starts in the file
    qint64 contentLength = -1; // this attempt's body length, when announced
    qint64 announcedTotal = -1; // whole-file size the server announced
    QByteArray rangeValidator; // If-Range value of the body in the file
    bool rangeSent = false;
    bool conditionalSent = false;
    bool accepting = false; // a 200/206 whose body goes into the file
    bool discarding = false; // any other answer: its body is dropped
    qint64 discarded = 0;
    bool handled = false; // the attempt's outcome is already decided
};

FileDownload::FileDownload(QNetworkAccessManager* manager, const DownloadRequest& request, QObject* parent)
    : QObject(parent)
    , m_manager(manager)
    , m_request(request)
    , m_state(new State)
{
}

FileDownload::~FileDownload()
{
    dropReply();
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
        s.file.reset(
            new QTemporaryFile(dir + QStringLiteral("/.") + target.fileName() + QStringLiteral(".XXXXXX.part")));
        if (!s.file->open()) {
            const QString error = s.file->errorString();
            s.file.reset();
            finish(DownloadResult::Status::Failed,
                QStringLiteral("cannot create a temporary file in %1: %2").arg(dir, error));
            return;
        }
        s.chunk.resize(ChunkBytes);
    }

    ++m_attempt;
    s.accepting = false;
    s.discarding = false;
    s.discarded = 0;
    s.handled = false;
    s.contentLength = -1;
    s.rangeSent = m_request.resume && s.written > 0 && !s.rangeValidator.isEmpty();
    if (!s.rangeSent && s.written > 0)
        startOver();
    s.attemptStart = s.written;

    QNetworkRequest request(m_request.url);
    request.setTransferTimeout(m_request.stallTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
        m_request.followRedirects ? QNetworkRequest::NoLessSafeRedirectPolicy : QNetworkRequest::ManualRedirectPolicy);
    // The bytes as stored: sizes and digests are of the file, not of an encoding.
    request.setRawHeader("Accept-Encoding", "identity");
    if (s.rangeSent) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(s.written) + '-');
        request.setRawHeader("If-Range", s.rangeValidator);
    }
    s.conditionalSent = s.written == 0 && (!m_request.ifNoneMatch.isEmpty() || !m_request.ifModifiedSince.isEmpty());
    if (s.written == 0) {
        if (!m_request.ifNoneMatch.isEmpty())
            request.setRawHeader("If-None-Match", m_request.ifNoneMatch);
        if (!m_request.ifModifiedSince.isEmpty())
            request.setRawHeader("If-Modified-Since", m_request.ifModifiedSince);
    }

    m_reply = m_manager->get(request);
    m_reply->setReadBufferSize(ReadBufferBytes);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &FileDownload::onMetaDataChanged);
    connect(m_reply, &QNetworkReply::readyRead, this, &FileDownload::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &FileDownload::onReplyFinished);
}

void FileDownload::onMetaDataChanged()
{
    State& s = *m_state;
    if (!m_reply || s.handled)
        return;
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 300 && status < 400 && status != 304 && m_request.followRedirects)
        return; // Qt follows it; the final answer comes later
    m_result.httpStatus = status;

    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    s.contentLength = length.isValid() ? length.toLongLong() : -1;

    if (status == 200) {
        if (s.written > 0) { // the server ignored the range (or the file changed)
            startOver();
            s.attemptStart = 0;
        }
        s.announcedTotal = s.contentLength;
    } else if (status == 206) {
        qint64 first = -1;
        qint64 total = -1;
        if (!s.rangeSent || !parseContentRange(m_reply->rawHeader("Content-Range"), &first, &total)
            || first != s.written) {
            s.handled = true;
            dropReply();
            fail(false, QStringLiteral("unexpected partial content (HTTP 206)"));
            return;
        }
        s.announcedTotal = total >= 0 ? total : (s.contentLength >= 0 ? s.written + s.contentLength : -1);
    } else {
        // Errors, 304 and anything unexpected: the body is read and dropped,
        // and the outcome decided once the reply has finished.
        s.discarding = true;
        return;
    }

    const qint64 total = s.announcedTotal;
    if (m_request.expectedSize >= 0 && total >= 0 && total != m_request.expectedSize) {
        s.handled = true;
        dropReply();
        fail(false,
            QStringLiteral("size mismatch: the server announces %1 bytes, expected %2")
                .arg(total)
                .arg(m_request.expectedSize));
        return;
    }

    const QByteArray etag = m_reply->rawHeader("ETag");
    const QByteArray lastModified = m_reply->rawHeader("Last-Modified");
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
    emit progress(s.written, wholeSize());
}

void FileDownload::onReadyRead()
{
    State& s = *m_state;
    if (!m_reply || s.handled)
        return;
    if (s.discarding) {
        while (m_reply->bytesAvailable() > 0) {
            const qint64 n = m_reply->read(s.chunk.data(), s.chunk.size());
            if (n <= 0)
                break;
            s.discarded += n;
        }
        // An error page has no business being this long.
        if (s.discarded > MaxDiscardedBytes) {
            s.handled = true;
            const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const QString reason = m_reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
            const int pause = retryAfterMs(m_reply->rawHeader("Retry-After"));
            dropReply();
            failForStatus(status, reason, pause);
        }
        return;
    }
    if (s.accepting && readBody())
        emit progress(s.written, wholeSize());
}

// Moves what the reply holds towards the file; false once the attempt has failed.
bool FileDownload::readBody()
{
    State& s = *m_state;
    while (m_reply && m_reply->bytesAvailable() > 0) {
        const qint64 n = m_reply->read(s.chunk.data() + s.filled, s.chunk.size() - s.filled);
        if (n <= 0)
            break;
        if (m_request.expectedSize >= 0 && s.written + n > m_request.expectedSize) {
            s.handled = true;
            dropReply();
            fail(false, QStringLiteral("body longer than the expected %1 bytes").arg(m_request.expectedSize));
            return false;
        }
        s.filled += n;
        s.written += n;
        if (s.filled == s.chunk.size() && !flushChunk()) {
            s.handled = true;
            dropReply();
            fail(false, QStringLiteral("write error: %1").arg(s.file->errorString()));
            return false;
        }
    }
    return true;
}

// Large writes: fewer system calls, and the digest works on big blocks.
bool FileDownload::flushChunk()
{
    State& s = *m_state;
    if (s.filled == 0)
        return true;
    if (s.file->write(s.chunk.constData(), s.filled) != s.filled)
        return false;
    s.hash.addData(s.chunk.constData(), s.filled);
    s.filled = 0;
    return true;
}

void FileDownload::startOver()
{
    State& s = *m_state;
    s.file->seek(0);
    s.file->resize(0);
    s.hash.reset();
    s.filled = 0;
    s.written = 0;
}

void FileDownload::onReplyFinished()
{
    State& s = *m_state;
    if (!m_reply || s.handled)
        return;
    if (s.accepting && !readBody())
        return;
    s.handled = true;

    const QNetworkReply::NetworkError error = m_reply->error();
    const QString errorText = m_reply->errorString();
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString reason = m_reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    const int pause = retryAfterMs(m_reply->rawHeader("Retry-After"));
    dropReply();

    if (error == QNetworkReply::OperationCanceledError) {
        fail(true, QStringLiteral("no data for %1 ms").arg(m_request.stallTimeoutMs));
        return;
    }
    // Connection and proxy level errors come before any status a redirect hop left behind.
    if (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) {
        fail(isTransientError(error), errorText);
        return;
    }
    if (!s.accepting) {
        if (status != 0)
            failForStatus(status, reason, pause);
        else
            fail(false, error != QNetworkReply::NoError ? errorText : QStringLiteral("no HTTP answer"));
        return;
    }
    if (error != QNetworkReply::NoError) {
        fail(isTransientError(error), errorText);
        return;
    }
    // Qt may end a cut-off body without an error: compare with what was announced.
    const qint64 received = s.written - s.attemptStart;
    if (s.contentLength >= 0 && received < s.contentLength) {
        fail(true, QStringLiteral("connection closed after %1 of %2 bytes").arg(received).arg(s.contentLength));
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

void FileDownload::dropReply()
{
    if (!m_reply)
        return;
    QNetworkReply* reply = m_reply;
    m_reply = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    if (reply->isRunning())
        reply->abort();
    reply->deleteLater();
}

void FileDownload::fail(bool transient, const QString& error, int retryAfterMs)
{
    if (!transient || m_attempt >= m_request.maxAttempts) {
        finish(DownloadResult::Status::Failed, error);
        return;
    }
    // A resumed transfer goes on from what is in the file.
    if (!flushChunk()) {
        finish(DownloadResult::Status::Failed, QStringLiteral("write error: %1").arg(m_state->file->errorString()));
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
    if (!flushChunk()) {
        finish(DownloadResult::Status::Failed, QStringLiteral("write error: %1").arg(s.file->errorString()));
        return;
    }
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
    if (!s.file->flush()) {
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
    s.file->close();
    QString error;
    if (!replaceFile(tempPath, m_request.targetPath, &error)) {
        finish(
            DownloadResult::Status::Failed, QStringLiteral("cannot replace %1: %2").arg(m_request.targetPath, error));
        return;
    }
    s.file->setAutoRemove(false);
    s.file.reset();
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
    emit finished();
}
