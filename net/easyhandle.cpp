#include "net/easyhandle.h"

#include <limits>

namespace {

constexpr long MaxRedirects = 5;
constexpr long ReceiveBufferBytes = 128 * 1024;

} // namespace

CURL* EasyHandle::create(const Settings& settings)
{
    const TransferLimits& limits = settings.limits;
    const bool tls = settings.url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;

    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, settings.url.toEncoded().constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Never from HTTPS down to HTTP.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, settings.followRedirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MaxRedirects);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, settings.fields);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, settings.onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, settings.owner);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, settings.onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, settings.owner);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, settings.errorBuffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, ReceiveBufferBytes);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.caFile.isEmpty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, settings.caFile.toLocal8Bit().constData());
#ifdef Q_OS_WIN
    else
        curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
#endif
    long connectTimeoutMs = qMax(1000, limits.stallTimeoutMs);
    if (settings.silentLimitMs > 0)
        connectTimeoutMs = qMin(connectTimeoutMs, long(settings.silentLimitMs));
    if (settings.msToDeadline < std::numeric_limits<int>::max()) {
        const long left = long(settings.msToDeadline);
        connectTimeoutMs = qMin(connectTimeoutMs, left);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, left);
    }
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    // The pace is judged in the progress callback. curl's own check (under 1 byte/s for a second
    // longer than a stall) only stands behind it, and makes curl look at a quiet transfer every
    // second, so the callback runs.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, settings.onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, settings.owner);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long(backstopSeconds(limits)));
    // Wait for a connection that may carry several transfers at once rather than open another.
    // Only TLS tells that early (ALPN); over plain HTTP each would wait for the answer before.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, tls ? 1L : 0L);
    // A proxy's own answer to CONNECT is not the server's.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (settings.freshConnect)
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    return easy;
}

int EasyHandle::backstopSeconds(const TransferLimits& limits)
{
    return qMax(1, (limits.stallTimeoutMs + 999) / 1000) + 1;
}

int EasyHandle::httpVersion(CURL* easy)
{
    long version = 0;
    if (!easy || curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK)
        return 0;
    switch (version) {
    case CURL_HTTP_VERSION_1_0:
        return 10;
    case CURL_HTTP_VERSION_1_1:
        return 11;
    case CURL_HTTP_VERSION_2_0:
        return 20;
    case CURL_HTTP_VERSION_3:
        return 30;
    default:
        return 0;
    }
}

bool EasyHandle::reusedConnection(CURL* easy)
{
    long connects = -1;
    return easy && curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects == 0;
}
