/*
 * Reads two answer fields into values a transfer can act on, a pause in ms and a byte range,
 * keeping no state and marking unreadable text by -1 or a default range.
 */
#include "net/httpfields.h"

#include <QDateTime>
#include <QLocale>

int HttpFields::retryAfterMs(const QByteArray& value)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return -1;
    bool ok = false;
    const qint64 seconds = text.toLongLong(&ok);
    // Capped in seconds before multiplying, so a huge number cannot overflow: 120 becomes 30, then
    // 30000 ms.
    if (ok)
        return seconds < 0 ? -1 : int(qMin<qint64>(seconds, MaxRetryPauseMs / 1000) * 1000);
    QDateTime when
        = QLocale::c().toDateTime(QString::fromLatin1(text), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (!when.isValid())
        return -1;
    // GMT was matched as literal text, so without this the time would count as local.
    when.setTimeSpec(Qt::UTC);
    const qint64 ms = QDateTime::currentDateTimeUtc().msecsTo(when);
    return int(qBound<qint64>(0, ms, MaxRetryPauseMs));
}

ContentRange HttpFields::contentRange(const QByteArray& value)
{
    const QByteArray text = value.trimmed();
    const int dash = text.indexOf('-');
    const int slash = text.indexOf('/');
    // A missing slash is -1, below the dash, and fails here too.
    if (!text.startsWith("bytes ") || dash < 0 || slash < dash)
        return {};
    bool firstOk = false;
    bool lastOk = false;
    bool totalOk = true;
    ContentRange range;
    range.first = text.mid(6, dash - 6).trimmed().toLongLong(&firstOk);
    range.last = text.mid(dash + 1, slash - dash - 1).trimmed().toLongLong(&lastOk);
    const QByteArray total = text.mid(slash + 1).trimmed();
    if (total != "*")
        range.total = total.toLongLong(&totalOk);
    if (!firstOk || !lastOk || !totalOk || range.first < 0 || range.last < range.first
        || (range.total >= 0 && range.last >= range.total))
        return {};
    return range;
}
