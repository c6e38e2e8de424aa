#pragma once

#include "net/transferrequest.h"

#include <QPair>
#include <QString>

#include <deque>

// Whether an attempt still moves fast enough: no stall longer than
// stallTimeoutMs, at least minBytesPerSecond on average over any
// lowSpeedWindowMs (a sliding window, so a burst now and then cannot hide a
// crawl), and, when another server could serve the fetch, a first byte
// within firstByteTimeoutMs. Fed with the attempt's clock and bytes; pure,
// no network.
class PaceMeter final {
public:
    struct Verdict {
        enum class Kind { Fine, Silent, Stalled, TooSlow }; // Silent: no first byte while another server waits
        Kind kind = Kind::Fine;
        QString why; // for a failing attempt
        bool fine() const { return kind == Kind::Fine; }
    };

    explicit PaceMeter(const TransferLimits& limits = TransferLimits());
    // Another attempt begins; elsewhere: another server could serve the fetch.
    void start(qint64 nowMs, bool elsewhere = false);
    void received(qint64 nowMs, qint64 bytes); // head lines or body
    // Looked at now and then while the attempt runs (at least every second).
    Verdict check(qint64 nowMs);
    qint64 quietMs(qint64 nowMs) const { return nowMs - m_lastByteMs; }
    // This attempt's limit for its first byte (0: none), for what curl reports.
    int silentLimitMs() const { return m_silentLimitMs; }

private:
    Verdict stalled(qint64 nowMs) const;

    int m_stallTimeoutMs;
    int m_minBytesPerSecond;
    int m_windowMs;
    int m_firstByteTimeoutMs;
    int m_silentLimitMs = 0; // this attempt's limit for its first byte; 0: none
    qint64 m_startMs = 0;
    qint64 m_lastByteMs = 0;
    qint64 m_bytes = 0; // everything this attempt received
    std::deque<QPair<qint64, qint64>> m_samples; // (ms, m_bytes), oldest first
};
