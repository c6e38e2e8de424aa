/*
 * Feeds HTTP response heads, written out as byte arrays in tables, to the header readers and
 * checks what they make of them. One group covers single field values, given straight to
 * HttpFields and then again through a ResponseHead, so that both ways must agree. A second reads
 * whole line sequences with interim answers, redirects and trailers, and compares the state left
 * in the ResponseHead. The last hands a finished head to a MemorySink built from a DocumentRequest
 * and checks the verdict: take the body, drop it or stop the attempt. A head must have been read
 * up to its blank line before it goes to the sink.
 */
#include "net/httpfields.h"
#include "net/memorysink.h"
#include "net/responsehead.h"

#include <QTest>

#include <limits>
#include <numeric>

// QTest::addColumn and QFETCH keep their values in the meta-type system, so an enum used as a
// column type has to be declared to it at global scope before the first use. documentHead_data()
// uses both of these as column types.
Q_DECLARE_METATYPE(Sink::HeadVerdict::Kind)
Q_DECLARE_METATYPE(AttemptOutcome::Kind)

// The pure readers of an answer's head: the lines as a server sends them,
// every limit met exactly beside the first byte, field or answer past it.
class TestResponseHead final : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs the private slots as tests and calls a slot's namesake ending in _data first to
    // fill its table. The pairing is by name alone, so a test and its _data slot must be renamed
    // together.
    void retryAfter_data();
    void retryAfter();
    void contentRange_data();
    void contentRange();
    void responseHead_data();
    void responseHead();
    void documentHead_data();
    void documentHead();
};

// Rows pair a Retry-After value with the pause in milliseconds, where -1 means absent or
// unreadable. Zero is a real answer and must stay distinct from -1: it means retry at once.
void TestResponseHead::retryAfter_data()
{
    // Two rows build their input from cap / 1000 and expect cap itself, which holds only while the
    // cap is a whole number of seconds. The table also needs a cap of at least 7000, for the row
    // that expects 7000 uncapped, and of at most 86400000, for the day that is capped.
    const int cap = HttpFields::MaxRetryPauseMs;
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("ms");
    QTest::newRow("absent") << QByteArray() << -1;
    QTest::newRow("seconds") << QByteArray("2") << 2000;
    QTest::newRow("zero") << QByteArray("0") << 0;
    QTest::newRow("spaces around") << QByteArray(" 7 ") << 7000;
    QTest::newRow("seconds at the cap") << QByteArray::number(cap / 1000) << cap;
    QTest::newRow("a second past the cap: capped") << QByteArray::number(cap / 1000 + 1) << cap;
    QTest::newRow("a day: capped") << QByteArray("86400") << cap;
    // Digits too many for the number type count as unreadable and give -1. They are not capped
    // like 86400, which is a large number that can still be read.
    QTest::newRow("past what a number holds") << QByteArray("99999999999999999999") << -1;
    QTest::newRow("negative") << QByteArray("-5") << -1;
    QTest::newRow("fraction") << QByteArray("1.5") << -1;
    // Dates are measured against the clock of the machine. One already gone gives 0, not a
    // negative pause, which could be mistaken for the -1 of an unreadable value.
    QTest::newRow("date in the past") << QByteArray("Wed, 21 Oct 2015 07:28:00 GMT") << 0;
    // This expects the cap as long as the test runs further ahead of that date than the cap is
    // long. The two rows below show that a date is read only in the form used here: another zone
    // name or the older dashed form gives -1.
    QTest::newRow("date far ahead: capped") << QByteArray("Wed, 21 Oct 2099 07:28:00 GMT") << cap;
    QTest::newRow("date in another zone") << QByteArray("Wed, 21 Oct 2099 07:28:00 CET") << -1;
    QTest::newRow("obsolete date form") << QByteArray("Wednesday, 21-Oct-99 07:28:00 GMT") << -1;
    QTest::newRow("garbage") << QByteArray("soon") << -1;
}

// Checks the value twice: by the static reader, then as a field of a 503 head. The head may be
// asked for the pause once the blank line has given Line::Head.
void TestResponseHead::retryAfter()
{
    QFETCH(QByteArray, value);
    QFETCH(int, ms);
    QCOMPARE(HttpFields::retryAfterMs(value), ms);
    // The same through a head.
    ResponseHead head;
    head.read("HTTP/1.1 503 Busy\r\n");
    // A null value stands for a field that was not sent, so no line is read for it. The test is
    // isNull() and not isEmpty(), since an empty value would be a field sent with nothing in it.
    if (!value.isNull())
        head.read("Retry-After: " + value + "\r\n");
    QCOMPARE(head.read("\r\n"), ResponseHead::Line::Head);
    QCOMPARE(head.retryAfterMs(), ms);
}

// First and last are zero-based and inclusive, so 99 is the largest last byte of a total of 100,
// and 20-20 is one byte. A total of -1 has two meanings: beside a valid first it is the unknown
// size written as an asterisk, beside a first of -1 the whole range is invalid.
void TestResponseHead::contentRange_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<qint64>("first"); // -1: not a valid range
    QTest::addColumn<qint64>("last");
    QTest::addColumn<qint64>("total");
    const qint64 none = -1;
    QTest::newRow("whole form") << QByteArray("bytes 10-19/100") << qint64(10) << qint64(19) << qint64(100);
    QTest::newRow("spaces around") << QByteArray("  bytes 10-19/100 ") << qint64(10) << qint64(19) << qint64(100);
    QTest::newRow("total unknown") << QByteArray("bytes 0-0/*") << qint64(0) << qint64(0) << none;
    QTest::newRow("last byte of the file") << QByteArray("bytes 10-99/100") << qint64(10) << qint64(99) << qint64(100);
    QTest::newRow("last past the total") << QByteArray("bytes 10-100/100") << none << none << none;
    QTest::newRow("one byte") << QByteArray("bytes 20-20/100") << qint64(20) << qint64(20) << qint64(100);
    QTest::newRow("backwards") << QByteArray("bytes 20-19/100") << none << none << none;
    QTest::newRow("negative first") << QByteArray("bytes -1-19/100") << none << none << none;
    QTest::newRow("unsatisfied") << QByteArray("bytes */100") << none << none << none;
    QTest::newRow("no total") << QByteArray("bytes 0-9") << none << none << none;
    QTest::newRow("unreadable total") << QByteArray("bytes 0-9/ten") << none << none << none;
    QTest::newRow("other unit") << QByteArray("items 1-2/3") << none << none << none;
    QTest::newRow("empty") << QByteArray() << none << none << none;
}

// For the row with an empty value the field is still sent, with nothing after the colon, so it
// covers a present but empty Content-Range and not a missing one.
void TestResponseHead::contentRange()
{
    QFETCH(QByteArray, value);
    QFETCH(qint64, first);
    QFETCH(qint64, last);
    QFETCH(qint64, total);
    ResponseHead head;
    head.read("HTTP/1.1 206 Partial Content\r\n");
    head.read("Content-Range: " + value + "\r\n");
    QCOMPARE(head.read("\r\n"), ResponseHead::Line::Head);
    // Both readings pass the same checks. The three numbers are compared only for a valid range;
    // what an invalid one holds in them is left open.
    for (const ContentRange& range : { HttpFields::contentRange(value), head.contentRange() }) {
        QCOMPARE(range.isValid(), first >= 0);
        if (range.isValid()) {
            QCOMPARE(range.first, first);
            QCOMPARE(range.last, last);
            QCOMPARE(range.total, total);
        }
    }
}

// Each row is a list of raw lines and the state expected once they are read. A content length of
// -1 means unknown, an empty validator means that nothing can guard a range request, and an empty
// error means that none may be set.
void TestResponseHead::responseHead_data()
{
    using L = ResponseHead::Line;
    QTest::addColumn<QByteArrayList>("lines"); // read until the end or a refusal
    QTest::addColumn<bool>("followRedirects");
    // Kept as an int because ResponseHead::Line is not declared as a meta-type in this test; the
    // rows and the final comparison convert it.
    QTest::addColumn<int>("last"); // what the last line read gave
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("contentLength");
    QTest::addColumn<QByteArray>("validator");
    QTest::addColumn<QString>("error");
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    const QByteArray end = "\r\n";
    const QByteArray interim = "HTTP/1.1 100 Continue\r\n";
    const int maxBytes = ResponseHead::MaxHeadBytes;
    // A 200 head of exactly this many bytes in `count` filler fields, the last
    // one taking what is left.
    auto headOf = [&](int bytes, int count = 1) {
        QByteArrayList lines { ok };
        int left = bytes - ok.size() - end.size();
        for (int i = 0; i < count; ++i) {
            const QByteArray name = "X-" + QByteArray::number(i) + ": ";
            const int size = i == count - 1 ? left : left / (count - i);
            lines.append(name + QByteArray(size - name.size() - 2, 'f') + "\r\n");
            left -= size;
        }
        return lines << end;
    };
    // These lines, a filler field and the blank line: a head of exactly this many bytes.
    auto padded = [&](QByteArrayList lines, int bytes) {
        const int used = int(std::accumulate(
            lines.cbegin(), lines.cend(), 0, [](int sum, const QByteArray& line) { return sum + line.size(); }));
        const QByteArray name = "X-Filler: ";
        return lines << name + QByteArray(bytes - used - name.size() - 2 - end.size(), 'f') + "\r\n" << end;
    };
    // Twelve bytes a field keep these heads small, so that the number of fields is what meets the
    // limit. The shares come out even: the first field is the 5 bytes of its name and separators,
    // 5 filler letters and the line end.
    auto fields = [&](int count) { return headOf(ok.size() + end.size() + count * 12, count); };
    // Gives count complete interim heads and then one final 200. For a count of 2 that is six
    // lines: 100, blank, 100, blank, 200, blank.
    auto interims = [&](int count) {
        QByteArrayList lines;
        for (int i = 0; i < count; ++i)
            lines << interim << end;
        return lines << ok << end;
    };
    const int head = int(L::Head);
    const int refused = int(L::Refused);

    QTest::newRow("200 with length and ETag") << QByteArrayList { ok, "Content-Length: 5\r\n", "ETag: \"a\"\r\n", end }
                                              << false << head << 200 << qint64(5) << QByteArray("\"a\"") << "";
    QTest::newRow("field names in any case, values trimmed") << QByteArrayList { ok, "cOnTeNt-LeNgTh:   7  \r\n", end }
                                                             << false << head << 200 << qint64(7) << QByteArray() << "";
    QTest::newRow("bare LF line ends") << QByteArrayList { "HTTP/1.1 200 OK\n", "Content-Length: 3\n", "\n" } << false
                                       << head << 200 << qint64(3) << QByteArray() << "";
    QTest::newRow("line without a colon is passed over")
        << QByteArrayList { ok, "garbage\r\n", "Content-Length: 3\r\n", end } << false << head << 200 << qint64(3)
        << QByteArray() << "";
    QTest::newRow("the first of two lengths counts")
        << QByteArrayList { ok, "Content-Length: 3\r\n", "Content-Length: 9\r\n", end } << false << head << 200
        << qint64(3) << QByteArray() << "";
    // Only a strong ETag or, failing that, Last-Modified can show that the bytes of a later range
    // belong to the same file. A weak ETag promises equivalent content, not identical bytes, so it
    // is skipped and the date is used.
    QTest::newRow("weak ETag: Last-Modified guards a range")
        << QByteArrayList { ok, "ETag: W/\"a\"\r\n", "Last-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n", end } << false
        << head << 200 << qint64(-1) << QByteArray("Wed, 21 Oct 2015 07:28:00 GMT") << "";
    QTest::newRow("weak ETag alone guards nothing")
        << QByteArrayList { ok, "ETag: W/\"a\"\r\n", end } << false << head << 200 << qint64(-1) << QByteArray() << "";

    // Content-Length: what a number holds, and nothing beside chunked coding.
    QTest::newRow("length, largest number")
        << QByteArrayList { ok, "Content-Length: 9223372036854775807\r\n", end } << false << head << 200
        << std::numeric_limits<qint64>::max() << QByteArray() << "";
    // 9223372036854775808 is 2^63, one more than a qint64 holds. The length becomes unknown,
    // neither wrapped nor clamped, and the head itself is still accepted.
    QTest::newRow("length, one past the largest number: unknown")
        << QByteArrayList { ok, "Content-Length: 9223372036854775808\r\n", end } << false << head << 200 << qint64(-1)
        << QByteArray() << "";
    QTest::newRow("length zero") << QByteArrayList { ok, "Content-Length: 0\r\n", end } << false << head << 200
                                 << qint64(0) << QByteArray() << "";
    QTest::newRow("negative length") << QByteArrayList { ok, "Content-Length: -5\r\n", end } << false << head << 200
                                     << qint64(-1) << QByteArray() << "";
    QTest::newRow("unreadable length") << QByteArrayList { ok, "Content-Length: 5 5\r\n", end } << false << head << 200
                                       << qint64(-1) << QByteArray() << "";
    // With chunked coding the chunks mark the end of the body, so a Content-Length beside it must
    // not be believed and reads as unknown.
    QTest::newRow("length beside chunked coding")
        << QByteArrayList { ok, "Content-Length: 5\r\n", "Transfer-Encoding: chunked\r\n", end } << false << head << 200
        << qint64(-1) << QByteArray() << "";

    // Several answers to one request.
    QTest::newRow("interim answers before the real one")
        << QByteArrayList { interim, "X-A: 1\r\n", end, interim, end, "HTTP/1.1 404 Not Found\r\n", end } << false
        << head << 404 << qint64(-1) << QByteArray() << "";
    // Line::Redirect needs three things together: a redirect status, a Location and a reader told
    // to follow. The rows below take these away one at a time, and the same blank line then gives
    // Line::Head, so that the 3xx is the answer itself.
    QTest::newRow("redirect to be followed") << QByteArrayList { "HTTP/1.1 302 Found\r\n", "Location: /b\r\n", end }
                                             << true << int(L::Redirect) << 302 << qint64(-1) << QByteArray() << "";
    QTest::newRow("redirect, then the answer")
        << QByteArrayList { "HTTP/1.1 302 Found\r\n", "Location: /b\r\n", end, ok, "Content-Length: 1\r\n", end }
        << true << head << 200 << qint64(1) << QByteArray() << "";
    QTest::newRow("redirect not to be followed") << QByteArrayList { "HTTP/1.1 302 Found\r\n", "Location: /b\r\n", end }
                                                 << false << head << 302 << qint64(-1) << QByteArray() << "";
    QTest::newRow("redirect without a Location")
        << QByteArrayList { "HTTP/1.1 302 Found\r\n", end } << true << head << 302 << qint64(-1) << QByteArray() << "";
    QTest::newRow("304 is not a redirect")
        << QByteArrayList { "HTTP/1.1 304 Not Modified\r\n", "Location: /b\r\n", end } << true << head << 304
        << qint64(-1) << QByteArray() << "";
    // Once the head is complete, later lines are only Taken. The second blank line must not report
    // a second Head, and the status stays 200.
    QTest::newRow("trailers after the head") << QByteArrayList { ok, end, "X-Checksum: 1\r\n", end } << false
                                             << int(L::Taken) << 200 << qint64(-1) << QByteArray() << "";
    QTest::newRow("unasked 101") << QByteArrayList { "HTTP/1.1 101 Switching Protocols\r\n", end } << false << refused
                                 << 101 << qint64(-1) << QByteArray() << "switched protocols";

    // The limits, each met exactly and then broken by one.
    QTest::newRow("head bytes at the limit, one line")
        << headOf(maxBytes) << false << head << 200 << qint64(-1) << QByteArray() << "";
    // One byte more in the filler is enough for the refusal. All the lines before the blank one
    // come to maxBytes - 1 here, so the two bytes of the blank line are what carry the head past
    // the limit.
    QTest::newRow("head bytes one past the limit, one line")
        << headOf(maxBytes + 1) << false << refused << 200 << qint64(-1) << QByteArray() << "header too large";
    QTest::newRow("head bytes at the limit, every field")
        << headOf(maxBytes, ResponseHead::MaxFields) << false << head << 200 << qint64(-1) << QByteArray() << "";
    QTest::newRow("head bytes one past the limit, every field")
        << headOf(maxBytes + 1, ResponseHead::MaxFields) << false << refused << 200 << qint64(-1) << QByteArray()
        << "header too large";
    // The text before the reason phrase is 13 bytes, and the two line ends take 4, so 13 +
    // (maxBytes - 17) + 4 comes to exactly maxBytes.
    QByteArrayList longStatus { "HTTP/1.1 200 " + QByteArray(maxBytes - 13 - 4, 'r') + "\r\n", end };
    QTest::newRow("status line as long as a head may be")
        << longStatus << false << head << 200 << qint64(-1) << QByteArray() << "";
    // Adds one letter at the start of the reason phrase. The row above keeps its own value of the
    // list, so it is not changed by this.
    longStatus[0].insert(13, 'r');
    QTest::newRow("status line one longer")
        << longStatus << false << refused << 200 << qint64(-1) << QByteArray() << "header too large";
    // Three full-size heads in a row pass only if the byte count starts again after each interim
    // answer. The row also relies on at least two interim answers being allowed.
    const QByteArrayList interimHead = padded({ interim }, maxBytes);
    QTest::newRow("each interim head has its own byte limit")
        << interimHead + interimHead + headOf(maxBytes) << false << head << 200 << qint64(-1) << QByteArray() << "";
    const QByteArrayList hop = padded({ "HTTP/1.1 302 Found\r\n", "Location: /b\r\n" }, maxBytes);
    QTest::newRow("each followed redirect has its own byte limit")
        << hop + headOf(maxBytes) << true << head << 200 << qint64(-1) << QByteArray() << "";
    QTest::newRow("fields at the limit") << fields(ResponseHead::MaxFields) << false << head << 200 << qint64(-1)
                                         << QByteArray() << "";
    // Too many fields and too many bytes give the same error text. This row speaks for the field
    // limit only while 19 + 12 * (MaxFields + 1) bytes stay within MaxHeadBytes, which matters
    // when either constant is changed.
    QTest::newRow("one field past the limit") << fields(ResponseHead::MaxFields + 1) << false << refused << 200
                                              << qint64(-1) << QByteArray() << "header too large";
    QByteArrayList trailers = fields(ResponseHead::MaxFields);
    trailers << "X-Trailer: 1\r\n" << end;
    QTest::newRow("trailers count toward no field limit")
        << trailers << false << int(L::Taken) << 200 << qint64(-1) << QByteArray() << "";
    QTest::newRow("interim answers at the limit")
        << interims(ResponseHead::MaxInterimAnswers) << false << head << 200 << qint64(-1) << QByteArray() << "";
    // The expected status is 100: the refusal has to come while an interim answer is current,
    // before the final 200 is read.
    QTest::newRow("one interim answer past the limit")
        << interims(ResponseHead::MaxInterimAnswers + 1) << false << refused << 100 << qint64(-1) << QByteArray()
        << "too many interim";
}

// Reads a row's lines through one ResponseHead and compares the state after the last of them, or
// after the one that was refused.
void TestResponseHead::responseHead()
{
    QFETCH(QByteArrayList, lines);
    QFETCH(bool, followRedirects);
    QFETCH(int, last);
    QFETCH(int, status);
    QFETCH(qint64, contentLength);
    QFETCH(QByteArray, validator);
    QFETCH(QString, error);
    ResponseHead head(followRedirects);
    ResponseHead::Line read = ResponseHead::Line::Taken;
    for (const QByteArray& line : qAsConst(lines)) {
        read = head.read(line);
        // Only a refusal ends the reading. Head and Redirect let it go on, because rows put
        // trailers after a head and another answer after a redirect; read then holds what the
        // final line gave.
        if (read == ResponseHead::Line::Refused)
            break;
    }
    QCOMPARE(int(read), last);
    QCOMPARE(head.status(), status);
    QCOMPARE(head.contentLength(), contentLength);
    QCOMPARE(head.rangeValidator(), validator);
    QVERIFY2(head.error().contains(error), qPrintable(head.error()));
    // Every text contains the empty string, so the check above cannot fail for a row that expects
    // no error. This comparison makes sure that an error is set exactly when one is expected.
    QCOMPARE(head.error().isEmpty(), error.isEmpty());
    // Another attempt starts from nothing.
    head.reset();
    QCOMPARE(head.status(), 0);
    QVERIFY(!head.isDone());
    QVERIFY(head.error().isEmpty());
}

// The rows set a request's limits and range against the head that comes back. The fields leave out
// the closing blank line, which the test adds itself. The outcome counts only beside V::Stop; in
// the Take and Drop rows Delivered merely fills the column.
void TestResponseHead::documentHead_data()
{
    using V = Sink::HeadVerdict::Kind;
    using O = AttemptOutcome::Kind;
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<bool>("cutAtMax");
    QTest::addColumn<qint64>("rangeFrom"); // -1: the whole document
    QTest::addColumn<qint64>("rangeTo");
    QTest::addColumn<QByteArrayList>("fields"); // with the status line
    QTest::addColumn<V>("verdict");
    QTest::addColumn<O>("outcome"); // when stopped
    QTest::addColumn<QString>("why");
    const qint64 whole = -1;
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    const QByteArray partial = "HTTP/1.1 206 Partial Content\r\n";
    // The return type is spelled out so that the joined text leaves the lambda as a real
    // QByteArray. Where Qt is set to build strings lazily, + gives an expression that refers to
    // temporaries already gone by then.
    auto length = [](qint64 bytes) -> QByteArray { return "Content-Length: " + QByteArray::number(bytes) + "\r\n"; };
    auto range = [](const QByteArray& value) -> QByteArray { return "Content-Range: bytes " + value + "\r\n"; };

    // The announced length against the cap.
    QTest::newRow("length at the cap") << qint64(1000) << false << whole << whole << QByteArrayList { ok, length(1000) }
                                       << V::Take << O::Delivered << "";
    QTest::newRow("length one past the cap")
        << qint64(1000) << false << whole << whole << QByteArrayList { ok, length(1001) } << V::Stop << O::Final
        << "more than 1000 bytes";
    // With cutAtMax set, an announced 5000 bytes against a cap of 1000 is no reason to stop: the
    // body is taken, where the row before ends the attempt for a single byte too many.
    QTest::newRow("length past the cap, cut asked for")
        << qint64(1000) << true << whole << whole << QByteArrayList { ok, length(5000) } << V::Take << O::Delivered
        << "";
    QTest::newRow("length unknown") << qint64(1000) << false << whole << whole << QByteArrayList { ok } << V::Take
                                    << O::Delivered << "";
    QTest::newRow("error page") << qint64(1000) << false << whole << whole
                                << QByteArrayList { "HTTP/1.1 404 Not Found\r\n", length(10) } << V::Drop
                                << O::Delivered << "";
    QTest::newRow("206 unasked") << qint64(1000) << false << whole << whole
                                 << QByteArrayList { partial, range("0-9/100") } << V::Stop << O::Final
                                 << "unexpected partial content";

    // A range: exactly the bytes asked for, or that range shortened to the file's end.
    const qint64 from = 20;
    // Both ends are inclusive, so 20 to 29 asks for 10 bytes. The cap rows at the end of the table
    // depend on that count.
    const qint64 to = 29;
    QTest::newRow("range served") << qint64(1000) << false << from << to
                                  << QByteArrayList { partial, range("20-29/100") } << V::Take << O::Delivered << "";
    // Bytes 20 to 200 are asked for and the file has 100, so an answer ending at 99 is all there
    // is and is taken. The next row ends at 98, one byte before the end, and is stopped as a range
    // not served.
    QTest::newRow("range past the end, shortened")
        << qint64(1000) << false << from << qint64(200) << QByteArrayList { partial, range("20-99/100") } << V::Take
        << O::Delivered << "";
    QTest::newRow("range shortened short of the end")
        << qint64(1000) << false << from << qint64(200) << QByteArrayList { partial, range("20-98/100") } << V::Stop
        << O::RangeNotServed << "";
    // An open-ended request needs an answer that reaches the last byte. With the total unknown
    // nothing contradicts that, so it is taken; 20-50/100 in the next row plainly stops short.
    QTest::newRow("range to the end, total unknown")
        << qint64(1000) << false << from << whole << QByteArrayList { partial, range("20-99/*") } << V::Take
        << O::Delivered << "";
    QTest::newRow("range to the end, stops short")
        << qint64(1000) << false << from << whole << QByteArrayList { partial, range("20-50/100") } << V::Stop
        << O::RangeNotServed << "";
    QTest::newRow("another first byte") << qint64(1000) << false << from << to
                                        << QByteArrayList { partial, range("0-9/100") } << V::Stop << O::RangeNotServed
                                        << "";
    QTest::newRow("a byte more") << qint64(1000) << false << from << to
                                 << QByteArrayList { partial, range("20-30/100") } << V::Stop << O::RangeNotServed
                                 << "";
    QTest::newRow("206 without Content-Range")
        << qint64(1000) << false << from << to << QByteArrayList { partial } << V::Stop << O::RangeNotServed << "";
    QTest::newRow("whole file instead") << qint64(1000) << false << from << to << QByteArrayList { ok, length(100) }
                                        << V::Stop << O::RangeNotServed << "";
    QTest::newRow("416") << qint64(1000) << false << from << to
                         << QByteArrayList { "HTTP/1.1 416 Range Not Satisfiable\r\n" } << V::Stop << O::RangeNotServed
                         << "";
    // A 503 says nothing about the range, so it is dropped like the 404 of a whole document and
    // its status decides. A 416 is about the range itself and stops the attempt as RangeNotServed.
    QTest::newRow("error page for a range")
        << qint64(1000) << false << from << to << QByteArrayList { "HTTP/1.1 503 Busy\r\n" } << V::Drop << O::Delivered
        << "";
    // A range's own length against the cap, whatever Content-Length says.
    QTest::newRow("range at the cap") << qint64(10) << false << from << to
                                      << QByteArrayList { partial, range("20-29/100"), length(5000) } << V::Take
                                      << O::Delivered << "";
    // The size is worked out from the range: 29 - 20 + 1 = 10 bytes against a cap of 9. The
    // Content-Length of 1 must not let it through, just as the 5000 in the row above must not stop
    // a range that fits.
    QTest::newRow("range one past the cap")
        << qint64(9) << false << from << to << QByteArrayList { partial, range("20-29/100"), length(1) } << V::Stop
        << O::Final << "more than 9 bytes";
}

// What a document makes of the head of an answer: its body, another answer
// whose status decides, or the end of the attempt.
void TestResponseHead::documentHead()
{
    QFETCH(qint64, maxBytes);
    QFETCH(bool, cutAtMax);
    QFETCH(qint64, rangeFrom);
    QFETCH(qint64, rangeTo);
    QFETCH(QByteArrayList, fields);
    QFETCH(Sink::HeadVerdict::Kind, verdict);
    QFETCH(AttemptOutcome::Kind, outcome);
    QFETCH(QString, why);
    ResponseHead head;
    for (const QByteArray& line : qAsConst(fields))
        QCOMPARE(head.read(line), ResponseHead::Line::Taken);
    // The lines before this one must each have been Taken; the blank line completes the head,
    // which the sink is then given.
    QCOMPARE(head.read("\r\n"), ResponseHead::Line::Head);
    DocumentRequest request;
    request.maxBytes = maxBytes;
    request.cutAtMax = cutAtMax;
    request.rangeFrom = rangeFrom;
    request.rangeTo = rangeTo;
    MemorySink sink(request);
    // The attempt is started before the head is handed over, the order in which a sink is used.
    sink.startAttempt();
    const Sink::HeadVerdict taken = sink.takeHead(head);
    QCOMPARE(taken.kind, verdict);
    // Outcome and reason are compared only for a stopped attempt. An empty expected reason matches
    // any text, so those rows check the outcome kind alone.
    if (verdict == Sink::HeadVerdict::Kind::Stop) {
        QCOMPARE(taken.outcome.kind, outcome);
        QVERIFY2(taken.outcome.why.contains(why), qPrintable(taken.outcome.why));
    }
}

// Supplies main() and runs the slots of the class. Since the class with Q_OBJECT is defined in a
// source file and not in a header, its moc output has to be included below, after the definition;
// without it the meta-object that lists the slots would be missing.
QTEST_MAIN(TestResponseHead)
#include "tst_responsehead.moc"
