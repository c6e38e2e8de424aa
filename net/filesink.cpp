#include "net/filesink.h"

#include "net/partialfile.h"
#include "net/responsehead.h"

#include <QDebug>

FileSink::FileSink(const DownloadRequest& request)
    : m_request(request)
{
}

FileSink::~FileSink() = default;

bool FileSink::isInUse(const QString& path)
{
    return PartialFile::isInUse(path);
}

bool FileSink::open(QString* error)
{
    // A resumable body goes to one fixed name, which a run killed half way leaves to the next.
    const QByteArray resumeKey = m_request.resume ? m_request.url.toEncoded() : QByteArray();
    const ExpectedDigest& expected = m_request.expectedDigest;
    m_file.reset(new PartialFile(m_request.targetPath,
        expected.isEmpty() ? std::nullopt : std::make_optional(expected.algorithm), m_request.blake2b512, resumeKey));
    // A partial file larger than the whole file is not one of its versions.
    const qint64 largest = m_request.expectedSize >= 0 ? m_request.expectedSize : m_request.maxBytes;
    if (!m_file->open(error, largest)) {
        m_file.reset();
        return false;
    }
    if (m_file->resumedBytes() > 0) {
        // Without a validator only the whole file's digest tells bytes of another version apart.
        m_rangeValidator = m_file->validator();
        if (m_rangeValidator.isEmpty() && m_request.expectedDigest.isEmpty())
            m_file->startOver();
        m_takenUp = m_file->resumedBytes();
    }
    return true;
}

QList<QByteArray> FileSink::startAttempt()
{
    QList<QByteArray> fields;
    const qint64 written = m_file->written();
    m_rangeSent = (m_request.resume || m_fromOtherServer) && written > 0
        && (!m_rangeValidator.isEmpty() || m_takenUp > 0 || m_fromOtherServer);
    if (!m_rangeSent && written > 0)
        m_file->startOver();
    m_attemptStart = m_file->written();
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
    return fields;
}

Sink::HeadVerdict FileSink::takeHead(const ResponseHead& head)
{
    const qint64 written = m_file->written();
    const qint64 length = head.contentLength();
    if (head.status() == 200) {
        if (written > 0) { // the server ignored the range (or the file changed)
            m_file->startOver();
            m_attemptStart = 0;
            m_takenUp = 0;
            m_fromOtherServer = false;
        }
        m_announcedTotal = length;
    } else if (head.status() == 206) {
        const ContentRange range = head.contentRange();
        if (!m_rangeSent)
            return HeadVerdict::stop(
                AttemptOutcome::failure(false, QStringLiteral("unexpected partial content (HTTP 206)")));
        // Another range than the one asked for: the bytes held cannot be
        // trusted to fit it, so the file is fetched again whole.
        if (!range.isValid() || range.first != written) {
            qWarning() << "[INFO] Rango inesperado al reanudar, se descarga el archivo entero:"
                       << m_request.url.toDisplayString() << head.field("content-range");
            return HeadVerdict::stop(startOverWhole());
        }
        m_announcedTotal = range.total >= 0 ? range.total : (length >= 0 ? written + length : qint64(-1));
    } else {
        // Errors, 304 and anything unexpected: the body is read and dropped,
        // and the outcome decided once the answer has ended.
        return HeadVerdict::drop();
    }
    if (const auto refused = judgeSize(m_announcedTotal))
        return HeadVerdict::stop(*refused);
    const QByteArray etag = head.field("etag");
    const QByteArray lastModified = head.field("last-modified");
    if (head.status() == 200 || !etag.isEmpty() || !lastModified.isEmpty()) {
        m_etag = etag;
        m_lastModified = lastModified;
    }
    const QByteArray validator = head.rangeValidator();
    if (!validator.isEmpty())
        m_rangeValidator = validator;
    else if (head.status() == 200)
        m_rangeValidator.clear();
    m_file->setValidator(m_rangeValidator);
    return HeadVerdict::take();
}

// The whole file's size as the server announces it, against what it may and must be.
std::optional<AttemptOutcome> FileSink::judgeSize(qint64 total)
{
    // Another size than the one known is this server's copy's fault, whatever the limit.
    if (m_request.expectedSize >= 0 && total >= 0 && total != m_request.expectedSize) {
        m_file->discard(); // bytes of a version the caller does not ask for
        return AttemptOutcome::failure(false,
            QStringLiteral("size mismatch: the server announces %1 bytes, expected %2")
                .arg(total)
                .arg(m_request.expectedSize))
            .against(AttemptOutcome::Blame::Body);
    }
    if (m_request.maxBytes >= 0 && total > m_request.maxBytes) {
        m_file->discard();
        m_overMaxBytes = true;
        m_totalBytes = total;
        return AttemptOutcome::failure(false,
            QStringLiteral("the server announces %1 bytes, more than the allowed %2 bytes")
                .arg(total)
                .arg(m_request.maxBytes));
    }
    return std::nullopt;
}

std::optional<AttemptOutcome> FileSink::judgeDropped(const ResponseHead& head)
{
    if (head.status() == 304 && m_conditionalSent)
        return AttemptOutcome::of(AttemptOutcome::Kind::NotModified);
    if (head.status() == 416 && m_rangeSent) {
        // What we hold no longer fits: fetch it whole, and keep none of it for later.
        m_file->discard();
        m_rangeValidator.clear();
        m_takenUp = 0;
        m_fromOtherServer = false;
        return AttemptOutcome::failure(true, QStringLiteral("HTTP 416 for a resumed transfer"));
    }
    return std::nullopt;
}

std::optional<AttemptOutcome> FileSink::write(const char* data, qint64 size)
{
    const qint64 written = m_file->written();
    if (m_request.expectedSize >= 0 && written + size > m_request.expectedSize) {
        m_file->discard();
        return AttemptOutcome::failure(
            false, QStringLiteral("body longer than the expected %1 bytes").arg(m_request.expectedSize))
            .against(AttemptOutcome::Blame::Body);
    }
    if (m_request.maxBytes >= 0 && written + size > m_request.maxBytes) {
        m_overMaxBytes = true;
        m_totalBytes = wholeSize();
        m_file->discard();
        return AttemptOutcome::failure(false, QStringLiteral("more than the allowed %1 bytes").arg(m_request.maxBytes));
    }
    if (!m_file->write(data, size, wholeSize())) {
        m_diskFailure = true;
        return AttemptOutcome::failure(false, QStringLiteral("write error: %1").arg(m_file->errorString()));
    }
    return std::nullopt;
}

AttemptOutcome FileSink::complete(const ResponseHead& head)
{
    const qint64 written = m_file->written();
    const qint64 expected = m_request.expectedSize;
    if (head.contentLength() < 0 && expected >= 0 && written < expected) {
        return AttemptOutcome::failure(
            true, QStringLiteral("connection closed after %1 of %2 bytes").arg(written).arg(expected))
            .against(AttemptOutcome::Blame::Server);
    }
    if (expected >= 0 && written != expected) {
        m_file->discard();
        return AttemptOutcome::failure(
            false, QStringLiteral("size mismatch: got %1 bytes, expected %2").arg(written).arg(expected))
            .against(AttemptOutcome::Blame::Body);
    }
    return checkAndCommit();
}

// The digests of a body of the right size, then the file takes the target's name.
AttemptOutcome FileSink::checkAndCommit()
{
    // Bytes an earlier run or another server left may be of another version.
    const bool mixed = m_takenUp > 0 || m_fromOtherServer;
    const ExpectedDigest& expected = m_request.expectedDigest;
    if (!expected.isEmpty()) {
        const QByteArray actual = m_file->digestHex();
        if (!expected.matches(actual) && mixed)
            return startOverWhole();
        if (!expected.matches(actual)) {
            m_file->discard(); // the whole file failed its check: nothing in it is worth keeping
            return AttemptOutcome::failure(false,
                QStringLiteral("%1 mismatch: got %2, expected %3")
                    .arg(expected.name(), QString::fromLatin1(actual), QString::fromLatin1(expected.hex)))
                .against(AttemptOutcome::Blame::Body);
        }
    }
    const QByteArray blake2b512 = m_request.blake2b512 ? m_file->blake2b512() : QByteArray();
    QString error;
    if (m_request.blake2b512 && m_request.checkDigest) {
        error = m_request.checkDigest(blake2b512);
        if (!error.isEmpty() && mixed)
            return startOverWhole();
        if (!error.isEmpty()) {
            m_file->discard();
            return AttemptOutcome::failure(false, error).against(AttemptOutcome::Blame::Body);
        }
    }
    bool landed;
    if (m_request.leaveStaged && m_request.flushToDisk) {
        m_stagedPath = m_file->stage(&error);
        landed = !m_stagedPath.isEmpty();
    } else {
        landed = m_file->commit(&error, m_request.flushToDisk ? FlushFirst::Yes : FlushFirst::No);
    }
    if (!landed) {
        m_diskFailure = true;
        return AttemptOutcome::failure(false, error);
    }
    m_blake2b512 = blake2b512;
    return AttemptOutcome::of(AttemptOutcome::Kind::Delivered);
}

// The bytes an earlier run left were of another version: once more, whole.
AttemptOutcome FileSink::startOverWhole()
{
    m_file->startOver();
    m_takenUp = 0;
    m_fromOtherServer = false;
    m_rangeValidator.clear();
    return AttemptOutcome::of(AttemptOutcome::Kind::StartOverWhole);
}

// The bytes so far go on from the next server only when the whole file's digest
// will tell a mix of two versions; this server's validator means nothing there.
void FileSink::serverChanged(bool bodyWrong)
{
    m_rangeValidator.clear();
    const bool checked = !m_request.expectedDigest.isEmpty() || (m_request.blake2b512 && m_request.checkDigest);
    if (!m_file || m_file->written() == 0 || bodyWrong || !checked) {
        if (m_file)
            m_file->startOver();
        m_takenUp = 0;
        m_fromOtherServer = false;
        return;
    }
    m_fromOtherServer = true;
}

void FileSink::close(bool)
{
    // Ends the hashing thread; bytes not committed stay under the fixed name
    // for the next run unless discarded above.
    m_file.reset();
}

qint64 FileSink::received() const
{
    return m_file ? m_file->written() : 0;
}

qint64 FileSink::wholeSize() const
{
    return m_request.expectedSize >= 0 ? m_request.expectedSize : m_announcedTotal;
}

void FileSink::describe(DownloadResult* result) const
{
    result->etag = m_etag;
    result->lastModified = m_lastModified;
    result->overMaxBytes = m_overMaxBytes;
    result->diskFailure = m_diskFailure;
    result->totalBytes = m_totalBytes;
    result->blake2b512 = m_blake2b512;
    result->stagedPath = m_stagedPath;
}
