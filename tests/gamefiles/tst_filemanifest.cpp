/*
 * Feeds hand-written JSON to FileManifest::parse() and path texts to PathGuard::checkText(), with
 * no server and no file involved. The tables draw the line between two kinds of bad input. An
 * unreadable size, unfit block digests or unusable mirrors cost only that value, and the manifest
 * stays ok. A repeated path, a malformed version, expiry or SHA-256, or too many entries refuse
 * the whole document. Moving a case from one side to the other changes what the updater accepts,
 * so it should be a deliberate step.
 */
#include "gamefiles/filemanifest.h"
#include "gamefiles/pathguard.h"

#include <QTest>

// Reading the manifest and judging its paths as text; what the paths lead to
// on disk is covered by the verification tests.
class TestFileManifest final : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs the slots by name: the one ending in _data fills a table, and its partner runs
    // once for each row.
    void readsEntries_data();
    void readsEntries();
    void choosesFileDigest_data();
    void choosesFileDigest();
    void readsBlocks_data();
    void readsBlocks();
    void readsMirrors_data();
    void readsMirrors();
    void readsVersionAndExpiry_data();
    void readsVersionAndExpiry();
    void refusesDocuments_data();
    void refusesDocuments();
    void judgesPathText_data();
    void judgesPathText();
};

void TestFileManifest::readsEntries_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("count");
    // This column and the two after it describe the first entry only; with a count of 0 they are
    // not looked at.
    QTest::addColumn<QString>("path");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("url");

    // Left open on purpose: each row that uses it adds its entries and closes the list and the
    // object.
    const QByteArray base = "{\"baseUrl\": \"https://u/g/\", \"files\": [";
    // The hash "x" is no SHA-1, yet the document is accepted: parsing does not judge that field.
    QTest::newRow("plain") << base + "{\"path\": \"a/b.bin\", \"size\": 12, \"hash\": \"x\"}]}" << 1 << "a/b.bin"
                           << qint64(12) << "https://u/g/a/b.bin";
    // Two levels of escaping: the four backslashes here are two in the JSON and one in the path,
    // which is then turned into a slash.
    QTest::newRow("backslashes") << base + "{\"path\": \"a\\\\b.bin\", \"size\": 1}]}" << 1 << "a/b.bin" << qint64(1)
                                 << "https://u/g/a/b.bin";
    // A missing size counts as 0, while one that is present but unreadable becomes -1 in the rows
    // below. The two must stay distinguishable.
    QTest::newRow("size missing") << base + "{\"path\": \"a\"}]}" << 1 << "a" << qint64(0) << "https://u/g/a";
    // Digits in quotes are accepted as a number. 5000000000 is above 4294967295, so it also needs
    // all of the 64-bit size.
    QTest::newRow("size as digits") << base + "{\"path\": \"a\", \"size\": \"5000000000\"}]}" << 1 << "a"
                                    << qint64(5000000000) << "https://u/g/a";
    QTest::newRow("size as words") << base + "{\"path\": \"a\", \"size\": \"many\"}]}" << 1 << "a" << qint64(-1)
                                   << "https://u/g/a";
    QTest::newRow("size negative") << base + "{\"path\": \"a\", \"size\": -4}]}" << 1 << "a" << qint64(-1)
                                   << "https://u/g/a";
    // Not cut to 1: a size that is not a whole number counts as unreadable.
    QTest::newRow("size fraction") << base + "{\"path\": \"a\", \"size\": 1.5}]}" << 1 << "a" << qint64(-1)
                                   << "https://u/g/a";
    // The entry's own address replaces baseUrl and path altogether.
    QTest::newRow("own url") << base + "{\"path\": \"a\", \"url\": \"https://mirror/a\"}]}" << 1 << "a" << qint64(0)
                             << "https://mirror/a";
    // A url of the wrong type gives an empty address; it does not fall back to baseUrl plus path
    // as a missing one does.
    QTest::newRow("own url not text") << base + "{\"path\": \"a\", \"url\": 3}]}" << 1 << "a" << qint64(0) << "";
    QTest::newRow("no baseUrl") << QByteArray("{\"files\": [{\"path\": \"a\"}]}") << 1 << "a" << qint64(0) << "a";
    // The entry is kept with an empty path, not skipped, so the count stays true to the list.
    // PathGuard::checkText() refuses the empty path, as its own table shows.
    QTest::newRow("entry not an object") << base + "7]}" << 1 << "" << qint64(0) << "https://u/g/";
    // Guards the check for repeated paths, which refuses the whole document: it must not ignore a
    // dot in the middle of a name.
    QTest::newRow("two files, names alike")
        << base + "{\"path\": \"a.b\"}, {\"path\": \"ab\"}]}" << 2 << "a.b" << qint64(0) << "https://u/g/a.b";
    // No usable list means no entries, not an error; this row and the next must still parse as ok.
    QTest::newRow("files not a list") << QByteArray("{\"files\": {}}") << 0 << "" << qint64(0) << "";
    QTest::newRow("files missing") << QByteArray("{}") << 0 << "" << qint64(0) << "";
}

void TestFileManifest::readsEntries()
{
    QFETCH(QByteArray, json);
    QFETCH(int, count);
    QFETCH(QString, path);
    QFETCH(qint64, size);
    QFETCH(QString, url);
    const FileManifest manifest = FileManifest::parse(json);
    QVERIFY2(manifest.ok, qPrintable(manifest.error));
    QCOMPARE(manifest.entries.size(), count);
    // Without entries there is no first one to compare.
    if (count == 0)
        return;
    const ManifestEntry& entry = manifest.entries.first();
    QCOMPARE(entry.path, path);
    QCOMPARE(entry.size, size);
    // The entry does not know the base address, so the manifest's has to be passed in.
    QCOMPARE(entry.downloadUrl(manifest.baseUrl), url);
}

void TestFileManifest::choosesFileDigest_data()
{
    QTest::addColumn<QByteArray>("digests"); // the entry's digest keys as JSON
    QTest::addColumn<QString>("algorithm");
    QTest::addColumn<QByteArray>("hex");
    // 40 hex digits are the 20 bytes of a SHA-1; the 64 below are the 32 bytes of a SHA-256. The
    // differing halves of the latter show up a digest that was cut or shifted.
    const QByteArray sha1 = QByteArray(40, 'a');
    const QByteArray sha256 = QByteArray(32, 'c') + QByteArray(32, 'd');
    QTest::newRow("SHA-1 only") << "\"hash\": \"" + sha1 + "\""
                                << "SHA-1" << sha1;
    // Capitals are accepted but come out in lower case, so a later comparison can be made byte by
    // byte.
    QTest::newRow("SHA-1 in capitals") << "\"hash\": \"" + sha1.toUpper() + "\""
                                       << "SHA-1" << sha1;
    QTest::newRow("SHA-256 beside it") << "\"hash\": \"" + sha1 + "\", \"sha256\": \"" + sha256 + "\""
                                       << "SHA-256" << sha256;
    QTest::newRow("SHA-256 in capitals") << "\"sha256\": \"" + sha256.toUpper() + "\""
                                         << "SHA-256" << sha256;
}

// Where the entry lists a SHA-256, it vouches for the file, not the SHA-1.
void TestFileManifest::choosesFileDigest()
{
    QFETCH(QByteArray, digests);
    QFETCH(QString, algorithm);
    QFETCH(QByteArray, hex);
    // The digests follow a comma inside the entry, so a row has to supply at least one key.
    const FileManifest manifest = FileManifest::parse("{\"files\": [{\"path\": \"a\", \"size\": 1, " + digests + "}]}");
    QVERIFY2(manifest.ok, qPrintable(manifest.error));
    const ExpectedDigest digest = manifest.entries.first().fileDigest();
    QCOMPARE(digest.name(), algorithm);
    QCOMPARE(digest.hex, hex);
    QVERIFY(digest.isWellFormed());
}

// A list fits when it holds one digest of 32 hex digits for each block, counting a shorter last
// block as one. The rows break one condition at a time.
void TestFileManifest::readsBlocks_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QByteArray>("blocks"); // the entry's "blocks" value as JSON
    QTest::addColumn<int>("count"); // digests read; 0: the entry has none

    // Three digests in one string: two of "aa" bytes and one of "FF", which also shows that
    // capitals are read. left(32) is one digest, left(64) two, left(16) half of one.
    const QByteArray three = QByteArray(64, 'a') + QByteArray(32, 'F');
    const QByteArray mib = "1048576";
    // 2097153 bytes are two full blocks and one byte more, so the count is rounded up to 3.
    QTest::newRow("three blocks") << qint64(2 * 1048576 + 1) << "{\"size\": " + mib + ", \"xxh128\": \"" + three + "\"}"
                                  << 3;
    QTest::newRow("one short block") << qint64(10) << "{\"size\": " + mib + ", \"xxh128\": \"" + three.left(32) + "\"}"
                                     << 1;
    // 196608 / 65536 is exactly 3: a size that divides evenly must not ask for a fourth digest.
    QTest::newRow("whole blocks") << qint64(3 * 65536) << "{\"size\": 65536, \"xxh128\": \"" + three + "\"}" << 3;
    // Three blocks but two digests: one block would have nothing to be checked against.
    QTest::newRow("one digest too few") << qint64(3 * 1048576)
                                        << "{\"size\": " + mib + ", \"xxh128\": \"" + three.left(64) + "\"}" << 0;
    QTest::newRow("one digest too many") << qint64(1048576)
                                         << "{\"size\": " + mib + ", \"xxh128\": \"" + three.left(64) + "\"}" << 0;
    QTest::newRow("half a digest") << qint64(1048576)
                                   << "{\"size\": " + mib + ", \"xxh128\": \"" + three.left(16) + "\"}" << 0;
    // The length is right for one digest, so only the letters can be the reason for dropping it.
    QTest::newRow("not hex") << qint64(10) << "{\"size\": " + mib + ", \"xxh128\": \"" + QByteArray(32, 'g') + "\"}"
                             << 0;
    // Ten bytes fit in one block of any of these sizes and one digest is given, so here and in the
    // next row the block size alone decides.
    QTest::newRow("blocks too small") << qint64(10) << "{\"size\": 4096, \"xxh128\": \"" + three.left(32) + "\"}" << 0;
    QTest::newRow("blocks too large") << qint64(10) << "{\"size\": 134217728, \"xxh128\": \"" + three.left(32) + "\"}"
                                      << 0;
    QTest::newRow("block size missing") << qint64(10) << "{\"xxh128\": \"" + three.left(32) + "\"}" << 0;
    // Only the key "xxh128" is read, even if another one holds text of a fitting length.
    QTest::newRow("other digest") << qint64(10) << "{\"size\": " + mib + ", \"sha256\": \"" + three.left(32) + "\"}"
                                  << 0;
    QTest::newRow("digests as list") << qint64(10)
                                     << "{\"size\": " + mib + ", \"xxh128\": [\"" + three.left(32) + "\"]}" << 0;
    // An empty file has no blocks, and that counts as having no block digests at all.
    QTest::newRow("empty file") << qint64(0) << "{\"size\": " + mib + ", \"xxh128\": \"\"}" << 0;
    QTest::newRow("not an object") << qint64(10) << QByteArray("\"") + three.left(32) + "\"" << 0;
}

// Block digests that do not fit are dropped, and the entry stays as it was.
void TestFileManifest::readsBlocks()
{
    QFETCH(qint64, size);
    QFETCH(QByteArray, blocks);
    QFETCH(int, count);
    // The size goes in as a number, since the expected number of digests is worked out from it.
    const QByteArray json = "{\"files\": [{\"path\": \"gta3.img\", \"hash\": \"h\", \"size\": "
        + QByteArray::number(size) + ", \"blocks\": " + blocks + "}]}";
    const FileManifest manifest = FileManifest::parse(json);
    QVERIFY2(manifest.ok, qPrintable(manifest.error));
    QCOMPARE(manifest.entries.size(), 1);
    const ManifestEntry& entry = manifest.entries.first();
    QCOMPARE(entry.size, size);
    // Checked in the rows that drop the blocks too: size and hash have to survive, so the file can
    // still be judged as a whole.
    QCOMPARE(entry.hash, QStringLiteral("h"));
    QCOMPARE(entry.hasBlocks(), count > 0);
    // Digests are kept as raw bytes, 16 each, one after the other: three make 48 bytes, not 96
    // characters.
    QCOMPARE(entry.blockDigests.size(), count * 16);
    if (count > 0) {
        QVERIFY(entry.blockSize >= FileManifest::MinBlockBytes);
        // The first 32 letters 'a' are read in pairs, so each byte is 0xaa.
        QCOMPARE(entry.blockDigests.left(16), QByteArray(16, char(0xaa)));
    }
}

void TestFileManifest::readsMirrors_data()
{
    QTest::addColumn<QByteArray>("mirrors"); // the value of "mirrors", or nothing
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("none") << QByteArray() << QStringList();
    // The order of the document is kept, not sorted: "b" stays ahead of "a". Plain http and a port
    // are allowed.
    QTest::newRow("two, in order") << QByteArray("[\"https://b.example/v\", \"http://a.example:8080\"]")
                                   << QStringList { QStringLiteral("https://b.example/v"),
                                          QStringLiteral("http://a.example:8080") };
    // The slash goes before the comparison; otherwise the two spellings would count as two
    // mirrors.
    QTest::newRow("trailing slashes dropped, repeats once")
        << QByteArray("[\"https://m.example/v/\", \"https://m.example/v\"]")
        << QStringList { QStringLiteral("https://m.example/v") };
    // Seven values go in and one comes out: an unusable one is passed over without spoiling the
    // rest of the list or the document.
    QTest::newRow("other schemes and non-addresses left out")
        << QByteArray("[\"ftp://m.example/\", \"file:///tmp\", \"m.example\", \"\", 7, {}, \"https://ok.example\"]")
        << QStringList { QStringLiteral("https://ok.example") };
    // A file's path appended to such an address would land in the query or the fragment instead of
    // the path. Addresses carrying a user and password are left out as well.
    QTest::newRow("query, fragment, credentials left out")
        << QByteArray("[\"https://m.example/?a=1\", \"https://m.example/#x\", \"https://u:p@m.example/\"]")
        << QStringList();
    // A single address as plain text is not taken for a list of one.
    QTest::newRow("not a list") << QByteArray("\"https://m.example\"") << QStringList();
}

void TestFileManifest::readsMirrors()
{
    QFETCH(QByteArray, mirrors);
    QFETCH(QStringList, expected);
    QByteArray json = "{\"baseUrl\": \"https://u/g/\", \"files\": []";
    // An empty column leaves the key out altogether, which differs from giving it a value that is
    // not a list.
    if (!mirrors.isEmpty())
        json += ", \"mirrors\": " + mirrors;
    json += '}';
    const FileManifest manifest = FileManifest::parse(json);
    QVERIFY2(manifest.ok, qPrintable(manifest.error));
    QCOMPARE(manifest.mirrors, expected);
}

void TestFileManifest::readsVersionAndExpiry_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<qint64>("version"); // -1: none
    QTest::addColumn<QString>("expires"); // empty: none
    QTest::newRow("neither") << QByteArray("{\"files\": []}") << qint64(-1) << QString();
    QTest::newRow("both") << QByteArray("{\"version\": 1766000000, \"expires\": \"2027-01-17T06:00:00Z\"}")
                          << qint64(1766000000) << QStringLiteral("2027-01-17T06:00:00Z");
    // Zero is a real version, which is why "none" is marked by -1 and hasVersion() has to be true
    // from 0 upwards.
    QTest::newRow("version 0") << QByteArray("{\"version\": 0}") << qint64(0) << QString();
}

void TestFileManifest::readsVersionAndExpiry()
{
    QFETCH(QByteArray, json);
    QFETCH(qint64, version);
    QFETCH(QString, expires);
    const FileManifest manifest = FileManifest::parse(json);
    QVERIFY2(manifest.ok, qPrintable(manifest.error));
    QCOMPARE(manifest.version, version);
    QCOMPARE(manifest.hasVersion(), version >= 0);
    QCOMPARE(manifest.expires.isValid(), !expires.isEmpty());
    // Writes the parsed moment back as text: the same string must come out, still in UTC with its
    // "Z".
    if (!expires.isEmpty())
        QCOMPARE(FileManifest::expiryText(manifest.expires), expires);
}

// Here nothing is passed over: a single fault of these kinds refuses the document, even if its
// other entries are sound.
void TestFileManifest::refusesDocuments_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("cut off") << QByteArray("{\"files\": [");
    // Valid JSON, but the top level has to be an object.
    QTest::newRow("array") << QByteArray("[]");
    QTest::newRow("html") << QByteArray("<html>502</html>");
    // One file for Windows, two entries: they would fight over it on every run.
    const QByteArray files = "{\"files\": [{\"path\": \"data/a.bin\", \"hash\": \"1\"}, {\"path\": ";
    QTest::newRow("path twice") << files + "\"data/a.bin\", \"hash\": \"2\"}]}";
    QTest::newRow("path twice, other letter case") << files + "\"DATA/A.bin\", \"hash\": \"2\"}]}";
    // The JSON holds an escaped backslash, so the path is data\a.bin. It has to be compared after
    // the change to slashes, or the repeat goes unnoticed.
    QTest::newRow("path twice, backslash") << files + "\"data\\\\a.bin\", \"hash\": \"2\"}]}";
    // A version or an expiry that cannot be read must not pass for none at all.
    QTest::newRow("version as text") << QByteArray("{\"version\": \"12\", \"files\": []}");
    // -1 is also the mark for "no version", so letting it through would make the two look the
    // same.
    QTest::newRow("version negative") << QByteArray("{\"version\": -1, \"files\": []}");
    QTest::newRow("version fraction") << QByteArray("{\"version\": 1.5, \"files\": []}");
    // Without a zone the same text would mean a different moment on each player's computer.
    QTest::newRow("expires without zone") << QByteArray("{\"expires\": \"2030-01-01T00:00:00\", \"files\": []}");
    QTest::newRow("expires not a date") << QByteArray("{\"expires\": \"soon\", \"files\": []}");
    // Windows drops dots at the end of a name, so both "data." and "a.bin." lead to the file
    // already listed.
    QTest::newRow("path twice, trailing dot") << files + "\"data./a.bin.\", \"hash\": \"2\"}]}";
    // A strong digest that cannot be checked must not leave the file to its SHA-1.
    const QByteArray sha256 = "{\"files\": [{\"path\": \"a\", \"hash\": \"" + QByteArray(40, 'a') + "\", \"sha256\": ";
    QTest::newRow("sha256 one digit short") << sha256 + "\"" + QByteArray(63, 'a') + "\"}]}";
    QTest::newRow("sha256 one digit long") << sha256 + "\"" + QByteArray(65, 'a') + "\"}]}";
    // 63 digits and a "g" make the right length of 64, so the check has to look at the characters
    // too.
    QTest::newRow("sha256 not hex") << sha256 + "\"" + QByteArray(63, 'a') + "g\"}]}";
    // A key that is present but empty, or null as in the next row, is not the same as a missing
    // one: an entry with a SHA-1 alone is accepted.
    QTest::newRow("sha256 empty") << sha256 + "\"\"}]}";
    QTest::newRow("sha256 null") << sha256 + "null}]}";
    QTest::newRow("sha256 a number") << sha256 + "12}]}";
    // One entry stands here already and the loop adds MaxEntries more, so the list is exactly one
    // over the limit: with a limit of 3 it would hold 4.
    QByteArray many = "{\"files\": [{}";
    for (int i = 0; i < FileManifest::MaxEntries; ++i)
        many += ", {}";
    QTest::newRow("too many files") << many + "]}";
}

void TestFileManifest::refusesDocuments()
{
    QFETCH(QByteArray, json);
    const FileManifest manifest = FileManifest::parse(json);
    QVERIFY(!manifest.ok);
    // A refusal has to come with a reason to show or log.
    QVERIFY(!manifest.error.isEmpty());
}

void TestFileManifest::judgesPathText_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("safe");
    QTest::newRow("file") << "gta_sa.exe" << true;
    QTest::newRow("nested") << "models/gta3.img" << true;
    // Only a component that is exactly "." or ".." is refused; dots within, before or after a name
    // are fine for this check.
    QTest::newRow("dots in names") << "a..b/.c/d." << true;
    // The first component is compared as a whole, not by how it begins, and the next row shows
    // that only the first one counts.
    QTest::newRow("named like Backup") << "Backups/x" << true;
    QTest::newRow("Backup deeper down") << "data/Backup/x" << true;
    QTest::newRow("in Backup") << "Backup/x" << false;
    QTest::newRow("in Backup, other letter case") << "BACKUP/x" << false;
    // Windows drops spaces at the end of a name, so "Backup " would lead into the same folder.
    QTest::newRow("in Backup, trailing space") << "Backup /x" << false;
    QTest::newRow("Backup itself") << "backup" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("absolute") << "/etc/passwd" << false;
    // No JSON is involved here, so the text is \\server\share\x after a single level of escaping.
    QTest::newRow("UNC") << "\\\\server\\share\\x" << false;
    QTest::newRow("drive") << "C:/Windows/x.dll" << false;
    // On Windows this means x.dll in the current folder of drive C, although no slash follows the
    // colon.
    QTest::newRow("drive relative") << "C:x.dll" << false;
    // On NTFS a colon after a file name addresses another data stream of that file.
    QTest::newRow("stream") << "a.exe:zone" << false;
    QTest::newRow("parent") << "../x" << false;
    QTest::newRow("parent inside") << "a/../b" << false;
    QTest::newRow("parent at end") << "a/.." << false;
    QTest::newRow("dot") << "./a" << false;
    QTest::newRow("empty component") << "a//b" << false;
    // The slash leaves an empty last component, refused like the one in the middle above.
    QTest::newRow("trailing slash") << "a/" << false;
}

void TestFileManifest::judgesPathText()
{
    QFETCH(QString, path);
    QFETCH(bool, safe);
    // checkText() returns the objection as text, so an empty result means the path is accepted.
    // Only that is compared, which leaves the wording free to change.
    QCOMPARE(PathGuard::checkText(path).isEmpty(), safe);
}

// Needs no display: parsing and path checks get by with a QCoreApplication.
QTEST_GUILESS_MAIN(TestFileManifest)
#include "tst_filemanifest.moc"
