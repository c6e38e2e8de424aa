/*
 * Table-driven checks of three functions: version comparison, manifest parsing, and the search for
 * a version in a signature's trusted comment. Each test slot is run once per row of its matching
 * data slot, fetches that row's columns by name and compares one call's result with the expected
 * value. The rows share no state, so they can be added or reordered freely.
 */
#include "selfupdate/launcherupdate.h"
#include "selfupdate/updatemanifest.h"
#include "selfupdate/versioncompare.h"

#include <QtTest>

namespace {

QStringList strings(std::initializer_list<const char*> items)
{
    QStringList list;
    for (const char* item : items)
        list << QString::fromUtf8(item);
    return list;
}

} // namespace

// What the update decides from the manifest alone.
class TestUpdateDecision : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with its table by name: the _data suffix must stay in step with the
    // test slot when either is renamed.
    void newerVersion_data();
    void newerVersion();
    void manifest_data();
    void manifest();
    void trustedComment_data();
    void trustedComment();
};

void TestUpdateDecision::newerVersion_data()
{
    QTest::addColumn<QString>("candidate");
    QTest::addColumn<QString>("current");
    QTest::addColumn<bool>("newer");
    const QString current = QStringLiteral("10.25.6");
    QTest::newRow("equal") << current << current << false;
    QTest::newRow("next patch") << QStringLiteral("10.25.7") << current << true;
    // Parts compare as numbers, not text: 10 beats 6 here, though "10" sorts before "6" as a
    // string.
    QTest::newRow("two digits") << QStringLiteral("10.25.10") << current << true;
    QTest::newRow("older major") << QStringLiteral("9.0") << current << false;
    QTest::newRow("one more part") << QStringLiteral("10.25.6.1") << current << true;
    QTest::newRow("zero part") << QStringLiteral("10.25.6.0") << current << false;
    QTest::newRow("shorter, older") << QStringLiteral("10.25") << current << false;
    QTest::newRow("shorter, newer") << QStringLiteral("10.26") << current << true;
    QTest::newRow("leading zeros") << QStringLiteral("010.025.007") << current << true;
    // The last part exceeds the 64-bit integer range, yet must still compare as larger than 6 and
    // not overflow or be rejected.
    QTest::newRow("huge part") << QStringLiteral("10.25.99999999999999999999") << current << true;
    QTest::newRow("empty") << QString() << current << false;
    QTest::newRow("letters") << QStringLiteral("abc") << current << false;
    QTest::newRow("letter part") << QStringLiteral("10.x") << current << false;
    // Malformed text is never newer. With the blank ignored, this would read as 10.26 and win over
    // 10.25.6.
    QTest::newRow("leading blank") << QStringLiteral(" 10.26") << current << false;
    QTest::newRow("trailing dot") << QStringLiteral("10.26.") << current << false;
    QTest::newRow("double dot") << QStringLiteral("10..26") << current << false;
    QTest::newRow("sign") << QStringLiteral("+11") << current << false;
    QTest::newRow("other digits") << QStringLiteral("١١") << current << false;
    // An unreadable current version also gives false, even against a well-formed 11.
    QTest::newRow("current not a version") << QStringLiteral("11") << QStringLiteral("dev") << false;
}

void TestUpdateDecision::newerVersion()
{
    QFETCH(QString, candidate);
    QFETCH(QString, current);
    QFETCH(bool, newer);
    QCOMPARE(isNewerVersion(candidate, current), newer);
}

void TestUpdateDecision::manifest_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("parsed");
    QTest::addColumn<QStringList>("values"); // version, url, changelog, date
    // Unknown members such as "other" are ignored.
    QTest::newRow("complete") << QByteArray(R"({"version":"10.25.7","url":"https://u/V.exe","changelog":"https://u/c",
        "date":"16/12/2026","other":1})")
                              << true << strings({ "10.25.7", "https://u/V.exe", "https://u/c", "16/12/2026" });
    QTest::newRow("missing members") << QByteArray(R"({"url":"https://u/V.exe"})") << true
                                     << strings({ "", "https://u/V.exe", "", "" });
    // Wrongly typed members become empty strings and parsing still succeeds; the number 10.26 is
    // not converted to text.
    QTest::newRow("not strings") << QByteArray(R"({"version":10.26,"url":null,"changelog":[],"date":{}})") << true
                                 << strings({ "", "", "", "" });
    // Valid JSON is not enough: the top level must be an object.
    QTest::newRow("array") << QByteArray(R"(["10.25.7"])") << false << QStringList();
    QTest::newRow("not JSON") << QByteArray("<html>404</html>") << false << QStringList();
    QTest::newRow("empty") << QByteArray() << false << QStringList();
}

void TestUpdateDecision::manifest()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, parsed);
    QFETCH(QStringList, values);
    const std::optional<UpdateManifest> manifest = parseUpdateManifest(json);
    QCOMPARE(manifest.has_value(), parsed);
    // A failed QCOMPARE returns from the slot, so the optional is dereferenced only when it holds
    // a manifest.
    if (parsed)
        QCOMPARE(QStringList({ manifest->version, manifest->url, manifest->changelog, manifest->date }), values);
}

void TestUpdateDecision::trustedComment_data()
{
    QTest::addColumn<QString>("comment");
    QTest::addColumn<bool>("names");
    QTest::newRow("operator's form") << QStringLiteral("Vendramoria 10.25.7") << true;
    QTest::newRow("tab separated") << QStringLiteral("timestamp:1\t10.25.7\tfile:V.exe") << true;
    QTest::newRow("alone") << QStringLiteral("10.25.7") << true;
    QTest::newRow("other version") << QStringLiteral("Vendramoria 10.25.6") << false;
    // The version must stand as a whole word between blanks, tabs or the ends of the text. A plain
    // substring search would find 10.25.7 inside 10.25.71.
    QTest::newRow("longer number") << QStringLiteral("Vendramoria 10.25.71") << false;
    QTest::newRow("one more part") << QStringLiteral("Vendramoria 10.25.7.1") << false;
    QTest::newRow("glued") << QStringLiteral("Vendramoria-10.25.7") << false;
    QTest::newRow("minisign default") << QStringLiteral("timestamp:1765000000\tfile:Vendramoria.exe\thashed") << false;
}

void TestUpdateDecision::trustedComment()
{
    QFETCH(QString, comment);
    QFETCH(bool, names);
    QCOMPARE(trustedCommentNamesVersion(comment, QStringLiteral("10.25.7")), names);
}

// No application object is created, so code under test can't rely on one. The moc include below is
// needed because the Q_OBJECT class is defined in a source file.
QTEST_APPLESS_MAIN(TestUpdateDecision)
#include "tst_updatedecision.moc"
