#pragma once

#include "net/sink.h"

#include <memory>

class PartialFile;

// A download's body on its way into a file: written to a temporary file
// beside the target (PartialFile) and renamed over the target only once its
// size, SHA-1 and the caller's digest check have passed. A 200 is the file;
// so is a 206 for exactly the bytes still missing after a transient failure
// (or bytes an earlier run left), asked for with a validator so that the
// bytes held and the rest belong to one version. A conditional request's 304
// leaves everything as it is.
class FileSink final : public Sink {
public:
    explicit FileSink(const DownloadRequest& request);
    ~FileSink() override;

    bool open(QString* error) override;
    QList<QByteArray> startAttempt() override;
    HeadVerdict takeHead(const ResponseHead& head) override;
    std::optional<AttemptOutcome> judgeDropped(const ResponseHead& head) override;
    std::optional<AttemptOutcome> write(const char* data, qint64 size) override;
    AttemptOutcome complete(const ResponseHead& head) override;
    void serverChanged(bool bodyWrong) override;
    void close(bool delivered) override;

    qint64 received() const override;
    qint64 attemptReceived() const override { return received() - m_attemptStart; }
    qint64 takenUp() const override { return m_takenUp; }
    qint64 wholeSize() const override;
    void describe(DownloadResult* result) const override;

    // A download of this process is writing to path.
    static bool isInUse(const QString& path);

private:
    std::optional<AttemptOutcome> judgeSize(qint64 total);
    AttemptOutcome checkAndCommit();
    AttemptOutcome startOverWhole();

    DownloadRequest m_request;
    std::unique_ptr<PartialFile> m_file;
    bool m_rangeSent = false; // this attempt asked for the rest of the file
    bool m_conditionalSent = false;
    QByteArray m_rangeValidator; // If-Range value of the bytes in the file
    qint64 m_takenUp = 0; // bytes of the file an earlier run left, still in it
    bool m_fromOtherServer = false; // the file holds bytes of a server asked before this one
    qint64 m_attemptStart = 0; // bytes in the file when this attempt's body began
    qint64 m_announcedTotal = -1; // whole-file size the server announced
    bool m_overMaxBytes = false;
    bool m_diskFailure = false;
    qint64 m_totalBytes = -1; // of a file over maxBytes, when known
    QByteArray m_etag;
    QByteArray m_lastModified;
    QByteArray m_blake2b512;
    QString m_stagedPath;
};
