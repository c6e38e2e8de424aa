/*
 * Checks which URLs ServerChoice offers for a download and how its mirror list and failure marks
 * travel between objects. The candidate rows compare whole lists, so order counts as much as
 * content. The failure case adds its marks step by step, and each check there builds on the marks
 * before it. The last two cases set one long-lived object beside the per-run objects made from it:
 * an accepted signed mirror list shows on both sides, while a failure mark stays with the run that
 * made it.
 */
#include "net/serverchoice.h"

#include <QTest>

// Which server a transfer tries, in which order; what a run shares with the process.
class TestServerChoice final : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls candidates_data first, then candidates once for each row added there.
    void candidates_data();
    void candidates();
    void failedServersPassedOver();
    void signedListSharedByRuns();
    void failuresLastOneRun();
};

namespace {

// Has no trailing slash, while failedServersPassedOver passes the same base with one; serverOf
// must still give back this form.
const QString main = QStringLiteral("https://updates.example/v");
const QStringList builtIn { QStringLiteral("https://m1.example"), QStringLiteral("http://m2.example:8080/copy/") };

// Compares in encoded form, where a space is %20 and the text is plain ASCII, so fromLatin1 loses
// nothing.
QStringList texts(const QVector<QUrl>& urls)
{
    QStringList list;
    for (const QUrl& url : urls)
        list.append(QString::fromLatin1(url.toEncoded()));
    return list;
}

} // namespace

void TestServerChoice::candidates_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("file under the server") << QStringLiteral("https://updates.example/v/files/a b.img")
                                           << QStringList { QStringLiteral("https://updates.example/v/files/a%20b.img"),
                                                  QStringLiteral("https://m1.example/files/a%20b.img"),
                                                  QStringLiteral("http://m2.example:8080/copy/files/a%20b.img") };
    QTest::newRow("signature") << QStringLiteral("https://updates.example/v/manifest.json.minisig")
                               << QStringList { QStringLiteral("https://updates.example/v/manifest.json.minisig"),
                                      QStringLiteral("https://m1.example/manifest.json.minisig"),
                                      QStringLiteral("http://m2.example:8080/copy/manifest.json.minisig") };
    // QUrl lowercases the host while parsing, so the first entry is expected in small letters and
    // the mirrors still apply.
    QTest::newRow("host name in other letter case")
        << QStringLiteral("https://UPDATES.example/v/7z.exe")
        << QStringList { QStringLiteral("https://updates.example/v/7z.exe"),
               QStringLiteral("https://m1.example/7z.exe"), QStringLiteral("http://m2.example:8080/copy/7z.exe") };
    // "/vx/a" begins with the text "/v" but lies outside that folder; a bare prefix comparison
    // would wrongly hand out mirror URLs for it.
    QTest::newRow("path only starts alike") << QStringLiteral("https://updates.example/vx/a")
                                            << QStringList { QStringLiteral("https://updates.example/vx/a") };
    QTest::newRow("other server") << QStringLiteral("https://elsewhere.example/v/a")
                                  << QStringList { QStringLiteral("https://elsewhere.example/v/a") };
    // The scheme belongs to a server's identity, so this URL comes back alone, without mirrors.
    QTest::newRow("plain http to the same host")
        << QStringLiteral("http://updates.example/v/a") << QStringList { QStringLiteral("http://updates.example/v/a") };
    QTest::newRow("other port") << QStringLiteral("https://updates.example:444/v/a")
                                << QStringList { QStringLiteral("https://updates.example:444/v/a") };
}

void TestServerChoice::candidates()
{
    QFETCH(QString, url);
    QFETCH(QStringList, expected);
    const ServerChoice choice(main, builtIn);
    QCOMPARE(texts(choice.candidates(QUrl(url))), expected);
}

void TestServerChoice::failedServersPassedOver()
{
    ServerChoice choice(main + QLatin1Char('/'), builtIn);
    const QUrl file(main + QStringLiteral("/files/a"));
    QCOMPARE(choice.serverOf(file), main);
    QCOMPARE(choice.serverOf(QUrl(QStringLiteral("https://m1.example/files/a"))), QStringLiteral("https://m1.example"));
    QVERIFY(choice.serverOf(QUrl(QStringLiteral("https://other.example/files/a"))).isEmpty());

    // A failure is recorded for the whole server the URL lies under, not for the one file: below,
    // marking files/b on m2 takes m2 out of the list for files/a.
    choice.markFailed(file);
    QVERIFY(choice.hasFailed(main));
    QCOMPARE(texts(choice.candidates(file)),
        (QStringList {
            QStringLiteral("https://m1.example/files/a"), QStringLiteral("http://m2.example:8080/copy/files/a") }));
    choice.markFailed(QUrl(QStringLiteral("http://m2.example:8080/copy/files/b")));
    QCOMPARE(texts(choice.candidates(file)), QStringList { QStringLiteral("https://m1.example/files/a") });
    // Once every server has failed, all of them are tried again rather than none.
    choice.markFailed(QUrl(QStringLiteral("https://m1.example/x")));
    QCOMPARE(choice.candidates(file).size(), 3);
    QCOMPARE(choice.candidates(file).first(), file);
}

void TestServerChoice::signedListSharedByRuns()
{
    const QUrl manifestUrl(main + QStringLiteral("/manifest.json"));
    // The third argument is a remembered list that goes ahead of the built-in mirrors, its
    // trailing slash dropped.
    const ServerChoice process(main, builtIn, { QStringLiteral("https://r1.example/") });
    QCOMPARE(process.mirrors(),
        (QStringList { QStringLiteral("https://r1.example"), QStringLiteral("https://m1.example"),
            QStringLiteral("http://m2.example:8080/copy") }));
    const auto run = process.newRun();
    // A manifest from a server the launcher does not know of lists nothing for it.
    run->acceptSignedMirrors(
        QUrl(QStringLiteral("https://other.example/manifest.json")), { QStringLiteral("https://evil.example") });
    QCOMPARE(process.mirrors().first(), QStringLiteral("https://r1.example"));
    // Three entries for three rules: the slash of s1 is trimmed, the ftp one is dropped, and m1,
    // which is also built in, appears once. The accepted list replaces r1 instead of adding to it.
    run->acceptSignedMirrors(manifestUrl,
        { QStringLiteral("https://s1.example/"), QStringLiteral("ftp://s2.example"),
            QStringLiteral("https://m1.example") });
    const QStringList expected { QStringLiteral("https://s1.example"), QStringLiteral("https://m1.example"),
        QStringLiteral("http://m2.example:8080/copy") };
    // Every run of the process, later ones too, sees the list a run accepted.
    QCOMPARE(run->mirrors(), expected);
    QCOMPARE(process.mirrors(), expected);
    // Index 0 is the update server itself, so the first mirror stands at index 1.
    QCOMPARE(process.newRun()->candidates(QUrl(main + QStringLiteral("/a"))).at(1),
        QUrl(QStringLiteral("https://s1.example/a")));
    // A later signed manifest without mirrors empties the list.
    process.newRun()->acceptSignedMirrors(manifestUrl, {});
    // Built-in mirrors survive the empty list, and the older run sees a change that another run
    // accepted.
    QCOMPARE(run->mirrors(),
        (QStringList { QStringLiteral("https://m1.example"), QStringLiteral("http://m2.example:8080/copy") }));
}

void TestServerChoice::failuresLastOneRun()
{
    const auto process = std::make_shared<ServerChoice>(main, builtIn);
    ServerChoice::setForProcess(process);
    const auto first = ServerChoice::forRun();
    // A run gets an object of its own; were it the process-wide one, the mark set next would
    // outlive the run.
    QVERIFY(first && first != process);
    first->markFailed(QUrl(main + QStringLiteral("/manifest.json")));
    QVERIFY(first->hasFailed(main));
    // The next run asks the update server first again, and the process never marks it.
    const auto next = ServerChoice::forRun();
    QVERIFY(!next->hasFailed(main));
    QCOMPARE(next->candidates(QUrl(main + QStringLiteral("/manifest.json"))).first(),
        QUrl(main + QStringLiteral("/manifest.json")));
    QVERIFY(!process->hasFailed(main));
    // Clears the process-wide pointer, after which forRun gives null, so callers have to expect
    // that.
    ServerChoice::setForProcess(nullptr);
    QVERIFY(!ServerChoice::forRun());
}

QTEST_GUILESS_MAIN(TestServerChoice)
#include "tst_serverchoice.moc"
