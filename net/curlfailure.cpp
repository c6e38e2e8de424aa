#include "net/curlfailure.h"

namespace {

// The connection broke while the answer was under way (or before it began).
bool isConnectionLost(CURLcode code)
{
    switch (code) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

// No connection (refused, reset, DNS, TLS), a stall or a crawl: the server is
// down or failing, and the same path may be asked of a mirror.
bool isServerFault(CURLcode code)
{
    if (isConnectionLost(code))
        return true;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_WEIRD_SERVER_REPLY:
        return true;
    default:
        return false;
    }
}

} // namespace

AttemptOutcome CurlFailure::judge() const
{
    AttemptOutcome outcome = judgeCode();
    // Out of time is the fetch's own limit, not the server's fault. A
    // redirect refused, or redirects without end, are that server's doing:
    // another one may serve the file.
    const bool badRedirect
        = code == CURLE_TOO_MANY_REDIRECTS || (code == CURLE_UNSUPPORTED_PROTOCOL && !refusedLocation.isEmpty());
    if (outOfTime.isEmpty() && (isServerFault(code) || badRedirect))
        outcome.blame = AttemptOutcome::Blame::Server;
    return outcome;
}

AttemptOutcome CurlFailure::judgeCode() const
{
    AttemptOutcome outcome = AttemptOutcome::failure(false, serverFaultText());
    if (isConnectionLost(code)) {
        outcome = AttemptOutcome::failure(true,
            bodyLength >= 0 ? QStringLiteral("connection closed after %1 of %2 bytes").arg(bodyReceived).arg(bodyLength)
                            : curlText);
    }
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        if (!outOfTime.isEmpty())
            return AttemptOutcome::failure(false, outOfTime);
        // A connection not made in time, or curl's own check behind ours.
        if (silentLimitMs > 0 && httpStatus == 0 && quietMs >= silentLimitMs)
            return AttemptOutcome::failure(true, QStringLiteral("no answer within %1 ms").arg(silentLimitMs));
        if (quietMs >= stallTimeoutMs)
            return AttemptOutcome::failure(true, QStringLiteral("no data for %1 ms").arg(quietMs));
        return AttemptOutcome::failure(true, QStringLiteral("under 1 byte/s for %1 s").arg(backstopSeconds));
    case CURLE_TOO_MANY_REDIRECTS:
        outcome = AttemptOutcome::failure(false, QStringLiteral("too many redirects"));
        break;
    case CURLE_UNSUPPORTED_PROTOCOL:
        if (!refusedLocation.isEmpty()) {
            outcome.why = QStringLiteral("HTTP %1: redirect to %2 refused (only HTTPS from HTTPS)")
                              .arg(httpStatus)
                              .arg(QString::fromLatin1(refusedLocation));
        } else if (httpStatus == 0) {
            outcome.why = QStringLiteral("the answer does not start with an HTTP status line");
        } else {
            outcome.why = curlText;
        }
        break;
    default:
        break;
    }
    // A kept connection may be what failed here rather than the server.
    outcome.connectionFault = true;
    return outcome;
}

// curl names some of a server's faults after what they did inside curl ("Out of memory" for a
// header line past its limit); say what the server did instead.
QString CurlFailure::serverFaultText() const
{
    if (!headDone) {
        switch (code) {
        case CURLE_OUT_OF_MEMORY:
            return QStringLiteral("the answer's head broke a limit: a header line longer than 100 KiB");
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_URL_MALFORMAT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_WRITE_ERROR:
            return QStringLiteral("the answer's head could not be read (HTTP %1): %2").arg(httpStatus).arg(curlText);
        default:
            break;
        }
    }
    return QStringLiteral("%1 (curl error %2)").arg(curlText).arg(int(code));
}
