#pragma once

#include "net/transferrequest.h"

#include <QPair>
#include <QString>

#include <deque>

// Whether an attempt still moves fast enough: no stall longer than
// stallTimeoutMs, and at least minBytesPerSecond on average over any
// lowSpeedWindowMs (a sliding window, so a burst now and then cannot hide a
// crawl). Fed with the attempt's clock and bytes; pure, no network.
class PaceMeter final {
public:
    struct Verdict {
        enum class Kind { Fine, Stalled, TooSlow };
        Kind kind = Kind::Fine;
        QString why; // for a failing attempt
        bool fine() const { return kind == Kind::Fine; }
    };

    explicit PaceMeter(const TransferLimits& limits = TransferLimits());
    void start(qint64 nowMs); // another attempt begins
    void received(qint64 nowMs, qint64 bytes); // head lines or body
    // Looked at now and then while the attempt runs (at least every second).
    Verdict check(qint64 nowMs);
    qint64 quietMs(qint64 nowMs) const { return nowMs - m_lastByteMs; }

private:
    Verdict stalled(qint64 nowMs) const;

    int m_stallTimeoutMs;
    int m_minBytesPerSecond;
    int m_windowMs;
    qint64 m_lastByteMs = 0;
    qint64 m_bytes = 0; // everything this attempt received
    std::deque<QPair<qint64, qint64>> m_samples; // (ms, m_bytes), oldest first
};
