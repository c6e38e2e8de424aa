#pragma once

#include "net/attemptoutcome.h"
#include "net/transferrequest.h"

#include <QString>

// When a fetch tries again and after how long: at most maxAttempts attempts
// per server, a pause that doubles from a second on (or the server's
// Retry-After, within limits), one extra attempt on a new connection when a
// kept one failed, and never past the whole fetch's deadline: the total
// limit, and the bound its size gives once known, which a move to another
// server does not restart. Times are ms since the fetch began; pure, no network.
class RetryPolicy final {
public:
    struct Next {
        bool again = false; // another attempt, after pauseMs
        int pauseMs = 0;
        QString error; // when not: why the fetch failed
    };

    explicit RetryPolicy(const TransferLimits& limits = TransferLimits());
    void attemptStarted(qint64 nowMs = 0);
    // After an attempt that did not deliver; keptConnection: it ran on a connection an earlier transfer used.
    Next afterFailure(const AttemptOutcome& outcome, bool keptConnection, qint64 nowMs);

    // The next attempts go to another server: counted afresh, under the same deadline.
    void serverChanged();
    // The whole body's size as known now (expected, announced or its limit); the
    // deadline becomes the earlier of the total limit and the bound this size
    // gives, counted from the first attempt. A later, smaller size lowers it.
    void sizeKnown(qint64 bytes);
    // The time bytes may take at the floor pace, slack included; 0: no bound.
    static qint64 sizeBoundMs(qint64 bytes, const TransferLimits& limits);

    // Time left before the fetch must have ended; a very large number without a deadline.
    qint64 msToDeadline(qint64 nowMs) const;
    bool hasDeadline() const { return m_totalTimeoutMs > 0 || m_sizeBoundMs > 0; }
    QString outOfTimeText() const; // "no complete answer within 1.5 s"

private:
    bool sizeBoundFirst() const; // the size's bound ends before the total limit

    TransferLimits m_limits;
    int m_maxAttempts;
    int m_totalTimeoutMs;
    qint64 m_sizeBoundMs = 0;
    qint64 m_firstAttemptMs = -1;
    int m_attempts = 0;
    bool m_freshRetried = false; // the one uncounted attempt after a kept connection failed
};
