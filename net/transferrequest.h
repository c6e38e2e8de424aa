#pragma once

#include "trust/expecteddigest.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>

class ServerChoice;

// What a transfer may cost before it is given up; shared by both kinds of fetch.
struct TransferLimits {
    int maxAttempts = 3; // transient failures (stall, reset, 408, 429, 5xx) retried with a growing pause
    // Fewer than minBytesPerSecond on average over any lowSpeedWindowMs of an attempt (a sliding
    // window: a burst now and then does not reset it) fails the attempt as transient; no byte at
    // all for stallTimeoutMs likewise. minBytesPerSecond 0: no rate asked for.
    int stallTimeoutMs = 30000;
    int minBytesPerSecond = 1024;
    int lowSpeedWindowMs = 30000;
    // > 0: the whole fetch, every attempt and retry pause included, ends within this many ms
    // of its start, whatever the server does; 0: no such limit.
    int totalTimeoutMs = 0;
    // > 0: the whole fetch, across every server it turns to, ends within the time its size takes
    // at this pace plus sizeSlackMs, counted from its first attempt: a trickle that keeps just
    // above the low-speed rule cannot hold it for days. The size is the expected one, else the
    // announced one, else the request's size limit; none known: no such bound.
    int floorBytesPerSecond = 32 * 1024;
    int sizeSlackMs = 120000;
    // > 0: while another server could serve the fetch, an attempt without a first byte of answer
    // (connection, TLS and head included) after this many ms moves on to it; the last server
    // left gets stallTimeoutMs.
    int firstByteTimeoutMs = 5000;
};

// Which of the update server and its mirrors a transfer may ask. A file and
// the signature that vouches for it come from one server: the signature is
// fetched first, and the file then from the server that served it (its
// result's server), never from a copy elsewhere that may be of another
// version. Servers already found wanting are passed over.
struct ServerPick {
    QString only; // a server's base URL: that one alone; empty: any, in the usual order
    QStringList passOver; // base URLs not to ask
};

// One HTTP(S) GET into a file.
struct DownloadRequest {
    QUrl url;
    QString targetPath;
    qint64 expectedSize = -1; // >= 0: body must have exactly this size; a longer body is cut off and fails
    ExpectedDigest expectedDigest; // SHA-1 or SHA-256, worked out as the body arrives; empty: not checked
    qint64 maxBytes = -1; // >= 0: a file larger than this fails as it arrives (not retried)
    bool followRedirects = false; // at most five, never from HTTPS to HTTP
    // After a transient failure continue with Range + If-Range (ETag or Last-Modified); the body goes to
    // a fixed temporary name beside the target, and a run killed half way leaves it for the next one,
    // which goes on from there (with a plain Range when no validator was known but expectedDigest checks).
    bool resume = false;
    // false: the file is not flushed to disk before it takes the target's name. Only for a
    // file used once in this run and checked before that use (an archive to unpack): a
    // power cut may then lose it, and the next run fetches it again.
    bool flushToDisk = true;
    // true (with flushToDisk): the checked file does not take the target's name here. It is left
    // complete under its temporary name (DownloadResult::stagedPath) with its write-out to disk
    // started, and the caller flushes it in a batch with others and renames it over the target
    // (see startWriteOut in platform/filereplace.h): the engine's thread never waits for a disk.
    bool leaveStaged = false;
    QByteArray ifNoneMatch; // conditional request; a 304 answer gives Status::NotModified and touches nothing
    QByteArray ifModifiedSince;
    bool blake2b512 = false; // also hash the body with BLAKE2b-512 (minisign's prehash) while it arrives
    // With blake2b512: called on the engine's thread once the size and digest checks have passed,
    // before the file takes the target's name. A non-empty text fails the download with it (not
    // retried), leaving the target untouched and no temporary file.
    std::function<QString(const QByteArray& blake2b512)> checkDigest;
    ServerPick servers; // for an address under the update server
    TransferLimits limits;
    // The run's servers, whose failures its other transfers pass over; none: the engine's.
    std::shared_ptr<ServerChoice> serverRun;
};

struct DownloadResult {
    enum class Status { Ok, NotModified, Failed };
    Status status = Status::Failed;
    QString errorText; // why it failed
    int httpStatus = 0;
    int httpVersion = 0; // of the last answer: 10, 11, 20 (HTTP/2), 30; 0 when none came
    // Body bytes received by this transfer, every attempt and server counted (a body started
    // over counts twice); bytes an earlier run left are not counted.
    qint64 bytes = 0;
    bool overMaxBytes = false; // failed because the file is larger than maxBytes
    bool diskFailure = false; // failed because the local disk refused the bytes (a write, the flush, the rename)
    qint64 totalBytes = -1; // the whole file's size, when known (announced or expected)
    QByteArray etag, lastModified; // validators of the delivered file
    QByteArray blake2b512; // the file's 64-byte digest, when asked for and Ok
    QString stagedPath; // with leaveStaged and Ok: the complete, checked file, not yet under the target's name
    QString server; // base URL of the update server or mirror asked last; empty for an address elsewhere
    // Failed through the server (down, failing) or its copy (wrong size or
    // digest), not through this side: another server may serve it right.
    bool againstServer = false;
    // A server sent a body that was not the file asked for (size, digest): "why (from SERVER)" of
    // the last such copy, whatever the servers asked after it answered; empty when none was.
    QString copyRefused;
    bool ok() const { return status == Status::Ok; }
};

// "Content-Range: bytes FIRST-LAST/TOTAL"; total -1 for "*".
struct ContentRange {
    qint64 first = -1;
    qint64 last = -1;
    qint64 total = -1;
    bool isValid() const { return first >= 0 && last >= first; }
};

// One HTTP(S) GET of a small document into memory: the bytes as sent
// (identity encoding, never decompressed) and never more than maxBytes.
// Only a 200 answer counts; with a range, only a 206 for exactly that range.
struct DocumentRequest {
    QUrl url;
    qint64 maxBytes = 1024 * 1024;
    bool cutAtMax = false; // a longer body: keep its first maxBytes and count the fetch as done
    bool followRedirects = false;
    // rangeFrom >= 0: ask for bytes [rangeFrom, rangeTo] (rangeTo -1: to the end),
    // with If-Range when ifRange (an ETag or a Last-Modified date) is given.
    qint64 rangeFrom = -1;
    qint64 rangeTo = -1;
    QByteArray ifRange;
    // false: only from the address given, never from a mirror: for what no
    // signature vouches for (the update manifest, text shown as it comes).
    bool mirrors = true;
    ServerPick servers;
    // >= 0: the document has exactly this size (known from its signature); an
    // answer announcing another is refused at its head, as the server's fault.
    qint64 expectedSize = -1;
    TransferLimits limits;
    // The run's servers, whose failures its other transfers pass over; none: the engine's.
    std::shared_ptr<ServerChoice> serverRun;
};

struct DocumentResult {
    // RangeNotServed: a range was asked for and the answer was not a 206 for
    // exactly it (a 200 with the whole file, a 416, another range); nothing of
    // its body is kept. httpStatus and contentRange say what came.
    enum class Status { Ok, RangeNotServed, Failed };
    Status status = Status::Failed;
    QString errorText;
    int httpStatus = 0;
    int httpVersion = 0;
    QByteArray body;
    ContentRange contentRange; // of a 206 answer
    QByteArray etag, lastModified;
    QString server; // base URL of the update server or mirror asked last; empty for an address elsewhere
    bool againstServer = false; // as DownloadResult's
    bool ok() const { return status == Status::Ok; }
};
