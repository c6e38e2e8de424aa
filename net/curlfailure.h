#pragma once

#include "net/attemptoutcome.h"

#include <QByteArray>
#include <QString>

#include <curl/curl.h>

// An attempt that curl ended with an error, and what the transfer knew of
// the answer then: judge() tells whether another attempt may succeed, and
// says why in words about what the server did rather than about curl's
// insides. Pure: no handle.
struct CurlFailure {
    CURLcode code = CURLE_OK;
    QString curlText; // curl's own words
    int httpStatus = 0; // of the head read so far; 0 before a status line
    bool headDone = false; // the final head had ended
    qint64 bodyLength = -1; // announced for the body being taken; -1 when none is
    qint64 bodyReceived = 0; // of it, what this attempt brought
    QByteArray refusedLocation; // a redirect's target, should curl have refused it
    qint64 quietMs = 0; // since the last byte
    int stallTimeoutMs = 0;
    int silentLimitMs = 0; // > 0: the attempt was to have its first byte within this many ms
    int backstopSeconds = 0; // curl's own low-speed check behind the pace meter
    QString outOfTime; // the fetch's deadline had come: what to say; else empty

    // Whether another attempt may succeed, and whether the failure speaks
    // against the server (for a transfer that has mirrors to turn to).
    AttemptOutcome judge() const;

private:
    AttemptOutcome judgeCode() const;
    QString serverFaultText() const;
};
