#pragma once

#include "net/transferrequest.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// Reads the heads of the answers to one request, line by line as they come
// off the connection: status lines (each starts another answer), interim 1xx
// answers, redirects that will be followed, the final head and any trailers
// after it. Applies the limits on a head's size and field count and on the
// number of interim answers. Pure: no network, no curl.
class ResponseHead final {
public:
    static constexpr int MaxHeadBytes = 64 * 1024; // per answer, trailers included
    static constexpr int MaxFields = 128;
    // An endless row of 1xx answers would keep a transfer alive forever,
    // each restarting the limits above.
    static constexpr int MaxInterimAnswers = 8;

    enum class Line {
        Taken, // nothing to act on yet
        Redirect, // the end of a redirect's head that will be followed; another answer comes
        Head, // the end of the final answer's head
        Refused, // the head broke a rule; error() says which
    };

    explicit ResponseHead(bool followRedirects = false);
    void reset(); // for another attempt
    Line read(const QByteArray& line); // one line as sent, line end included

    bool isDone() const { return m_done; } // the final head has ended
    int status() const { return m_status; }
    QByteArray reason() const { return m_reason; }
    QString error() const { return m_error; }
    QByteArray field(const QByteArray& lowerName) const; // the first one; empty when absent

    qint64 contentLength() const; // -1 when absent, unreadable or beside a Transfer-Encoding
    ContentRange contentRange() const;
    int retryAfterMs() const; // -1 when absent or unreadable
    // What may guard a resumed range: a strong ETag, else Last-Modified; empty when neither.
    QByteArray rangeValidator() const;

private:
    bool willBeFollowed() const;
    Line refuse(const QString& error);

    bool m_followRedirects;
    int m_status = 0;
    QByteArray m_reason;
    QList<QPair<QByteArray, QByteArray>> m_fields;
    int m_headBytes = 0;
    int m_interimAnswers = 0;
    bool m_done = false;
    QString m_error;
};
