/*
 * Judges an attempt's speed from the times and byte counts its caller passes in. start() resets
 * the counters for a new attempt, received() adds to them, and check() tests first-byte silence,
 * then a stall, then the average over a sliding window. start() must come before check(), which
 * relies on the first sample it stores.
 */
#include "net/pacemeter.h"

PaceMeter::PaceMeter(const TransferLimits& limits)
    : m_stallTimeoutMs(limits.stallTimeoutMs)
    , m_minBytesPerSecond(limits.minBytesPerSecond)
    , m_windowMs(limits.lowSpeedWindowMs)
    , m_firstByteTimeoutMs(limits.firstByteTimeoutMs)
{
}

void PaceMeter::start(qint64 nowMs, bool elsewhere)
{
    m_silentLimitMs = elsewhere && m_firstByteTimeoutMs > 0 ? m_firstByteTimeoutMs : 0;
    m_startMs = nowMs;
    m_lastByteMs = nowMs;
    m_bytes = 0;
    m_samples.clear();
    m_samples.emplace_back(nowMs, 0);
}

void PaceMeter::received(qint64 nowMs, qint64 bytes)
{
    m_lastByteMs = nowMs;
    m_bytes += bytes;
}

PaceMeter::Verdict PaceMeter::stalled(qint64 nowMs) const
{
    return { Verdict::Kind::Stalled, QStringLiteral("no data for %1 ms").arg(quietMs(nowMs)) };
}

// Samples a sixteenth of a window apart; the newest one at least a window old
// is where the average starts.
PaceMeter::Verdict PaceMeter::check(qint64 nowMs)
{
    // A server that accepts and never answers costs seconds, not a stall limit, while another could answer.
    if (m_silentLimitMs > 0 && m_bytes == 0 && nowMs - m_startMs >= m_silentLimitMs)
        return { Verdict::Kind::Silent, QStringLiteral("no answer within %1 ms").arg(m_silentLimitMs) };
    if (quietMs(nowMs) >= m_stallTimeoutMs)
        return stalled(nowMs);
    const qint64 window = m_windowMs;
    if (m_minBytesPerSecond <= 0 || window <= 0)
        return {};
    if (nowMs - m_samples.back().first >= qMax<qint64>(1, window / 16))
        m_samples.emplace_back(nowMs, m_bytes);
    // Testing the second sample keeps the front one at least a window old once enough time has
    // passed.
    while (m_samples.size() > 1 && nowMs - m_samples[1].first >= window)
        m_samples.pop_front();
    const auto& start = m_samples.front();
    const qint64 span = nowMs - start.first;
    if (span < window)
        return {};
    const qint64 bytes = m_bytes - start.second;
    // Multiplied out to avoid rounding: 1000 bytes/s over 10000 ms needs 10000 bytes.
    if (bytes * 1000 >= qint64(m_minBytesPerSecond) * span)
        return {};
    // A window shorter than the stall limit can run out first; no bytes at all still counts as a
    // stall.
    if (bytes == 0)
        return stalled(nowMs);
    return { Verdict::Kind::TooSlow,
        QStringLiteral("slower than %1 bytes/s over %2 ms (%3 bytes/s)")
            .arg(m_minBytesPerSecond)
            .arg(window)
            .arg(bytes * 1000 / span) };
}
