/*
 * Qt Test tables for four parts of a transfer: CurlFailure::judge() turns an ended curl attempt
 * into an AttemptOutcome, RetryPolicy turns outcomes into pauses or a final error, PaceMeter gives
 * verdicts on speed and silence, and MemorySink holds a body to its cap. A slot ending in _data
 * fills a table of rows, and the slot of the same name runs once per row. The clock is a plain
 * number of milliseconds handed to the code under test, so limits can be tried to the exact
 * millisecond. Calls keep the order of a real fetch: an attempt is started before bytes, sizes or
 * failures are reported for it.
 */
#include "net/curlfailure.h"
#include "net/httpfields.h"
#include "net/memorysink.h"
#include "net/pacemeter.h"
#include "net/retrypolicy.h"

#include <QTest>

#include <functional>
#include <limits>

namespace {

// One attempt that did not deliver, as the retry policy is told of it.
struct Failure {
    // The helpers below fill this struct by position, so a field added or moved here must be
    // followed in their braces and in the rows of retries_data() that spell a Failure out.
    AttemptOutcome::Kind kind = AttemptOutcome::Kind::Transient;
    // -1 means the server named no wait. 0 is a wait that was named, and has its own row in
    // retries_data().
    int retryAfterMs = -1;
    bool connectionFault = false; // curl gave up on the connection
    bool keptConnection = false; // one an earlier transfer used
    // When the attempt failed, on the same clock that the total limit is measured on; retries()
    // passes it to afterFailure().
    qint64 atMs = 0;
};

Failure transient(qint64 atMs = 0, int retryAfterMs = -1)
{
    return { AttemptOutcome::Kind::Transient, retryAfterMs, false, false, atMs };
}

Failure finalFailure()
{
    return { AttemptOutcome::Kind::Final, -1, false, false, 0 };
}

// Sets both flags, since the free extra attempt needs both: the connection itself failed, and an
// earlier transfer had used it. Rows in retries_data() with just one of the two show the failure
// being counted.
Failure onKeptConnection(AttemptOutcome::Kind kind = AttemptOutcome::Kind::Transient)
{
    return { kind, -1, true, true, 0 };
}

Failure startOverWhole()
{
    return { AttemptOutcome::Kind::StartOverWhole, -1, false, false, 0 };
}

using Samples = QVector<QPair<qint64, qint64>>; // (ms, bytes that arrived then)

// bytes every stepMs from fromMs to toMs, both included; 0 bytes: the pace is only looked at.
Samples every(qint64 fromMs, qint64 toMs, qint64 stepMs, qint64 bytes)
{
    Samples samples;
    // A last step that does not land on toMs is left out: every(100, 999, 100, 1) ends at 900.
    // stepMs must be above zero, or the loop never gets there.
    for (qint64 ms = fromMs; ms <= toMs; ms += stepMs)
        samples.append({ ms, bytes });
    return samples;
}

// The meter's first verdict that is not fine, and when: -1 when every sample passed.
struct Paced {
    // Stays -1 with a fine verdict when the samples run out, which is what the rows that expect no
    // failure compare against.
    qint64 failedAtMs = -1;
    PaceMeter::Verdict verdict;
};

// The meter must have been started by the caller. Feeding ends at the first bad verdict, as an
// attempt would be ended there, so later samples cannot overwrite it.
Paced feed(PaceMeter& meter, const Samples& samples)
{
    Paced paced;
    for (const auto& sample : samples) {
        // A sample of 0 bytes moves the clock without reporting an arrival, which is how the rows
        // make silence.
        if (sample.second > 0)
            meter.received(sample.first, sample.second);
        // Checked after the bytes of the same moment are reported, so they count in this verdict:
        // ten samples of 100 bytes make the full 1000 bytes at 1000 ms.
        paced.verdict = meter.check(sample.first);
        if (!paced.verdict.fine()) {
            paced.failedAtMs = sample.first;
            break;
        }
    }
    return paced;
}

} // namespace

// QTest::addColumn() and QFETCH need these types known to Qt's meta-type system. The macro has to
// stand at global scope, so the declarations come after the unnamed namespace is closed, and
// before the first table that uses them.
Q_DECLARE_METATYPE(CurlFailure)
Q_DECLARE_METATYPE(AttemptOutcome::Kind)
Q_DECLARE_METATYPE(Failure)
Q_DECLARE_METATYPE(QVector<Failure>)
Q_DECLARE_METATYPE(Samples)
Q_DECLARE_METATYPE(PaceMeter::Verdict::Kind)
Q_DECLARE_METATYPE(AttemptOutcome::Blame)

// The rules that decide when a fetch tries again and when an attempt is too
// slow, fed with made-up times: no network, no waiting.
class TestTransferPolicy final : public QObject {
    Q_OBJECT

private slots:
    // Qt Test finds a table by its name: the test slot's name plus _data. Renaming one of a pair
    // without the other leaves the test without its rows.
    void curlFailures_data();
    void curlFailures();
    void blame_data();
    void blame();
    void retries_data();
    void retries();
    void deadline_data();
    void deadline();
    void sizeBound_data();
    void sizeBound();
    // Has no table: the calls build on each other, so it runs once as a single story.
    void anotherServerKeepsTheDeadline();
    void pace_data();
    void pace();
    void paceStartsAfreshEachAttempt();
    void firstByte_data();
    void firstByte();
    void documentCap_data();
    void documentCap();
};

void TestTransferPolicy::curlFailures_data()
{
    using K = AttemptOutcome::Kind;
    // Columns come before rows, and the values streamed into a row must match them in order and
    // type. String literals may go into QString columns because Qt Test converts them.
    QTest::addColumn<CurlFailure>("failure");
    QTest::addColumn<K>("kind");
    QTest::addColumn<bool>("connectionFault");
    QTest::addColumn<QString>("why");
    // What the rows share. The stall limit of 1500 ms and the backstop of 3 s are the numbers that
    // come back in the expected texts.
    CurlFailure base;
    base.curlText = QStringLiteral("curl says");
    base.httpStatus = 200;
    base.stallTimeoutMs = 1500;
    base.backstopSeconds = 3;
    // Copies base for each row, so one row's change cannot leak into the next. An empty
    // std::function throws when called, hence the test before change is applied.
    auto with = [&base](CURLcode code, const std::function<void(CurlFailure&)>& change = {}) {
        CurlFailure failure = base;
        failure.code = code;
        if (change)
            change(failure);
        return failure;
    };

    // Out of time: the deadline decides over the pace.
    QTest::newRow("timed out at the deadline") << with(CURLE_OPERATION_TIMEDOUT, [](CurlFailure& f) {
        // A quiet time of 5000 ms is also past the stall limit of 1500. Were the pace looked at
        // first, this row would come out transient with the text about missing data.
        f.outOfTime = QStringLiteral("no complete answer within 1.5 s");
        f.quietMs = 5000;
    }) << K::Final << false << "no complete answer within 1.5 s";
    // The stall limit counts as reached when quietMs equals it. At 1499, in the next row, the
    // timeout is put down to curl's own low-speed backstop instead.
    QTest::newRow("timed out, quiet for the stall limit")
        << with(CURLE_OPERATION_TIMEDOUT, [](CurlFailure& f) { f.quietMs = 1500; }) << K::Transient << false
        << "no data for 1500 ms";
    QTest::newRow("timed out, quiet a ms less")
        << with(CURLE_OPERATION_TIMEDOUT, [](CurlFailure& f) { f.quietMs = 1499; }) << K::Transient << false
        << "under 1 byte/s for 3 s";

    // The connection broke: worth another attempt, and maybe the kept connection's fault.
    QTest::newRow("closed in a body of known length") << with(CURLE_PARTIAL_FILE, [](CurlFailure& f) {
        // With the head done and a length known, the reason gives the byte counts in place of
        // curl's text.
        f.headDone = true;
        f.bodyLength = 100;
        f.bodyReceived = 10;
    }) << K::Transient << true << "connection closed after 10 of 100 bytes";
    QTest::newRow("reset before any body") << with(CURLE_RECV_ERROR) << K::Transient << true << "curl says";
    QTest::newRow("nothing came back") << with(CURLE_GOT_NOTHING) << K::Transient << true << "curl says";
    QTest::newRow("HTTP/2 stream reset") << with(CURLE_HTTP2_STREAM) << K::Transient << true << "curl says";

    // What another attempt would only repeat.
    QTest::newRow("too many redirects") << with(CURLE_TOO_MANY_REDIRECTS) << K::Final << true << "too many redirects";
    QTest::newRow("redirect down to HTTP") << with(CURLE_UNSUPPORTED_PROTOCOL, [](CurlFailure& f) {
        f.httpStatus = 302;
        f.refusedLocation = "http://example.invalid/x";
    }) << K::Final << true << "HTTP 302: redirect to http://example.invalid/x refused (only HTTPS from HTTPS)";
    // The same curl code as the refused redirect above. Without a refused location and with status
    // 0 it means that no HTTP answer was recognised at all.
    QTest::newRow("no status line") << with(CURLE_UNSUPPORTED_PROTOCOL, [](CurlFailure& f) { f.httpStatus = 0; })
                                    << K::Final << true << "the answer does not start with an HTTP status line";
    // With the head not yet done, judge() words curl's out-of-memory code as a header line over
    // the limit, and makes it final because the server would send the same head again.
    QTest::newRow("header line past curl's limit")
        << with(CURLE_OUT_OF_MEMORY) << K::Final << true
        << "the answer's head broke a limit: a header line longer than 100 KiB";
    QTest::newRow("unreadable head") << with(CURLE_WEIRD_SERVER_REPLY) << K::Final << true
                                     << "the answer's head could not be read (HTTP 200): curl says";
    // The same code as the row before. Once headDone is set the head cannot be the trouble, so the
    // reason falls back to curl's text with its error number.
    QTest::newRow("after the head, curl's own words")
        << with(CURLE_WEIRD_SERVER_REPLY, [](CurlFailure& f) { f.headDone = true; }) << K::Final << true
        << "curl says (curl error 8)";
    QTest::newRow("certificate refused") << with(CURLE_PEER_FAILED_VERIFICATION) << K::Final << true
                                         << "curl says (curl error 60)";
}

// How an attempt that curl ended is told: transient or final, and why.
void TestTransferPolicy::curlFailures()
{
    QFETCH(CurlFailure, failure);
    QFETCH(AttemptOutcome::Kind, kind);
    QFETCH(bool, connectionFault);
    QFETCH(QString, why);
    const AttemptOutcome outcome = failure.judge();
    QCOMPARE(outcome.kind, kind);
    QCOMPARE(outcome.connectionFault, connectionFault);
    QCOMPARE(outcome.why, why);
    // A failure told by curl brings no Retry-After, so the policy's own pause applies.
    QCOMPARE(outcome.retryAfterMs, -1);
}

// Unlike the table above there is no shared base: httpStatus and the other fields not set here
// keep CurlFailure's defaults, so a row that needs an answer to have begun must say so.
void TestTransferPolicy::blame_data()
{
    using B = AttemptOutcome::Blame;
    using K = AttemptOutcome::Kind;
    QTest::addColumn<CurlFailure>("failure");
    QTest::addColumn<B>("blame");
    QTest::addColumn<K>("kind");
    QTest::addColumn<QString>("why");
    auto with = [](CURLcode code, const std::function<void(CurlFailure&)>& change = {}) {
        CurlFailure failure;
        failure.code = code;
        failure.curlText = QStringLiteral("curl says");
        failure.stallTimeoutMs = 30000;
        failure.backstopSeconds = 31;
        if (change)
            change(failure);
        return failure;
    };
    // Final and blamed on the server go together: this server is not asked again, yet another one
    // may still stand in.
    QTest::newRow("no connection") << with(CURLE_COULDNT_CONNECT) << B::Server << K::Final
                                   << "curl says (curl error 7)";
    // A mirror that sends the file somewhere the engine will not go: the next server may have it.
    QTest::newRow("redirect to a file: address") << with(CURLE_UNSUPPORTED_PROTOCOL, [](CurlFailure& f) {
        f.httpStatus = 302;
        f.refusedLocation = "file:///etc/passwd";
    }) << B::Server << K::Final << "HTTP 302: redirect to file:///etc/passwd refused (only HTTPS from HTTPS)";
    QTest::newRow("redirects without end")
        << with(CURLE_TOO_MANY_REDIRECTS) << B::Server << K::Final << "too many redirects";
    // Shares its curl code with the redirect to a file: address, but without a refused location
    // nobody is blamed.
    QTest::newRow("no status line: not a redirect") << with(CURLE_UNSUPPORTED_PROTOCOL) << B::None << K::Final
                                                    << "the answer does not start with an HTTP status line";
    // Connected or not, nothing within the first-byte limit while another server waits.
    QTest::newRow("no first byte in time") << with(CURLE_OPERATION_TIMEDOUT, [](CurlFailure& f) {
        // The silence limit is met exactly and lies far under the stall limit of 30000, so the
        // outcome can come from nothing but the first-byte rule.
        f.silentLimitMs = 5000;
        f.quietMs = 5000;
    }) << B::Server << K::Transient << "no answer within 5000 ms";
    QTest::newRow("a head began: a stall, not a silence") << with(CURLE_OPERATION_TIMEDOUT, [](CurlFailure& f) {
        f.silentLimitMs = 5000;
        // A status shows that an answer has begun, which puts the first-byte limit out of play.
        // The quiet time is then held against the stall limit, and 30000 meets it.
        f.httpStatus = 200;
        f.quietMs = 30000;
    }) << B::Server << K::Transient << "no data for 30000 ms";
    QTest::newRow("out of time is nobody's fault") << with(CURLE_OPERATION_TIMEDOUT, [](CurlFailure& f) {
        // The silence limit is met here too, with the same numbers as two rows up. The deadline
        // still wins, and it clears the server of blame.
        f.outOfTime = QStringLiteral("no complete answer within 2 s");
        f.silentLimitMs = 5000;
        f.quietMs = 5000;
    }) << B::None << K::Final << "no complete answer within 2 s";
}

// Whom a failure speaks against: a server another one may stand in for, or nobody.
void TestTransferPolicy::blame()
{
    QFETCH(CurlFailure, failure);
    QFETCH(AttemptOutcome::Blame, blame);
    QFETCH(AttemptOutcome::Kind, kind);
    QFETCH(QString, why);
    const AttemptOutcome outcome = failure.judge();
    QCOMPARE(outcome.blame, blame);
    QCOMPARE(outcome.kind, kind);
    QCOMPARE(outcome.why, why);
}

void TestTransferPolicy::retries_data()
{
    QTest::addColumn<int>("maxAttempts");
    QTest::addColumn<int>("totalTimeoutMs");
    // Runs in step with pauses: entry i of one belongs to entry i of the other, so both lists of a
    // row need the same length.
    QTest::addColumn<QVector<Failure>>("failures"); // one attempt each
    QTest::addColumn<QVector<int>>("pauses"); // after each; -1: the fetch fails there
    QTest::addColumn<QString>("error"); // of the fetch that fails
    using F = QVector<Failure>;
    using P = QVector<int>;
    const int cap = HttpFields::MaxRetryPauseMs;
    // Four attempts leave room for three pauses; the fourth failure ends the fetch with the reason
    // of that last attempt.
    QTest::newRow("transient: the pause doubles") << 4 << 0 << F(4, transient()) << P { 1000, 2000, 4000, -1 } << "x";
    QTest::newRow("one attempt only") << 1 << 0 << F { transient() } << P { -1 } << "x";
    QTest::newRow("final: no other attempt") << 3 << 0 << F { finalFailure() } << P { -1 } << "x";
    QTest::newRow("final after a transient one")
        << 3 << 0 << F { transient(), finalFailure() } << P { 1000, -1 } << "x";
    // Doubling 16000 would give 32000, so the row holds as long as the cap lies from 16000 to
    // 32000. Nine attempts are enough to see it repeat without growing further.
    QTest::newRow("the pause grows to the cap and stays")
        << 9 << 0 << F(9, transient()) << P { 1000, 2000, 4000, 8000, 16000, cap, cap, cap, -1 } << "x";
    QTest::newRow("Retry-After longer than the pause") << 3 << 0 << F { transient(0, 5000) } << P { 5000 } << "";
    // The longer of the two waits is taken: a Retry-After of 10 ms neither shortens the first
    // pause nor stops the second from doubling to 2000.
    QTest::newRow("Retry-After shorter than the pause")
        << 3 << 0 << F { transient(0, 10), transient(0, 10) } << P { 1000, 2000 } << "";
    QTest::newRow("Retry-After zero") << 3 << 0 << F { transient(0, 0) } << P { 1000 } << "";
    QTest::newRow("Retry-After at the cap") << 3 << 0 << F { transient(0, cap) } << P { cap } << "";
    // A wait past the cap is cut down to it; it does not end the fetch.
    QTest::newRow("Retry-After past the cap") << 3 << 0 << F { transient(0, cap + 1) } << P { cap } << "";
    QTest::newRow("Retry-After of a final failure is no reason to retry")
        << 3 << 0 << F { { AttemptOutcome::Kind::Final, 1000, false, false, 0 } } << P { -1 } << "x";

    // A kept connection that failed: once more at once on a new one, not counted, and only once.
    QTest::newRow("kept connection: once more, uncounted")
        << 1 << 0 << F { onKeptConnection(), transient() } << P { 0, -1 } << "x";
    QTest::newRow("kept connection twice: the second counts")
        << 1 << 0 << F { onKeptConnection(), onKeptConnection() } << P { 0, -1 } << "x";
    QTest::newRow("kept connection: even a final failure")
        << 2 << 0 << F { onKeptConnection(AttemptOutcome::Kind::Final), finalFailure() } << P { 0, -1 } << "x";
    // The pause after the second failure is 2000 and not 1000. The free attempt uses up none of
    // the two allowed, but the doubling has moved on a step all the same.
    QTest::newRow("kept connection: the counted attempts stay")
        << 2 << 0 << F { onKeptConnection(), transient(), transient() } << P { 0, 2000, -1 } << "x";
    QTest::newRow("a new connection that failed counts")
        << 1 << 0 << F { { AttemptOutcome::Kind::Transient, -1, true, false, 0 } } << P { -1 } << "x";
    QTest::newRow("an answer judged on a kept connection counts")
        << 1 << 0 << F { { AttemptOutcome::Kind::Transient, -1, false, true, 0 } } << P { -1 } << "x";

    // One attempt is allowed and two restarts are asked for, and both are granted with no pause.
    // Nothing fails, so no error is expected.
    QTest::newRow("start over whole: at once, whatever the count")
        << 1 << 0 << F { startOverWhole(), startOverWhole() } << P { 0, 0 } << "";

    // The pause must end before the deadline: 1 ms of room is enough, none is not.
    QTest::newRow("pause ends a ms before the deadline") << 5 << 10000 << F { transient(8999) } << P { 1000 } << "";
    // 9000 + 1000 lands on the limit of 10000, which leaves no time for an attempt. The row above
    // ends its pause at 9999 and goes on. The error names the deadline and keeps the last reason
    // in brackets.
    QTest::newRow("pause ends at the deadline")
        << 5 << 10000 << F { transient(9000) } << P { -1 } << "no complete answer within 10 s (last: x)";
    // The server's 2000 ms replaces the policy's 1000. The shorter pause would have ended before
    // 1500; the policy gives up rather than come back sooner than asked.
    QTest::newRow("Retry-After past the deadline")
        << 5 << 1500 << F { transient(0, 2000) } << P { -1 } << "no complete answer within 1.5 s (last: x)";
    // At 1200 ms plenty of the 60 s is left, so the error is the plain reason with no word of the
    // deadline.
    QTest::newRow("attempts used up before the deadline")
        << 2 << 60000 << F { transient(100), transient(1200) } << P { 1000, -1 } << "x";
}

void TestTransferPolicy::retries()
{
    QFETCH(int, maxAttempts);
    QFETCH(int, totalTimeoutMs);
    QFETCH(QVector<Failure>, failures);
    QFETCH(QVector<int>, pauses);
    QFETCH(QString, error);
    TransferLimits limits;
    limits.maxAttempts = maxAttempts;
    limits.totalTimeoutMs = totalTimeoutMs;
    RetryPolicy policy(limits);
    QString failedWith;
    for (int i = 0; i < failures.size(); ++i) {
        const Failure& failure = failures.at(i);
        // failure() sets up an ordinary outcome with its wait; the row's kind and connection flag
        // are then written over it, which lets one path produce the final and start-over kinds
        // too.
        AttemptOutcome outcome = AttemptOutcome::failure(true, QStringLiteral("x"), failure.retryAfterMs);
        outcome.kind = failure.kind;
        outcome.connectionFault = failure.connectionFault;
        // Has to come before afterFailure() in each round, since attempts are counted as they
        // start.
        policy.attemptStarted();
        const RetryPolicy::Next next = policy.afterFailure(outcome, failure.keptConnection, failure.atMs);
        // Folds both results into one number, so a row can tell a pause of 0, meaning again at
        // once, from -1, meaning no other attempt.
        QCOMPARE(next.again ? next.pauseMs : -1, pauses.at(i));
        if (!next.again)
            failedWith = next.error;
    }
    QCOMPARE(failedWith, error);
}

void TestTransferPolicy::deadline_data()
{
    QTest::addColumn<int>("totalTimeoutMs");
    QTest::addColumn<qint64>("nowMs");
    QTest::addColumn<qint64>("left");
    QTest::addColumn<QString>("text");
    // A total of 0 turns the limit off. The largest qint64 stands for no deadline, so callers can
    // take a minimum with it without a special case.
    QTest::newRow("no limit") << 0 << qint64(100000) << std::numeric_limits<qint64>::max() << "";
    QTest::newRow("whole seconds") << 15000 << qint64(1000) << qint64(14000) << "no complete answer within 15 s";
    QTest::newRow("tenths") << 1500 << qint64(1499) << qint64(1) << "no complete answer within 1.5 s";
    QTest::newRow("at the deadline") << 1500 << qint64(1500) << qint64(0) << "no complete answer within 1.5 s";
    // The time left goes below zero and is not held at 0: 1250 - 2000 = -750. The text shows as
    // many decimals as it needs: 15 s, 1.5 s, but 1.250 s.
    QTest::newRow("past it") << 1250 << qint64(2000) << qint64(-750) << "no complete answer within 1.250 s";
}

void TestTransferPolicy::deadline()
{
    QFETCH(int, totalTimeoutMs);
    QFETCH(qint64, nowMs);
    QFETCH(qint64, left);
    QFETCH(QString, text);
    TransferLimits limits;
    limits.totalTimeoutMs = totalTimeoutMs;
    // No attempt is started here: the total limit runs from 0 on the fetch's clock, unlike the
    // bound by size, which waits for the first attempt.
    const RetryPolicy policy(limits);
    QCOMPARE(policy.hasDeadline(), totalTimeoutMs > 0);
    QCOMPARE(policy.msToDeadline(nowMs), left);
    if (policy.hasDeadline())
        QCOMPARE(policy.outOfTimeText(), text);
}

void TestTransferPolicy::sizeBound_data()
{
    QTest::addColumn<int>("totalTimeoutMs");
    QTest::addColumn<int>("floorBytesPerSecond");
    QTest::addColumn<qint64>("firstAttemptMs");
    QTest::addColumn<QVector<qint64>>("sizes"); // as they become known
    QTest::addColumn<qint64>("nowMs");
    QTest::addColumn<qint64>("left");
    QTest::addColumn<QString>("text");
    using S = QVector<qint64>;
    const qint64 none = std::numeric_limits<qint64>::max();
    // 3000 bytes at 1000 bytes/s take 3 s, and the slack of 500 ms makes 3.5 s. The rows that end
    // on the size bound share this text.
    const QString sizeText
        = QStringLiteral("no complete answer within 3.5 s, the time its size allows at 1000 bytes/s");
    // Slack 500 ms throughout.
    QTest::newRow("size unknown: no bound") << 0 << 1000 << qint64(0) << S {} << qint64(1000) << none << "";
    QTest::newRow("no floor: no bound") << 0 << 0 << qint64(0) << S { 3000 } << qint64(1000) << none << "";
    QTest::newRow("the size at the floor, plus slack")
        << 0 << 1000 << qint64(0) << S { 3000 } << qint64(1000) << qint64(2500) << sizeText;
    // The bound runs from 2000 to 5500, so at 2000 all 3500 ms are left. Time spent waiting for a
    // first attempt does not use it up.
    QTest::newRow("counted from the first attempt, not the queue")
        << 0 << 1000 << qint64(2000) << S { 3000 } << qint64(2000) << qint64(3500) << sizeText;
    // The first size allows 1000.5 s. The second brings the bound down to 3.5 s, as if it had been
    // known from the start.
    QTest::newRow("a smaller size learnt later lowers it")
        << 0 << 1000 << qint64(0) << S { 1000000, 3000 } << qint64(1000) << qint64(2500) << sizeText;
    QTest::newRow("a larger one never raises it")
        << 0 << 1000 << qint64(0) << S { 3000, 1000000 } << qint64(1000) << qint64(2500) << sizeText;
    QTest::newRow("past it") << 0 << 1000 << qint64(0) << S { 3000 } << qint64(4000) << qint64(-500) << sizeText;
    // The total limit ends at 2000 and the size bound at 3500. The earlier one gives both the time
    // left and the wording.
    QTest::newRow("the total limit ends first")
        << 2000 << 1000 << qint64(0) << S { 3000 } << qint64(1000) << qint64(1000) << "no complete answer within 2 s";
    QTest::newRow("the size's bound ends first")
        << 60000 << 1000 << qint64(0) << S { 3000 } << qint64(1000) << qint64(2500) << sizeText;
}

// A fetch may take its size at a floor pace, plus slack: no trickle holds it for days.
void TestTransferPolicy::sizeBound()
{
    QFETCH(int, totalTimeoutMs);
    QFETCH(int, floorBytesPerSecond);
    QFETCH(qint64, firstAttemptMs);
    QFETCH(QVector<qint64>, sizes);
    QFETCH(qint64, nowMs);
    QFETCH(qint64, left);
    QFETCH(QString, text);
    TransferLimits limits;
    limits.totalTimeoutMs = totalTimeoutMs;
    limits.floorBytesPerSecond = floorBytesPerSecond;
    limits.sizeSlackMs = 500;
    RetryPolicy policy(limits);
    // Gives the size bound its starting point before any size is reported.
    policy.attemptStarted(firstAttemptMs);
    for (const qint64 size : qAsConst(sizes))
        policy.sizeKnown(size);
    QCOMPARE(policy.msToDeadline(nowMs), left);
    // A deadline from the size alone counts as one: the rows with a text have one even where the
    // total limit is 0.
    QCOMPARE(policy.hasDeadline(), !text.isEmpty());
    if (policy.hasDeadline())
        QCOMPARE(policy.outOfTimeText(), text);
}

// Another server gets attempts of its own, but no new clock; the default
// floor gives a large archive hours, not days.
void TestTransferPolicy::anotherServerKeepsTheDeadline()
{
    TransferLimits limits;
    // Checked on untouched defaults, before the limits are changed below. 1.4 billion bytes in
    // 42724609 ms is a floor of 32768 bytes/s, with the fraction of a millisecond dropped; 120000
    // ms of slack come on top, nearly 12 hours in all.
    QCOMPARE(RetryPolicy::sizeBoundMs(qint64(1400) * 1000 * 1000, limits), qint64(42724609 + 120000));
    limits.maxAttempts = 2;
    limits.floorBytesPerSecond = 1000;
    limits.sizeSlackMs = 0;
    RetryPolicy policy(limits);
    policy.attemptStarted(0);
    policy.sizeKnown(20000); // 20 s
    const AttemptOutcome stall = AttemptOutcome::failure(true, QStringLiteral("x"));
    // The first of two attempts, so another is granted. The next failure uses up the second and is
    // refused; that is the state in which the server is changed.
    QVERIFY(policy.afterFailure(stall, false, 1000).again);
    policy.attemptStarted(2000);
    QVERIFY(!policy.afterFailure(stall, false, 3000).again);
    policy.serverChanged();
    policy.attemptStarted(3000);
    const RetryPolicy::Next next = policy.afterFailure(stall, false, 4000);
    QVERIFY(next.again);
    // The third failure of the fetch, yet the pause is back at its first step: changing the server
    // resets the doubling along with the count.
    QCOMPARE(next.pauseMs, 1000);
    // 20000 - 4000: the deadline still runs from the first attempt at 0, not from the one begun at
    // 3000.
    QCOMPARE(policy.msToDeadline(4000), qint64(16000));
    // A pause past the kept deadline leaves no attempt, on whichever server.
    policy.serverChanged();
    // This server has an attempt left, but 19500 + 1000 is past 20000. The deadline refuses it,
    // and so the error speaks of time.
    policy.attemptStarted(18000);
    const RetryPolicy::Next late = policy.afterFailure(stall, false, 19500);
    QVERIFY(!late.again);
    QCOMPARE(late.error,
        QStringLiteral("no complete answer within 20 s, the time its size allows at 1000 bytes/s (last: x)"));
}

void TestTransferPolicy::pace_data()
{
    using K = PaceMeter::Verdict::Kind;
    QTest::addColumn<int>("minBytesPerSecond");
    QTest::addColumn<int>("windowMs");
    QTest::addColumn<int>("stallTimeoutMs");
    QTest::addColumn<Samples>("samples"); // the attempt starts at 0; the pace is looked at after each
    QTest::addColumn<qint64>("failsAtMs"); // -1: never
    QTest::addColumn<K>("kind");
    QTest::addColumn<QString>("why");

    // The rate over a whole window: met exactly, then missed by a byte per step.
    QTest::newRow("at the rate") << 1000 << 1000 << 1500 << every(100, 5000, 100, 100) << qint64(-1) << K::Fine << "";
    // Ten steps of 99 bytes make 990 by 1000 ms, the first moment at which a whole window has
    // passed.
    QTest::newRow("a byte short each step") << 1000 << 1000 << 1500 << every(100, 5000, 100, 99) << qint64(1000)
                                            << K::TooSlow << "slower than 1000 bytes/s over 1000 ms (990 bytes/s)";
    QTest::newRow("nothing judged before a whole window")
        << 1000 << 1000 << 1500 << every(100, 999, 100, 1) << qint64(-1) << K::Fine << "";
    // A fast start then a crawl: the window slides, so the crawl shows once the start is out of it.
    Samples fastThenSlow = every(100, 1000, 100, 10000) + every(1100, 6000, 100, 50);
    // At 1900 the window still holds the 10000 bytes from 1000 ms. At 2000 it holds just the ten
    // samples from 1100 on: 10 x 50 = 500.
    QTest::newRow("fast start, then a crawl")
        << 1024 << 1000 << 1500 << fastThenSlow << qint64(2000) << K::TooSlow << "(500 bytes/s)";
    // 500 bytes/s with a burst of 600 every 1.2 s: some windows hold a burst and pass, the
    // next one without a burst does not; a burst does not start the window anew.
    Samples crawlWithBursts = every(100, 6000, 100, 50);
    // The sample for time ms sits at index ms / 100 - 1. Bursts fall at 600, 1800 and so on. At
    // 1500 the window still holds the first: 10 x 50 + 600 = 1100, enough for 1024. At 1600 that
    // burst has left and the next is not due, so 500 bytes remain.
    for (qint64 ms = 600; ms <= 6000; ms += 1200)
        crawlWithBursts[int(ms / 100 - 1)].second += 600;
    QTest::newRow("bursts now and then hide no crawl")
        << 1024 << 1000 << 1500 << crawlWithBursts << qint64(1600) << K::TooSlow << "(500 bytes/s)";
    QTest::newRow("bursts often enough") << 1024 << 1000 << 1500 << every(300, 6000, 300, 2000) << qint64(-1) << K::Fine
                                         << "";
    // One byte per step would fail almost any rate. A rate of 0 here, and a window of 0 in the
    // next row, each switch the rate check off, while the steady bytes keep the stall limit away.
    QTest::newRow("no rate asked for") << 0 << 1000 << 1500 << every(100, 6000, 100, 1) << qint64(-1) << K::Fine << "";
    QTest::newRow("no window") << 1024 << 0 << 1500 << every(100, 6000, 100, 1) << qint64(-1) << K::Fine << "";

    // No byte at all: the stall limit, met exactly, and a whole silent window.
    Samples quiet = every(100, 500, 100, 10);
    QTest::newRow("quiet a ms short of the stall limit")
        << 0 << 1000 << 1500 << quiet + Samples { { 1999, 0 } } << qint64(-1) << K::Fine << "";
    // The last byte came at 500, so 1999 is 1499 ms of silence and passes, and 2000 is exactly
    // 1500 and fails.
    QTest::newRow("quiet for the stall limit") << 0 << 1000 << 1500 << quiet + Samples { { 1999, 0 }, { 2000, 0 } }
                                               << qint64(2000) << K::Stalled << "no data for 1500 ms";
    // With no byte to count from, silence is measured from the start of the attempt.
    QTest::newRow("nothing from the start")
        << 0 << 1000 << 1500 << every(100, 3000, 100, 0) << qint64(1500) << K::Stalled << "no data for 1500 ms";
    // At 1400 the window still holds the bytes from 500; at 1500 it is empty. That is told as a
    // stall of 1000 ms, not as a rate of 0, and long before the stall limit of 30000.
    QTest::newRow("a silent window under a rate is a stall")
        << 1024 << 1000 << 30000 << every(100, 500, 100, 10000) + every(600, 3000, 100, 0) << qint64(1500) << K::Stalled
        << "no data for 1000 ms";
}

void TestTransferPolicy::pace()
{
    QFETCH(int, minBytesPerSecond);
    QFETCH(int, windowMs);
    QFETCH(int, stallTimeoutMs);
    QFETCH(Samples, samples);
    QFETCH(qint64, failsAtMs);
    QFETCH(PaceMeter::Verdict::Kind, kind);
    QFETCH(QString, why);
    TransferLimits limits;
    limits.minBytesPerSecond = minBytesPerSecond;
    limits.lowSpeedWindowMs = windowMs;
    limits.stallTimeoutMs = stallTimeoutMs;
    PaceMeter meter(limits);
    meter.start(0);
    const Paced paced = feed(meter, samples);
    QCOMPARE(paced.failedAtMs, failsAtMs);
    QCOMPARE(paced.verdict.kind, kind);
    // A part of the text is enough, as some rows give just the measured rate. Any text contains an
    // empty one, so the next line also checks that both are empty or neither is.
    QVERIFY2(paced.verdict.why.contains(why), qPrintable(paced.verdict.why));
    QCOMPARE(paced.verdict.why.isEmpty(), why.isEmpty());
}

// Another attempt is judged on its own bytes and its own clock.
void TestTransferPolicy::paceStartsAfreshEachAttempt()
{
    TransferLimits limits;
    limits.minBytesPerSecond = 1000;
    limits.lowSpeedWindowMs = 1000;
    limits.stallTimeoutMs = 1500;
    PaceMeter meter(limits);
    meter.start(0);
    meter.received(100, 1000000);
    QVERIFY(meter.check(100).fine());
    // 1500 ms since the byte at 100. Leaves the meter in a failed state on purpose, to show that
    // the next start clears it.
    QCOMPARE(meter.check(1600).kind, PaceMeter::Verdict::Kind::Stalled);
    meter.start(5000);
    QCOMPARE(meter.quietMs(5000), qint64(0));
    // Stops short of 6000: until then the new attempt has no whole window behind it, and its
    // silence is under the stall limit.
    for (qint64 ms = 5100; ms < 6000; ms += 100)
        QVERIFY(meter.check(ms).fine());
    // The first whole window since 5000 is silent, so this fails 500 ms before the stall limit
    // would.
    QCOMPARE(meter.check(6000).kind, PaceMeter::Verdict::Kind::Stalled); // the first attempt's bytes do not count
}

void TestTransferPolicy::firstByte_data()
{
    using K = PaceMeter::Verdict::Kind;
    QTest::addColumn<bool>("elsewhere"); // another server could serve the fetch
    QTest::addColumn<int>("firstByteTimeoutMs");
    QTest::addColumn<Samples>("samples");
    QTest::addColumn<qint64>("failsAtMs");
    QTest::addColumn<K>("kind");
    QTest::addColumn<QString>("why");
    const Samples silence = every(100, 2000, 100, 0);
    QTest::newRow("another server waits: cut at the limit")
        << true << 500 << silence << qint64(500) << K::Silent << "no answer within 500 ms";
    // The single byte lifts the first-byte limit, and the stall limit counts from it. At 1900 the
    // silence is 1401 ms; the next look, at 2000, finds 1501. The text gives the silence measured,
    // not the limit.
    QTest::newRow("a byte a ms before the limit") << true << 500 << Samples { { 499, 10 } } + every(500, 2100, 100, 0)
                                                  << qint64(2000) << K::Stalled << "no data for 1501 ms";
    // With nowhere else to go the first-byte limit is dropped, and a slow server gets the full
    // stall time.
    QTest::newRow("the last server: the stall limit")
        << false << 500 << silence << qint64(1500) << K::Stalled << "no data for 1500 ms";
    QTest::newRow("no first-byte limit") << true << 0 << silence << qint64(1500) << K::Stalled << "no data for 1500 ms";
}

// A server that accepts and never answers costs a few seconds while another could answer.
void TestTransferPolicy::firstByte()
{
    QFETCH(bool, elsewhere);
    QFETCH(int, firstByteTimeoutMs);
    QFETCH(Samples, samples);
    QFETCH(qint64, failsAtMs);
    QFETCH(PaceMeter::Verdict::Kind, kind);
    QFETCH(QString, why);
    TransferLimits limits;
    // Keeps the rate rule out, under which a silent window would be a stall of its own.
    limits.minBytesPerSecond = 0;
    limits.stallTimeoutMs = 1500;
    limits.firstByteTimeoutMs = firstByteTimeoutMs;
    PaceMeter meter(limits);
    meter.start(0, elsewhere);
    // 0 means that no first-byte limit applies, whether it was switched off or no other server
    // could take over.
    QCOMPARE(meter.silentLimitMs(), elsewhere ? firstByteTimeoutMs : 0);
    const Paced paced = feed(meter, samples);
    QCOMPARE(paced.failedAtMs, failsAtMs);
    QCOMPARE(paced.verdict.kind, kind);
    QCOMPARE(paced.verdict.why, why);
}

void TestTransferPolicy::documentCap_data()
{
    QTest::addColumn<bool>("cutAtMax");
    QTest::addColumn<QVector<int>>("pieces"); // sizes, as they arrive; the cap is 10 bytes
    QTest::addColumn<int>("kept"); // bytes of the body when it ended
    QTest::addColumn<bool>("stopped"); // the attempt ended at the last piece
    QTest::addColumn<bool>("delivered"); // ... as done, cut at the cap
    // Reaching the cap exactly does not end the attempt; it takes a byte more than that.
    QTest::newRow("at the cap in one piece") << false << QVector<int> { 10 } << 10 << false << false;
    QTest::newRow("at the cap in pieces") << false << QVector<int> { 4, 6 } << 10 << false << false;
    // 4 + 7 would be 11, so the second piece is refused whole and the 4 bytes before it stay. With
    // cutAtMax, in the next row, 6 of its 7 bytes are taken to fill the 10.
    QTest::newRow("a byte past the cap") << false << QVector<int> { 4, 7 } << 4 << true << false;
    QTest::newRow("a byte past the cap, cut") << true << QVector<int> { 4, 7 } << 10 << true << true;
    QTest::newRow("far past the cap, cut") << true << QVector<int> { 100 } << 10 << true << true;
}

// A document never holds more than its cap; cut at it when asked, it counts as done.
void TestTransferPolicy::documentCap()
{
    QFETCH(bool, cutAtMax);
    QFETCH(QVector<int>, pieces);
    QFETCH(int, kept);
    QFETCH(bool, stopped);
    QFETCH(bool, delivered);
    DocumentRequest request;
    request.maxBytes = 10;
    request.cutAtMax = cutAtMax;
    MemorySink sink(request);
    sink.startAttempt();
    // Empty while the sink wants more; a value is the outcome that ends the attempt.
    std::optional<AttemptOutcome> end;
    for (const int size : qAsConst(pieces)) {
        // The sink may end the attempt at the last piece but not earlier, so a row must not list
        // pieces after the one that stops it.
        QVERIFY(!end);
        // The temporary byte array lives until the end of this statement, so the pointer is good
        // for the call and no longer.
        end = sink.write(QByteArray(size, 'b').constData(), size);
    }
    QCOMPARE(sink.received(), qint64(kept));
    QCOMPARE(bool(end), stopped);
    if (end) {
        QCOMPARE(end->kind, delivered ? AttemptOutcome::Kind::Delivered : AttemptOutcome::Kind::Final);
        QCOMPARE(end->why.isEmpty(), delivered);
    }
    // Closed as the row says, not as the body looks: the rows that fill the cap exactly are closed
    // as undelivered. Their body must then come back empty, although received() counted 10 bytes
    // before.
    sink.close(delivered);
    QCOMPARE(sink.takeBody().size(), delivered ? kept : 0);
}

// Supplies main() and runs the slots. The .moc include has to follow because the class with
// Q_OBJECT is defined in a .cpp file, and its meta-object code needs the full definition.
QTEST_MAIN(TestTransferPolicy)
#include "tst_transferpolicy.moc"
