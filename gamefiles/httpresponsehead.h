#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

// Status line and header fields of an HTTP/1.x answer, and the small pure
// rules that read them. The connection feeds them line by line; nothing here
// touches a socket, so hostile input can be tried in tests directly.
struct HttpResponseHead {
    int majorVersion = 1;
    int minorVersion = 1;
    int status = 0;
    QByteArray reason;
    QList<QPair<QByteArray, QByteArray>> headers; // names as sent, values trimmed

    // First field of that name (any case), empty when absent.
    QByteArray value(const QByteArray& name) const;
    // Every field of that name joined with ", " (the list form).
    QByteArray joinedValues(const QByteArray& name) const;
    bool hasToken(const QByteArray& name, const QByteArray& token) const;
};

// How the body of an answer ends.
struct HttpBodyFraming {
    enum class Kind { None, Length, Chunked, UntilClose, Invalid };
    Kind kind = Kind::Invalid;
    qint64 length = 0; // Kind::Length
};

namespace HttpParse {

constexpr int MaxLineBytes = 8192;
constexpr int MaxHeaderBytes = 64 * 1024;
constexpr int MaxHeaderCount = 128;

// "HTTP/1.1 200 OK" -> version, status and reason; false for anything else.
bool statusLine(const QByteArray& line, HttpResponseHead* head);
// "Name: value" appended to head; false for a malformed field.
bool headerLine(const QByteArray& line, HttpResponseHead* head);
// Hex size of a chunk, extensions ignored; -1 when malformed or too large.
qint64 chunkSize(const QByteArray& line);
// Body framing of an answer to a GET: Content-Length, chunked or until close.
// Conflicting or malformed framing is Kind::Invalid (a smuggling pattern).
HttpBodyFraming framing(const HttpResponseHead& head);
// Whether the connection may carry another request after this answer.
bool keepsAlive(const HttpResponseHead& head);
// Line content without its CR LF (or bare LF).
QByteArray withoutLineEnd(const QByteArray& line);

} // namespace HttpParse
