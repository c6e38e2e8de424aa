#pragma once

#include "net/attemptoutcome.h"
#include "net/pacemeter.h"
#include "net/responsehead.h"
#include "net/retrypolicy.h"
#include "net/transferrequest.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <curl/curl.h>

#include <memory>
#include <optional>

class FileSink;

// One fetch as the transfer engine's thread runs it, into a file or into
// memory. Each attempt is a curl easy handle that the engine drives in its
// multi handle; this object judges the answer as it arrives (status, sizes,
// ranges, limits) and, when the attempt has ended, whether the fetch is over
// or another attempt is due. Not thread-safe: used on the engine's thread only.
class Transfer final {
public:
    explicit Transfer(const DownloadRequest& request);
    explicit Transfer(const DocumentRequest& request);
    ~Transfer(); // the handle must be out of the multi handle by then
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // The handle of the next attempt, set up; nullptr when the fetch ended before it.
    CURL* startAttempt(const QString& caFile);
    CURL* handle() const { return m_easy; }
    // The attempt ended with code, its handle already out of the multi handle. True when the
    // fetch is over; false when another attempt is due after retryPauseMs().
    bool attemptEnded(CURLcode code);
    int retryPauseMs() const { return m_retryPauseMs; }
    // Time left before the whole fetch must have ended (a very large number without such a limit).
    qint64 msToDeadline() const;
    // Ends the fetch as out of time when its deadline has passed; true then.
    bool expireIfLate();
    bool isDocument() const { return m_document; }

    // Whole-file figures when they moved on far enough to be worth a report.
    bool takeProgress(qint64* received, qint64* total);

    DownloadResult downloadResult() const;
    DocumentResult takeDocumentResult();

private:
    static size_t headerCallback(char* data, size_t size, size_t count, void* self);
    static size_t bodyCallback(char* data, size_t size, size_t count, void* self);
    static int progressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    bool onPace();
    bool onHeaderLine(const QByteArray& line);
    bool onHead();
    bool onFileHead();
    bool onDocumentHead();
    bool onBody(const char* data, qint64 size);
    AttemptOutcome judgeAnswer();
    AttemptOutcome judgeAttempt(CURLcode code);
    AttemptOutcome judgeCurlFailure(CURLcode code) const;
    bool settle(const AttemptOutcome& outcome);
    AttemptOutcome completeFile();
    AttemptOutcome completeDocument();
    bool finish(DownloadResult::Status status, const QString& error = QString());
    AttemptOutcome startOverWhole();
    QString serverFaultText(CURLcode code, const QString& curlText) const;
    qint64 received() const;
    qint64 wholeSize() const;
    void dropHandle();

    DownloadRequest m_request; // a document's fields go here too
    bool m_document = false;
    bool m_cutAtMax = false;
    qint64 m_rangeFrom = -1;
    qint64 m_rangeTo = -1;
    QByteArray m_ifRange;

    std::unique_ptr<FileSink> m_sink;
    QByteArray m_body;
    CURL* m_easy = nullptr;
    curl_slist* m_fields = nullptr;
    char m_curlError[CURL_ERROR_SIZE] = {};
    QElapsedTimer m_clock; // since the fetch began
    PaceMeter m_pace;
    RetryPolicy m_retry;
    bool m_reusedConnection = false; // the attempt that just ended ran on a kept connection
    bool m_freshConnect = false; // the next attempt opens a new connection
    int m_retryPauseMs = 0;
    bool m_done = false;
    bool m_rangeSent = false;
    bool m_conditionalSent = false;
    QByteArray m_rangeValidator; // If-Range value of the body in the file
    qint64 m_takenUp = 0; // bytes of the file an earlier run left, still in it
    qint64 m_finalReceived = 0;
    qint64 m_contentLength = -1; // this attempt's body length, when announced
    qint64 m_announcedTotal = -1; // whole-file size the server announced
    qint64 m_attemptStart = 0;
    qint64 m_reported = -1;
    bool m_progressDue = false;

    ResponseHead m_head; // of the answer being read
    bool m_accepting = false; // the body is the file (or the document)
    bool m_discarding = false; // any other answer: its body is dropped
    qint64 m_discarded = 0;
    QByteArray m_refusedLocation; // a redirect curl may refuse to follow

    std::optional<AttemptOutcome> m_verdict; // taken while the answer arrived
    bool m_rangeNotServed = false;

    DownloadResult m_result;
    ContentRange m_contentRange;
};
