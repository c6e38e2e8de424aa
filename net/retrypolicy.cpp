/*
 * Decides after each failed attempt whether to go on, how long to wait, and what to report when
 * giving up. The caller announces each attempt with attemptStarted() and passes its failure to
 * afterFailure(), which weighs the attempts used against the time left. Sizes reported through
 * sizeKnown() can only bring the deadline forward.
 */
#include "net/retrypolicy.h"

#include "net/httpfields.h"

#include <limits>

namespace {

constexpr int FirstRetryPauseMs = 1000;

// "15 s", "1.5 s"
QString secondsText(qint64 ms)
{
    // Whole tenths get one decimal, anything finer three: 1250 gives "1.250 s".
    return (ms % 1000 == 0 ? QString::number(ms / 1000) : QString::number(ms / 1000.0, 'f', ms % 100 == 0 ? 1 : 3))
        + QStringLiteral(" s");
}

} // namespace

RetryPolicy::RetryPolicy(const TransferLimits& limits)
    : m_limits(limits)
    , m_maxAttempts(limits.maxAttempts)
    , m_totalTimeoutMs(limits.totalTimeoutMs)
{
}

void RetryPolicy::attemptStarted(qint64 nowMs)
{
    // Set once and kept by serverChanged(), so the size bound runs on across servers.
    if (m_firstAttemptMs < 0)
        m_firstAttemptMs = nowMs;
    ++m_attempts;
}

void RetryPolicy::serverChanged()
{
    m_attempts = 0;
    m_freshRetried = false;
}

qint64 RetryPolicy::sizeBoundMs(qint64 bytes, const TransferLimits& limits)
{
    if (bytes < 0 || limits.floorBytesPerSecond <= 0)
        return 0;
    // The cap keeps the multiplication by 1000 within half the range of qint64, which leaves room
    // to add the slack.
    const qint64 countable = qMin(bytes, std::numeric_limits<qint64>::max() / 2000);
    return countable * 1000 / limits.floorBytesPerSecond + qMax(0, limits.sizeSlackMs);
}

void RetryPolicy::sizeKnown(qint64 bytes)
{
    const qint64 bound = sizeBoundMs(bytes, m_limits);
    if (bound > 0 && (m_sizeBoundMs == 0 || bound < m_sizeBoundMs))
        m_sizeBoundMs = bound;
}

bool RetryPolicy::sizeBoundFirst() const
{
    return m_sizeBoundMs > 0
        && (m_totalTimeoutMs <= 0 || qMax<qint64>(0, m_firstAttemptMs) + m_sizeBoundMs < m_totalTimeoutMs);
}

RetryPolicy::Next RetryPolicy::afterFailure(const AttemptOutcome& outcome, bool keptConnection, qint64 nowMs)
{
    if (outcome.connectionFault && keptConnection && !m_freshRetried) {
        // A kept connection may still hold the end of an earlier answer (a stray line after its
        // body): once more on a new connection, not counted as an attempt.
        m_freshRetried = true;
        return { true, 0, QString() };
    }
    if (outcome.kind == AttemptOutcome::Kind::StartOverWhole)
        return { true, 0, QString() };
    // The extra attempt was counted by attemptStarted() as well, so it is taken off here: with a
    // limit of 3, a fetch that used it may reach 4.
    if (outcome.kind != AttemptOutcome::Kind::Transient || m_attempts - (m_freshRetried ? 1 : 0) >= m_maxAttempts)
        return { false, 0, outcome.why };
    // 1000 ms after the first attempt, 2000 after the second, 32000 from the sixth on.
    // attemptStarted() must have run before, or the shift count would be negative.
    int pause = FirstRetryPauseMs << qMin(m_attempts - 1, 5);
    if (outcome.retryAfterMs >= 0)
        pause = qMax(pause, outcome.retryAfterMs);
    pause = qMin(pause, HttpFields::MaxRetryPauseMs);
    // A pause that ends at or after the deadline leaves no time for another attempt.
    if (hasDeadline() && msToDeadline(nowMs) <= pause)
        return { false, 0, outOfTimeText() + QStringLiteral(" (last: %1)").arg(outcome.why) };
    return { true, pause, QString() };
}

qint64 RetryPolicy::msToDeadline(qint64 nowMs) const
{
    if (!hasDeadline())
        return std::numeric_limits<qint64>::max();
    // The size bound counts from the first attempt, the total limit from time zero. Either result
    // turns negative once the deadline has passed.
    if (sizeBoundFirst())
        return qMax<qint64>(0, m_firstAttemptMs) + m_sizeBoundMs - nowMs;
    return m_totalTimeoutMs - nowMs;
}

QString RetryPolicy::outOfTimeText() const
{
    if (sizeBoundFirst()) {
        return QStringLiteral("no complete answer within %1, the time its size allows at %2 bytes/s")
            .arg(secondsText(m_sizeBoundMs))
            .arg(m_limits.floorBytesPerSecond);
    }
    return QStringLiteral("no complete answer within %1").arg(secondsText(m_totalTimeoutMs));
}
