#include "net/serverchoice.h"
#include "tests/support/testfiles.h"

#include <QTemporaryDir>
#include <QTest>

// Which server a transfer tries, in which order, and the list kept between starts.
class TestServerChoice final : public QObject {
    Q_OBJECT

private slots:
    void candidates_data();
    void candidates();
    void failedServersPassedOver();
    void signedListRememberedForNextStart();
    void rememberedListRead_data();
    void rememberedListRead();
};

namespace {

const QString main = QStringLiteral("https://updates.example/v");
const QStringList builtIn { QStringLiteral("https://m1.example"), QStringLiteral("http://m2.example:8080/copy/") };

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
    QTest::newRow("host name in other letter case")
        << QStringLiteral("https://UPDATES.example/v/7z.exe")
        << QStringList { QStringLiteral("https://updates.example/v/7z.exe"),
               QStringLiteral("https://m1.example/7z.exe"), QStringLiteral("http://m2.example:8080/copy/7z.exe") };
    QTest::newRow("path only starts alike") << QStringLiteral("https://updates.example/vx/a")
                                            << QStringList { QStringLiteral("https://updates.example/vx/a") };
    QTest::newRow("other server") << QStringLiteral("https://elsewhere.example/v/a")
                                  << QStringList { QStringLiteral("https://elsewhere.example/v/a") };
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

void TestServerChoice::signedListRememberedForNextStart()
{
    QTemporaryDir dir;
    const QString remembered = dir.filePath(QStringLiteral("data/mirrors.txt"));
    const QUrl manifestUrl(main + QStringLiteral("/manifest.json"));
    {
        ServerChoice choice(main, builtIn, remembered);
        QCOMPARE(choice.mirrors(),
            (QStringList { QStringLiteral("https://m1.example"), QStringLiteral("http://m2.example:8080/copy") }));
        // A manifest from a server the launcher does not know of lists nothing for it.
        choice.acceptSignedMirrors(
            QUrl(QStringLiteral("https://other.example/manifest.json")), { QStringLiteral("https://evil.example") });
        QVERIFY(!QFile::exists(remembered));
        choice.acceptSignedMirrors(manifestUrl,
            { QStringLiteral("https://s1.example/"), QStringLiteral("ftp://s2.example"),
                QStringLiteral("https://m1.example") });
        QCOMPARE(choice.mirrors(),
            (QStringList { QStringLiteral("https://s1.example"), QStringLiteral("https://m1.example"),
                QStringLiteral("http://m2.example:8080/copy") }));
        QCOMPARE(
            choice.candidates(QUrl(main + QStringLiteral("/a"))).at(1), QUrl(QStringLiteral("https://s1.example/a")));
    }
    {
        // The next start, before any manifest: the remembered list is there.
        ServerChoice choice(main, {}, remembered);
        QCOMPARE(choice.mirrors(),
            (QStringList { QStringLiteral("https://s1.example"), QStringLiteral("https://m1.example") }));
        // A later signed manifest without mirrors empties the list, and the file with it.
        choice.acceptSignedMirrors(manifestUrl, {});
        QVERIFY(choice.mirrors().isEmpty());
    }
    QVERIFY(ServerChoice(main, {}, remembered).mirrors().isEmpty());
}

void TestServerChoice::rememberedListRead_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("one a line") << QByteArray("https://a.example\nhttp://b.example/x/\n")
                                << QStringList { QStringLiteral("https://a.example"),
                                       QStringLiteral("http://b.example/x") };
    QTest::newRow("Windows line ends, blank lines")
        << QByteArray("\r\nhttps://a.example\r\n\r\n") << QStringList { QStringLiteral("https://a.example") };
    QTest::newRow("damaged lines left out") << QByteArray("file:///etc\n\xff\xfe\nhttps://a.example\njavascript:x\n")
                                            << QStringList { QStringLiteral("https://a.example") };
    QTest::newRow("too large") << QByteArray(128 * 1024, 'h') << QStringList();
    QTest::newRow("empty") << QByteArray() << QStringList();
}

void TestServerChoice::rememberedListRead()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mirrors.txt"));
    QVERIFY(writeFile(path, content));
    QCOMPARE(ServerChoice::readRemembered(path), expected);
    QCOMPARE(ServerChoice(main, {}, path).mirrors(), expected);
}

QTEST_GUILESS_MAIN(TestServerChoice)
#include "tst_serverchoice.moc"
