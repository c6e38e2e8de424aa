/*
 * Runs a block repair over an engine's blocking requests. A callback turns each range the source
 * asks for into one request; without shift the source goes to BlockRepair with the given plan,
 * with shift it goes to ShiftRepair with a second callback for the block map, and the plan is not
 * used. Both callbacks go through one helper, so they share the same limits, servers and stop
 * flag.
 */
#include "gamefiles/blockrepairfetch.h"

#include "gamefiles/serverrangesource.h"
#include "gamefiles/shiftrepair.h"
#include "net/transferengine.h"

#include <QUrl>

#include <utility>

BlockRepairResult BlockRepairFetch::run(TransferEngine& engine, const ManifestEntry& entry, const QString& fileUrl,
    const QString& mapUrl, const QString& localPath, bool shift, const BlockRepairPlan& plan, int stallTimeoutMs,
    const std::shared_ptr<ServerChoice>& servers, const std::shared_ptr<std::atomic_bool>& stop)
{
    // Every request of the repair: redirects followed, the run's servers, its stall bound.
    const auto fetch = [&](DocumentRequest request, const QUrl& url, qint64 maxBytes) {
        request.url = url;
        request.maxBytes = maxBytes;
        request.followRedirects = true;
        request.limits.stallTimeoutMs = stallTimeoutMs;
        request.serverRun = servers;
        // stop is read without a null test, so the caller must pass a flag.
        return engine.fetchAndWait(request, [&stop] { return stop->load(); });
    };
    const QUrl url(fileUrl);
    ServerRangeSource source(entry.size, [&](qint64 from, qint64 to, const QByteArray& ifRange) {
        DocumentRequest range;
        range.rangeFrom = from;
        range.rangeTo = to;
        range.ifRange = ifRange;
        // Both ends are inclusive: bytes 100 to 199 allow a body of 100.
        DocumentResult result = fetch(range, url, to - from + 1);
        RangeAnswer answer;
        answer.answered = result.status != DocumentResult::Status::Failed;
        answer.errorText = result.errorText;
        answer.httpStatus = result.httpStatus;
        answer.first = result.contentRange.first;
        answer.last = result.contentRange.last;
        answer.total = result.contentRange.total;
        answer.etag = result.etag;
        answer.lastModified = result.lastModified;
        // Only a good answer hands over its body; status, range and validators are passed on
        // either way.
        if (result.ok())
            answer.body = std::move(result.body);
        return answer;
    });
    if (!shift)
        return BlockRepair::run(entry, localPath, plan, source);
    const auto fetchMap = [&](qint64 maxBytes) {
        DocumentResult result = fetch(DocumentRequest(), QUrl(mapUrl), maxBytes);
        FetchedBlockMap map;
        // Counted before the body is moved out, and for a failed request too.
        map.received = result.body.size();
        if (result.ok())
            map.body = std::move(result.body);
        else
            map.errorText
                = result.errorText.isEmpty() ? QStringLiteral("HTTP %1").arg(result.httpStatus) : result.errorText;
        return map;
    };
    return ShiftRepair::run(entry, localPath, fetchMap, source, stop.get());
}
