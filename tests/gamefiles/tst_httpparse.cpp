/*
 * Checks the parsing of an HTTP answer's head and chunk sizes as plain function calls on byte
 * arrays, table row by table row. HttpParse::statusLine and headerLine fill an HttpResponseHead,
 * and framing and keepsAlive then decide from that head where the body ends and whether the
 * connection may stay. The tests for those two build their heads with the same parsing functions,
 * so a fault in headerLine can show up there too. Rows for refused input carry filler in the
 * remaining columns, which the tests mostly do not compare.
 */
#include "httpresponsehead.h"

#include <QTest>

// Lets QTest keep a Kind in a data column; it must come before the first use and at global scope.
Q_DECLARE_METATYPE(HttpBodyFraming::Kind)

namespace {

using Kind = HttpBodyFraming::Kind;
using B = QByteArray;

// "Name: value" lines separated by '\n', added as the connection would.
bool addFields(const QByteArray& fields, HttpResponseHead* head)
{
    // Splitting an empty array still yields one empty line, which headerLine refuses, so rows
    // without fields would fail here.
    if (fields.isEmpty())
        return true;
    for (const QByteArray& line : fields.split('\n')) {
        // Stops at the first refused line; the fields before it stay in the head.
        if (!HttpParse::headerLine(line, head))
            return false;
    }
    return true;
}

} // namespace

// The answer's status line, fields and body framing as text, without a
// socket: hostile input is cheapest to try here.
class TestHttpParse final : public QObject {
    Q_OBJECT

private slots:
    void statusLine_data();
    void statusLine();
    void headerLine_data();
    void headerLine();
    void fieldLookup();
    void chunkSize_data();
    void chunkSize();
    void framing_data();
    void framing();
    void keepsAlive_data();
    void keepsAlive();
    void withoutLineEnd_data();
    void withoutLineEnd();
};

void TestHttpParse::statusLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("minor");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");

    QTest::newRow("good") << B("HTTP/1.1 200 OK") << true << 1 << 200 << B("OK");
    QTest::newRow("reason with spaces") << B("HTTP/1.1 404 Not Found") << true << 1 << 404 << B("Not Found");
    QTest::newRow("HTTP/1.0") << B("HTTP/1.0 206 Partial Content") << true << 0 << 206 << B("Partial Content");
    QTest::newRow("1xx") << B("HTTP/1.1 100 Continue") << true << 1 << 100 << B("Continue");
    // The reason may be absent, with or without the space that would precede it; both forms give
    // an empty one.
    QTest::newRow("missing reason") << B("HTTP/1.1 204") << true << 1 << 204 << B();
    QTest::newRow("empty reason") << B("HTTP/1.1 204 ") << true << 1 << 204 << B();
    QTest::newRow("HTTP/2") << B("HTTP/2 200 OK") << false << 0 << 0 << B();
    QTest::newRow("HTTP/2.0") << B("HTTP/2.0 200 OK") << false << 0 << 0 << B();
    QTest::newRow("HTTP/0.9") << B("HTTP/0.9 200 OK") << false << 0 << 0 << B();
    QTest::newRow("lower case") << B("http/1.1 200 OK") << false << 0 << 0 << B();
    QTest::newRow("junk") << B("SSH-2.0-OpenSSH_9.2") << false << 0 << 0 << B();
    QTest::newRow("empty") << B() << false << 0 << 0 << B();
    QTest::newRow("short") << B("HTTP/1.1 20") << false << 0 << 0 << B();
    QTest::newRow("letter in status") << B("HTTP/1.1 2O0 OK") << false << 0 << 0 << B();
    // After three digits only a space or the end of the line may follow, so neither "2000" nor
    // "200OK" passes as 200.
    QTest::newRow("four-digit status") << B("HTTP/1.1 2000 OK") << false << 0 << 0 << B();
    QTest::newRow("no space after status") << B("HTTP/1.1 200OK") << false << 0 << 0 << B();
    QTest::newRow("two spaces before status") << B("HTTP/1.1  200 OK") << false << 0 << 0 << B();
    // Three digits are not enough: a status must be at least 100.
    QTest::newRow("status below 100") << B("HTTP/1.1 099 Low") << false << 0 << 0 << B();
    QTest::newRow("status 000") << B("HTTP/1.1 000 Zero") << false << 0 << 0 << B();
}

void TestHttpParse::statusLine()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, ok);
    QFETCH(int, minor);
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    HttpResponseHead head;
    QCOMPARE(HttpParse::statusLine(line, &head), ok);
    // A refused line leaves nothing to compare: its version, status and reason columns are filler.
    if (!ok)
        return;
    // A constant instead of a column, since each accepted row is HTTP/1.x.
    QCOMPARE(head.majorVersion, 1);
    QCOMPARE(head.minorVersion, minor);
    QCOMPARE(head.status, status);
    QCOMPARE(head.reason, reason);
}

void TestHttpParse::headerLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");

    QTest::newRow("good") << B("Content-Length: 42") << true << B("Content-Length") << B("42");
    QTest::newRow("no space after colon") << B("ETag:\"v1\"") << true << B("ETag") << B("\"v1\"");
    // Spaces and tabs go at both ends of the value, while the space between the words stays.
    QTest::newRow("value trimmed") << B("X-A: \t two words \t") << true << B("X-A") << B("two words");
    QTest::newRow("empty value") << B("X-Empty:") << true << B("X-Empty") << B();
    // Only the first colon separates; later ones belong to the value.
    QTest::newRow("colon in value") << B("Location: http://h:8080/a") << true << B("Location") << B("http://h:8080/a");
    QTest::newRow("no colon") << B("Content-Length 42") << false << B() << B();
    // Refused instead of trimmed: a recipient that kept the space would see another field name and
    // so a different body length.
    QTest::newRow("space before colon") << B("Content-Length : 42") << false << B() << B();
    QTest::newRow("tab before colon") << B("Content-Length\t: 42") << false << B() << B();
    // A line that starts with a blank is the old way to continue the previous field; it is
    // refused, not joined.
    QTest::newRow("folded with space") << B(" continued: value") << false << B() << B();
    QTest::newRow("folded with tab") << B("\tcontinued") << false << B() << B();
    QTest::newRow("empty name") << B(": value") << false << B() << B();
    QTest::newRow("empty line") << B() << false << B() << B();
    // A reader that takes a lone CR for a line end would see a second field here, so the whole
    // line is refused.
    QTest::newRow("CR inside value") << B("X-A: a\rSet-Cookie: b") << false << B() << B();
    // The size 8 counts the NUL and the "b" after it; without it the array would end at the NUL.
    QTest::newRow("NUL inside value") << B("X-A: a\0b", 8) << false << B() << B();
}

void TestHttpParse::headerLine()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, ok);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    HttpResponseHead head;
    QCOMPARE(HttpParse::headerLine(line, &head), ok);
    if (!ok) {
        // A refused line must leave the head untouched, with no half-parsed field in it.
        QVERIFY(head.headers.isEmpty());
        return;
    }
    QCOMPARE(head.headers.size(), 1);
    // The name is stored as it was sent; ignoring case is left to the lookup functions.
    QCOMPARE(head.headers.first().first, name);
    QCOMPARE(head.headers.first().second, value);
}

// The same field appears twice in different case, which shows how each lookup treats repeats:
// value() gives the first, joinedValues() joins them in order, and hasToken() searches them all.
void TestHttpParse::fieldLookup()
{
    HttpResponseHead head;
    QVERIFY(addFields("Cache-Control: no-cache\nETag: \"a\"\ncache-control: No-Store", &head));
    QCOMPARE(head.value("ETAG"), B("\"a\""));
    QCOMPARE(head.value("cache-control"), B("no-cache"));
    // Joined with a comma and a space, each value keeping its own case.
    QCOMPARE(head.joinedValues("Cache-Control"), B("no-cache, No-Store"));
    QVERIFY(head.hasToken("CACHE-CONTROL", "no-store"));
    // "no" begins both tokens but equals neither, so a search for a substring would fail here.
    QVERIFY(!head.hasToken("Cache-Control", "no"));
    // Missing fields read as empty, so isEmpty() alone cannot tell them from a field sent without
    // a value.
    QVERIFY(head.value("Missing").isEmpty());
    QVERIFY(!head.hasToken("Missing", "close"));
}

// A result of -1 marks a refused line, which cannot be mistaken for a size, as valid sizes start
// at 0.
void TestHttpParse::chunkSize_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<qint64>("size");

    QTest::newRow("zero") << B("0") << qint64(0);
    QTest::newRow("hex, not decimal") << B("10") << qint64(16);
    QTest::newRow("upper hex") << B("1A2B") << qint64(0x1A2B);
    QTest::newRow("lower hex") << B("ff") << qint64(255);
    // The size ends at the semicolon: 1f is 16 + 15 = 31, and the extension plays no part.
    QTest::newRow("extension") << B("1f;name=value") << qint64(31);
    QTest::newRow("extension after space") << B("1f ;name") << qint64(31);
    // Fifteen hex digits are 60 bits, so the largest such number still fits into a qint64.
    QTest::newRow("15 digits") << B("fffffffffffffff") << qint64(0xfffffffffffffffLL);
    QTest::newRow("empty") << B() << qint64(-1);
    QTest::newRow("only extension") << B(";name=value") << qint64(-1);
    QTest::newRow("not hex") << B("1g") << qint64(-1);
    // Number parsers often accept a 0x prefix or a sign; in a chunk size only hex digits count.
    QTest::newRow("0x prefix") << B("0x10") << qint64(-1);
    QTest::newRow("negative") << B("-1") << qint64(-1);
    QTest::newRow("plus sign") << B("+1") << qint64(-1);
    QTest::newRow("space inside") << B("1 0") << qint64(-1);
    // Sixteen digits of f need 64 bits, but a qint64 has 63 for the value.
    QTest::newRow("16 digits, would turn negative") << B("ffffffffffffffff") << qint64(-1);
    // This is 2^64 + 1, which would wrap round to 1 in 64 bits and pass for a small chunk.
    QTest::newRow("17 digits, would wrap") << B("10000000000000001") << qint64(-1);
}

void TestHttpParse::chunkSize()
{
    QFETCH(QByteArray, line);
    QFETCH(qint64, size);
    QCOMPARE(HttpParse::chunkSize(line), size);
}

void TestHttpParse::framing_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("fields");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<qint64>("length");

    QTest::newRow("Content-Length") << 200 << B("Content-Length: 5") << Kind::Length << qint64(5);
    QTest::newRow("zero length") << 200 << B("Content-Length: 0") << Kind::Length << qint64(0);
    // Above 4294967295, so a length kept in 32 bits would come out wrong.
    QTest::newRow("large length") << 200 << B("content-length: 5000000000") << Kind::Length << qint64(5000000000);
    // Repeated lengths are accepted only if they agree, whether they come in separate fields or as
    // a list in one.
    QTest::newRow("repeated equal lengths")
        << 200 << B("Content-Length: 5\nContent-Length: 5") << Kind::Length << qint64(5);
    QTest::newRow("conflicting lengths") << 200 << B("Content-Length: 5\ncontent-length: 6") << Kind::Invalid
                                         << qint64(0);
    QTest::newRow("length list 5, 5") << 200 << B("Content-Length: 5, 5") << Kind::Length << qint64(5);
    QTest::newRow("length list 5, 6") << 200 << B("Content-Length: 5, 6") << Kind::Invalid << qint64(0);
    // The comma leaves an empty second element, which is no number, so the whole field is refused.
    QTest::newRow("length list with hole") << 200 << B("Content-Length: 5,") << Kind::Invalid << qint64(0);
    QTest::newRow("empty length") << 200 << B("Content-Length:") << Kind::Invalid << qint64(0);
    QTest::newRow("negative length") << 200 << B("Content-Length: -1") << Kind::Invalid << qint64(0);
    QTest::newRow("plus sign") << 200 << B("Content-Length: +5") << Kind::Invalid << qint64(0);
    QTest::newRow("non-digit length") << 200 << B("Content-Length: 5a") << Kind::Invalid << qint64(0);
    // Twenty digits; the largest qint64, 9223372036854775807, has nineteen.
    QTest::newRow("length beyond qint64")
        << 200 << B("Content-Length: 99999999999999999999") << Kind::Invalid << qint64(0);
    QTest::newRow("chunked") << 200 << B("Transfer-Encoding: chunked") << Kind::Chunked << qint64(0);
    QTest::newRow("chunked, any case") << 200 << B("transfer-encoding: Chunked") << Kind::Chunked << qint64(0);
    // Both framings at once are refused, and the next row shows that the order of the fields does
    // not matter.
    QTest::newRow("chunked and Content-Length")
        << 200 << B("Transfer-Encoding: chunked\nContent-Length: 5") << Kind::Invalid << qint64(0);
    QTest::newRow("Content-Length and chunked")
        << 200 << B("Content-Length: 5\nTransfer-Encoding: chunked") << Kind::Invalid << qint64(0);
    // Plain chunked is the only transfer coding accepted: with gzip in front the body would still
    // need unpacking after the chunks are joined.
    QTest::newRow("gzip, chunked") << 200 << B("Transfer-Encoding: gzip, chunked") << Kind::Invalid << qint64(0);
    QTest::newRow("chunked twice") << 200 << B("Transfer-Encoding: chunked\nTransfer-Encoding: chunked")
                                   << Kind::Invalid << qint64(0);
    QTest::newRow("gzip only") << 200 << B("Transfer-Encoding: gzip") << Kind::Invalid << qint64(0);
    // The status decides before the fields do: 1xx, 204 and 304 have no body, whatever length or
    // coding they announce.
    QTest::newRow("204 with length") << 204 << B("Content-Length: 5") << Kind::None << qint64(0);
    QTest::newRow("304 with length") << 304 << B("Content-Length: 100") << Kind::None << qint64(0);
    QTest::newRow("304 with chunked") << 304 << B("Transfer-Encoding: chunked") << Kind::None << qint64(0);
    QTest::newRow("100") << 100 << B() << Kind::None << qint64(0);
    QTest::newRow("103 with length") << 103 << B("Content-Length: 5") << Kind::None << qint64(0);
    // With neither a length nor chunks, only the close of the connection marks the end of the
    // body.
    QTest::newRow("no length") << 200 << B("Content-Type: text/plain") << Kind::UntilClose << qint64(0);
    QTest::newRow("error with length") << 404 << B("Content-Length: 9") << Kind::Length << qint64(9);
}

void TestHttpParse::framing()
{
    QFETCH(int, status);
    QFETCH(QByteArray, fields);
    QFETCH(Kind, kind);
    QFETCH(qint64, length);
    HttpResponseHead head;
    head.status = status;
    QVERIFY(addFields(fields, &head));
    const HttpBodyFraming framing = HttpParse::framing(head);
    // Compared as int, so a mismatch is printed as two numbers.
    QCOMPARE(int(framing.kind), int(kind));
    // In the other rows the length column is filler and stays unchecked.
    if (kind == Kind::Length)
        QCOMPARE(framing.length, length);
}

// Version 1.1 keeps the connection unless told to close, version 1.0 closes it unless told to keep
// it.
void TestHttpParse::keepsAlive_data()
{
    QTest::addColumn<int>("minor");
    QTest::addColumn<QByteArray>("fields");
    QTest::addColumn<bool>("keeps");

    QTest::newRow("1.1 default") << 1 << B() << true;
    QTest::newRow("1.1 close") << 1 << B("Connection: close") << false;
    QTest::newRow("1.1 Close, any case") << 1 << B("Connection: Close") << false;
    QTest::newRow("1.1 close in a list") << 1 << B("Connection: Upgrade, close") << false;
    // Close wins over keep-alive even from a second field, so all Connection fields have to be
    // looked at, not just the first.
    QTest::newRow("1.1 close in a second field") << 1 << B("Connection: keep-alive\nConnection: close") << false;
    // Tokens are compared whole: "x-close" is not "close", as "keep-alives" below is not
    // "keep-alive".
    QTest::newRow("1.1 close as part of a token") << 1 << B("Connection: x-close") << true;
    QTest::newRow("1.1 token list") << 1 << B("Connection: Keep-Alive, Upgrade") << true;
    QTest::newRow("1.0 default") << 0 << B() << false;
    QTest::newRow("1.0 keep-alive") << 0 << B("Connection: keep-alive") << true;
    QTest::newRow("1.0 token list") << 0 << B("Connection: Keep-Alive, Upgrade") << true;
    QTest::newRow("1.0 keep-alive and close") << 0 << B("Connection: keep-alive, close") << false;
    QTest::newRow("1.0 keep-alive as part of a token") << 0 << B("Connection: keep-alives") << false;
}

void TestHttpParse::keepsAlive()
{
    QFETCH(int, minor);
    QFETCH(QByteArray, fields);
    QFETCH(bool, keeps);
    HttpResponseHead head;
    // The version has to be in the head because the default depends on it; minor 0 gives the line
    // "HTTP/1.0 200 OK".
    QVERIFY(HttpParse::statusLine("HTTP/1." + QByteArray::number(minor) + " 200 OK", &head));
    QVERIFY(addFields(fields, &head));
    QCOMPARE(HttpParse::keepsAlive(head), keeps);
}

void TestHttpParse::withoutLineEnd_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("CR LF") << B("a: b\r\n") << B("a: b");
    QTest::newRow("bare LF") << B("a: b\n") << B("a: b");
    // A line that has no end yet comes back unchanged.
    QTest::newRow("no line end") << B("a: b") << B("a: b");
    QTest::newRow("only CR LF") << B("\r\n") << B();
    QTest::newRow("only LF") << B("\n") << B();
    // Only one line end goes; taking them all would swallow the blank line that ends a head.
    QTest::newRow("one CR LF taken") << B("a\r\n\r\n") << B("a\r\n");
}

void TestHttpParse::withoutLineEnd()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, content);
    QCOMPARE(HttpParse::withoutLineEnd(line), content);
}

// No application object is created: nothing here needs an event loop.
QTEST_APPLESS_MAIN(TestHttpParse)
#include "tst_httpparse.moc"
