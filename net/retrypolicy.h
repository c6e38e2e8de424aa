#pragma once

#include "net/attemptoutcome.h"
#include "net/transferrequest.h"

#include <QString>

// When a fetch tries again and after how long: at most maxAttempts attempts,
// a pause that doubles from a second on (or the server's Retry-After, within
// limits), one extra attempt on a new connection when a kept one failed, and
// never past the whole fetch's deadline. Times are ms since the fetch began;
// pure, no network.
class RetryPolicy final {
public:
    struct Next {
        bool again = false; // another attempt, after pauseMs
        int pauseMs = 0;
        QString error; // when not: why the fetch failed
    };

    explicit RetryPolicy(const TransferLimits& limits = TransferLimits());
    void attemptStarted() { ++m_attempts; }
    int attempts() const { return m_attempts; }
    // After an attempt that did not deliver; keptConnection: it ran on a connection an earlier transfer used.
    Next afterFailure(const AttemptOutcome& outcome, bool keptConnection, qint64 nowMs);

    // Time left before the fetch must have ended; a very large number without a total limit.
    qint64 msToDeadline(qint64 nowMs) const;
    bool hasDeadline() const { return m_totalTimeoutMs > 0; }
    QString outOfTimeText() const; // "no complete answer within 1.5 s"

private:
    int m_maxAttempts;
    int m_totalTimeoutMs;
    int m_attempts = 0;
    bool m_freshRetried = false; // the one uncounted attempt after a kept connection failed
};
