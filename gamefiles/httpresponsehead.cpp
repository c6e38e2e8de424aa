/*
 * Turns the raw lines of an HTTP/1.x answer into a head structure and decides from it how the body
 * ends and whether the connection survives. The line parsers fill one HttpResponseHead, first
 * through statusLine and then once per field through headerLine; framing and keepsAlive need that
 * filled head. chunkSize and withoutLineEnd work on a single line and keep no state. Malformed
 * input is reported through the return value, as false, -1 or an Invalid kind.
 */
#include "httpresponsehead.h"

#include <limits>

namespace {

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

// Empty text is refused, and so are signs and spaces, so the number conversions that follow see
// plain digits.
bool allDigits(const QByteArray& text)
{
    if (text.isEmpty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

} // namespace

// An absent field and a field with an empty value give the same result.
QByteArray HttpResponseHead::value(const QByteArray& name) const
{
    for (const auto& field : headers) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0)
            return field.second;
    }
    return {};
}

QByteArray HttpResponseHead::joinedValues(const QByteArray& name) const
{
    QByteArray joined;
    for (const auto& field : headers) {
        if (field.first.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        if (!joined.isEmpty())
            joined += ", ";
        joined += field.second;
    }
    return joined;
}

// The joined list is split at commas, so "keep-alive, Upgrade" in one field and the same two
// tokens in separate fields match alike.
bool HttpResponseHead::hasToken(const QByteArray& name, const QByteArray& token) const
{
    const QList<QByteArray> parts = joinedValues(name).split(',');
    for (const QByteArray& part : parts) {
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

namespace HttpParse {

// Removes at most one LF and then one CR: "abc\r\n" goes from 5 bytes to 3, and an empty line
// stays empty.
QByteArray withoutLineEnd(const QByteArray& line)
{
    int end = line.size();
    if (end > 0 && line.at(end - 1) == '\n')
        --end;
    if (end > 0 && line.at(end - 1) == '\r')
        --end;
    return line.left(end);
}

bool statusLine(const QByteArray& line, HttpResponseHead* head)
{
    // HTTP/x.y SP 3DIGIT [SP reason]
    if (line.size() < 12 || !line.startsWith("HTTP/") || line.at(6) != '.' || line.at(8) != ' ')
        return false;
    const char major = line.at(5);
    const char minor = line.at(7);
    if (major != '1' || minor < '0' || minor > '9')
        return false;
    // The shortest accepted line, "HTTP/1.1 200", has 12 bytes with the code at 9 to 11. Anything
    // longer needs a space at 12, so "2000" is refused.
    const QByteArray code = line.mid(9, 3);
    if (!allDigits(code) || (line.size() > 12 && line.at(12) != ' '))
        return false;
    head->majorVersion = 1;
    head->minorVersion = minor - '0';
    head->status = code.toInt();
    head->reason = line.mid(13).trimmed();
    // Codes 000 to 099 pass the digit test and fail here, after head was already written; use head
    // only when the result is true.
    return head->status >= 100;
}

bool headerLine(const QByteArray& line, HttpResponseHead* head)
{
    // The first colon splits the line, so a value may contain more of them. Position 0 would mean
    // an empty name, -1 no colon.
    const int colon = line.indexOf(':');
    if (colon <= 0)
        return false;
    const QByteArray name = line.left(colon);
    for (char c : name) {
        if (!isTokenChar(c))
            return false; // also refuses folded lines and a space before the colon
    }
    const QByteArray value = line.mid(colon + 1).trimmed();
    for (char c : value) {
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    }
    head->headers.append({ name, value });
    return true;
}

qint64 chunkSize(const QByteArray& line)
{
    int end = line.indexOf(';');
    const QByteArray digits = (end < 0 ? line : line.left(end)).trimmed();
    // Leading zeros count towards the 15 digits. The largest result is 16^15 - 1, which is 2^60 -
    // 1.
    if (digits.isEmpty() || digits.size() > 15) // 15 hex digits stay far from overflow
        return -1;
    qint64 size = 0;
    for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return -1;
        // For "1A;x=1" the digits are "1A": 1, then 1 * 16 + 10 = 26.
        size = size * 16 + v;
    }
    return size;
}

HttpBodyFraming framing(const HttpResponseHead& head)
{
    // Starts as Invalid, so each early return below that sets no kind rejects the answer.
    HttpBodyFraming result;
    // These statuses never carry a body, whatever their length fields say, so this comes before
    // the fields are read.
    if ((head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304) {
        result.kind = HttpBodyFraming::Kind::None;
        return result;
    }
    const QByteArray transferEncoding = head.joinedValues("Transfer-Encoding");
    bool hasLength = false;
    qint64 length = -1;
    for (const auto& field : head.headers) {
        if (field.first.compare("Content-Length", Qt::CaseInsensitive) != 0)
            continue;
        // Repeated or listed values must all agree.
        for (const QByteArray& part : field.second.split(',')) {
            const QByteArray text = part.trimmed();
            // Eighteen digits always fit in qint64. "5, 5" gives 5, while "5, 6" and "5," are both
            // Invalid.
            if (!allDigits(text) || text.size() > 18)
                return result;
            const qint64 value = text.toLongLong();
            if (hasLength && value != length)
                return result;
            hasLength = true;
            length = value;
        }
    }
    if (!transferEncoding.isEmpty()) {
        // Only plain "chunked" is understood, and never together with a length.
        if (hasLength || transferEncoding.trimmed().compare("chunked", Qt::CaseInsensitive) != 0)
            return result;
        result.kind = HttpBodyFraming::Kind::Chunked;
        return result;
    }
    if (hasLength) {
        result.kind = HttpBodyFraming::Kind::Length;
        result.length = length;
        return result;
    }
    result.kind = HttpBodyFraming::Kind::UntilClose;
    return result;
}

bool keepsAlive(const HttpResponseHead& head)
{
    // An explicit close wins over the version and over a keep-alive token. Without it, 1.0 must
    // ask to stay open and later minor versions stay open by default.
    if (head.hasToken("Connection", "close"))
        return false;
    if (head.minorVersion == 0)
        return head.hasToken("Connection", "keep-alive");
    return true;
}

} // namespace HttpParse
