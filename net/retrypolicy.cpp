#include "net/retrypolicy.h"

#include "net/httpfields.h"

#include <limits>

namespace {

constexpr int FirstRetryPauseMs = 1000;

// "15 s", "1.5 s"
QString secondsText(int ms)
{
    return (ms % 1000 == 0 ? QString::number(ms / 1000) : QString::number(ms / 1000.0, 'f', ms % 100 == 0 ? 1 : 3))
        + QStringLiteral(" s");
}

} // namespace

RetryPolicy::RetryPolicy(const TransferLimits& limits)
    : m_maxAttempts(limits.maxAttempts)
    , m_totalTimeoutMs(limits.totalTimeoutMs)
{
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
    if (outcome.kind != AttemptOutcome::Kind::Transient || m_attempts - (m_freshRetried ? 1 : 0) >= m_maxAttempts)
        return { false, 0, outcome.why };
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
    return m_totalTimeoutMs - nowMs;
}

QString RetryPolicy::outOfTimeText() const
{
    return QStringLiteral("no complete answer within %1").arg(secondsText(m_totalTimeoutMs));
}
