/*
 * Runs ManifestAcceptance::judge over a table of manifest pairs and checks the verdict, the reason
 * and whether the manifest is to be remembered. Each row builds its JSON in memory with
 * document(), so no server, file or signature takes part. judges() parses both sides, turns the
 * remembered one into a mark and judges the offered one against it at a fixed time. The rows pair
 * version and expiry with the source, because an expired manifest is refused from a mirror but
 * taken with a warning from the update server.
 */
#include "gamefiles/manifestacceptance.h"

#include <QTest>

// Which signed manifest is taken, judged against the one remembered: old,
// replayed, altered and stale manifests against fresh ones, from the update
// server and from a mirror.
class TestManifestAcceptance final : public QObject {
    Q_OBJECT

private slots:
    void judges_data();
    void judges();
};

namespace {

using Verdict = ManifestJudgement::Verdict;

// A fixed clock keeps the rows independent of the day they run: 30 days ahead is 31 March 2027,
// and -1 is 28 February, already past.
const QDateTime now = QDateTime(QDate(2027, 3, 1), QTime(12, 0), Qt::UTC);

// A negative version or zero days leaves that field out altogether, which is how the unversioned
// rows are made. extra goes in right after the files array, so it must begin with its own comma.
QByteArray document(qint64 version, int expiresInDays, const QByteArray& extra = {})
{
    QByteArray json = "{\"files\": []" + extra;
    if (version >= 0)
        json += ", \"version\": " + QByteArray::number(version);
    if (expiresInDays != 0)
        json += ", \"expires\": \"" + FileManifest::expiryText(now.addDays(expiresInDays)).toLatin1() + '"';
    return json + '}';
}

} // namespace

// addColumn and QFETCH need the enum as a metatype, declared at global scope before its first use
// below.
Q_DECLARE_METATYPE(Verdict)

void TestManifestAcceptance::judges_data()
{
    QTest::addColumn<QByteArray>("remembered"); // empty: none
    QTest::addColumn<QByteArray>("offered");
    QTest::addColumn<bool>("fromMirror");
    QTest::addColumn<Verdict>("verdict");
    QTest::addColumn<bool>("remember");

    const QByteArray v5 = document(5, 30);
    QTest::newRow("first ever") << QByteArray() << v5 << true << Verdict::Accepted << true;
    QTest::newRow("first ever, unversioned") << QByteArray() << document(-1, 0) << false << Verdict::Accepted << true;
    QTest::newRow("newer") << v5 << document(6, 30) << true << Verdict::Accepted << true;
    QTest::newRow("the same again") << v5 << v5 << true << Verdict::Accepted << false;
    QTest::newRow("older, from a mirror") << v5 << document(4, 30) << true << Verdict::Older << false;
    QTest::newRow("older, from the update server") << v5 << document(4, 30) << false << Verdict::Older << false;
    QTest::newRow("same version, other bytes")
        << v5 << document(5, 30, ", \"mirrors\": []") << false << Verdict::OtherBytes << false;
    QTest::newRow("unversioned after versioned") << v5 << document(-1, 0) << false << Verdict::Unversioned << false;
    QTest::newRow("versioned after unversioned")
        << document(-1, 0) << document(1, 30) << true << Verdict::Accepted << true;
    QTest::newRow("unversioned after unversioned")
        << document(-1, 0) << document(-1, 0, ", \"mirrors\": []") << true << Verdict::Accepted << true;
    QTest::newRow("expired, from a mirror") << v5 << document(6, -1) << true << Verdict::Expired << false;
    QTest::newRow("expired, from the update server")
        << v5 << document(6, -1) << false << Verdict::AcceptedExpired << true;
    QTest::newRow("the remembered one, expired since, from a mirror")
        << document(5, -1) << document(5, -1) << true << Verdict::Expired << false;
    // An old manifest is refused for its age first, whatever its expiry.
    QTest::newRow("older and expired, from the update server")
        << v5 << document(4, -1) << false << Verdict::Older << false;
}

void TestManifestAcceptance::judges()
{
    QFETCH(QByteArray, remembered);
    QFETCH(QByteArray, offered);
    QFETCH(bool, fromMirror);
    QFETCH(Verdict, verdict);
    QFETCH(bool, remember);
    ManifestAcceptance::Remembered mark;
    // For a first run the mark stays as constructed, with nothing filled in.
    if (!remembered.isEmpty()) {
        const FileManifest before = FileManifest::parse(remembered);
        QVERIFY2(before.ok, qPrintable(before.error));
        mark.known = true;
        mark.version = before.version;
        mark.bytes = remembered;
    }
    const FileManifest manifest = FileManifest::parse(offered);
    QVERIFY2(manifest.ok, qPrintable(manifest.error));
    const ManifestJudgement judgement = ManifestAcceptance::judge(manifest, offered, mark, fromMirror, now);
    QCOMPARE(judgement.verdict, verdict);
    QCOMPARE(judgement.accepted(), verdict == Verdict::Accepted || verdict == Verdict::AcceptedExpired);
    // Compared together with accepted(), so a refusal passes whatever its own remember flag holds.
    QCOMPARE(judgement.remember && judgement.accepted(), remember);
    // Every refusal and warning says why, for the log.
    QCOMPARE(judgement.reason.isEmpty(), verdict == Verdict::Accepted);
}

QTEST_GUILESS_MAIN(TestManifestAcceptance)
#include "tst_manifestacceptance.moc"
