#pragma once

#include "net/attemptoutcome.h"
#include "net/pacemeter.h"
#include "net/responsehead.h"
#include "net/retrypolicy.h"
#include "net/serverfailover.h"
#include "net/transferrequest.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QUrl>

#include <curl/curl.h>

#include <memory>
#include <optional>

class MemorySink;
class ServerChoice;
class Sink;

// One fetch as the transfer engine's thread runs it. Each attempt is a curl
// easy handle that the engine drives in its multi handle; this object reads
// the answer as it arrives and hands its body to the sink chosen for the
// request (a file for a download, memory for a document), which judges what
// differs between the two. When an attempt has ended, judgeAttempt() tells
// how, and the retry policy whether another is due. Not thread-safe: used on
// the engine's thread only.
class Transfer final {
public:
    // servers: the update server's mirrors, for an address under it; may be null.
    explicit Transfer(const DownloadRequest& request, std::shared_ptr<ServerChoice> servers = {});
    explicit Transfer(const DocumentRequest& request, std::shared_ptr<ServerChoice> servers = {});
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
    bool isDocument() const { return m_document != nullptr; }

    // Whole-body figures when they moved on far enough to be worth a report.
    bool takeProgress(qint64* received, qint64* total);

    DownloadResult downloadResult() const;
    DocumentResult takeDocumentResult();

private:
    Transfer(const QUrl& url, bool followRedirects, const TransferLimits& limits, qint64 sizeCap,
        std::shared_ptr<ServerChoice> servers, const ServerPick& pick);
    static size_t headerCallback(char* data, size_t size, size_t count, void* self);
    static size_t bodyCallback(char* data, size_t size, size_t count, void* self);
    static int progressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    bool onPace();
    bool onHeaderLine(const QByteArray& line);
    bool onHead();
    bool onBody(const char* data, qint64 size);
    AttemptOutcome judgeAnswer();
    // How the attempt that just ended went, from everything known of it.
    AttemptOutcome judgeAttempt(CURLcode code);
    bool settle(const AttemptOutcome& outcome);
    bool moveToNextServer(const AttemptOutcome& outcome);
    bool finish(DownloadResult::Status status, const QString& error = QString());
    void dropHandle();

    QUrl m_url;
    TransferLimits m_limits;
    qint64 m_sizeCap; // the request's limit on the body; -1: none
    std::unique_ptr<Sink> m_sink;
    MemorySink* m_document = nullptr; // m_sink, for a document's result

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
    qint64 m_finalReceived = 0;
    qint64 m_bodyBytes = 0; // of the body, received by every attempt of this fetch
    qint64 m_reported = -1;
    bool m_progressDue = false;

    ResponseHead m_head; // of the answer being read
    bool m_followRedirects;
    bool m_accepting = false; // the body goes to the sink
    bool m_discarding = false; // any other answer: its body is dropped
    qint64 m_discarded = 0;
    QByteArray m_refusedLocation; // a redirect curl may refuse to follow

    std::optional<AttemptOutcome> m_verdict; // taken while the answer arrived
    bool m_rangeNotServed = false;
    DownloadResult m_result;

    ServerFailover m_failover;
    bool m_begun = false; // the first attempt has been set up
    bool m_keptConnectionRetried = false; // this server's kept connection failed once already
    AttemptOutcome::Blame m_lastBlame = AttemptOutcome::Blame::None; // of the last failed attempt
};
