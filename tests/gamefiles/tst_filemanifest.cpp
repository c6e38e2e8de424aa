#include "filemanifest.h"
#include "pathguard.h"

#include <QTest>

// Reading the manifest and judging its paths as text; what the paths lead to
// on disk is covered by the verification tests.
class TestFileManifest final : public QObject {
    Q_OBJECT

private slots:
    void readsEntries_data();
    void readsEntries();
    void refusesDocuments_data();
    void refusesDocuments();
    void judgesPathText_data();
    void judgesPathText();
};

void TestFileManifest::readsEntries_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("path");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("url");

    const QByteArray base = "{\"baseUrl\": \"https://u/g/\", \"files\": [";
    QTest::newRow("plain") << base + "{\"path\": \"a/b.bin\", \"size\": 12, \"hash\": \"x\"}]}" << 1 << "a/b.bin"
                           << qint64(12) << "https://u/g/a/b.bin";
    QTest::newRow("backslashes") << base + "{\"path\": \"a\\\\b.bin\", \"size\": 1}]}" << 1 << "a/b.bin" << qint64(1)
                                 << "https://u/g/a/b.bin";
    QTest::newRow("size missing") << base + "{\"path\": \"a\"}]}" << 1 << "a" << qint64(0) << "https://u/g/a";
    QTest::newRow("size as digits") << base + "{\"path\": \"a\", \"size\": \"5000000000\"}]}" << 1 << "a"
                                    << qint64(5000000000) << "https://u/g/a";
    QTest::newRow("size as words") << base + "{\"path\": \"a\", \"size\": \"many\"}]}" << 1 << "a" << qint64(-1)
                                   << "https://u/g/a";
    QTest::newRow("size negative") << base + "{\"path\": \"a\", \"size\": -4}]}" << 1 << "a" << qint64(-1)
                                   << "https://u/g/a";
    QTest::newRow("size fraction") << base + "{\"path\": \"a\", \"size\": 1.5}]}" << 1 << "a" << qint64(-1)
                                   << "https://u/g/a";
    QTest::newRow("own url") << base + "{\"path\": \"a\", \"url\": \"https://mirror/a\"}]}" << 1 << "a" << qint64(0)
                             << "https://mirror/a";
    QTest::newRow("own url not text") << base + "{\"path\": \"a\", \"url\": 3}]}" << 1 << "a" << qint64(0) << "";
    QTest::newRow("no baseUrl") << QByteArray("{\"files\": [{\"path\": \"a\"}]}") << 1 << "a" << qint64(0) << "a";
    QTest::newRow("entry not an object") << base + "7]}" << 1 << "" << qint64(0) << "https://u/g/";
    QTest::newRow("two files, names alike")
        << base + "{\"path\": \"a.b\"}, {\"path\": \"ab\"}]}" << 2 << "a.b" << qint64(0) << "https://u/g/a.b";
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
    if (count == 0)
        return;
    const ManifestEntry& entry = manifest.entries.first();
    QCOMPARE(entry.path, path);
    QCOMPARE(entry.size, size);
    QCOMPARE(entry.url, url);
}

void TestFileManifest::refusesDocuments_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("cut off") << QByteArray("{\"files\": [");
    QTest::newRow("array") << QByteArray("[]");
    QTest::newRow("html") << QByteArray("<html>502</html>");
    // One file for Windows, two entries: they would fight over it on every run.
    const QByteArray files = "{\"files\": [{\"path\": \"data/a.bin\", \"hash\": \"1\"}, {\"path\": ";
    QTest::newRow("path twice") << files + "\"data/a.bin\", \"hash\": \"2\"}]}";
    QTest::newRow("path twice, other letter case") << files + "\"DATA/A.bin\", \"hash\": \"2\"}]}";
    QTest::newRow("path twice, backslash") << files + "\"data\\\\a.bin\", \"hash\": \"2\"}]}";
    QTest::newRow("path twice, trailing dot") << files + "\"data./a.bin.\", \"hash\": \"2\"}]}";
}

void TestFileManifest::refusesDocuments()
{
    QFETCH(QByteArray, json);
    const FileManifest manifest = FileManifest::parse(json);
    QVERIFY(!manifest.ok);
    QVERIFY(!manifest.error.isEmpty());
}

void TestFileManifest::judgesPathText_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("safe");
    QTest::newRow("file") << "gta_sa.exe" << true;
    QTest::newRow("nested") << "models/gta3.img" << true;
    QTest::newRow("dots in names") << "a..b/.c/d." << true;
    QTest::newRow("named like Backup") << "Backups/x" << true;
    QTest::newRow("Backup deeper down") << "data/Backup/x" << true;
    QTest::newRow("in Backup") << "Backup/x" << false;
    QTest::newRow("in Backup, other letter case") << "BACKUP/x" << false;
    QTest::newRow("in Backup, trailing space") << "Backup /x" << false;
    QTest::newRow("Backup itself") << "backup" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("absolute") << "/etc/passwd" << false;
    QTest::newRow("UNC") << "\\\\server\\share\\x" << false;
    QTest::newRow("drive") << "C:/Windows/x.dll" << false;
    QTest::newRow("drive relative") << "C:x.dll" << false;
    QTest::newRow("stream") << "a.exe:zone" << false;
    QTest::newRow("parent") << "../x" << false;
    QTest::newRow("parent inside") << "a/../b" << false;
    QTest::newRow("parent at end") << "a/.." << false;
    QTest::newRow("dot") << "./a" << false;
    QTest::newRow("empty component") << "a//b" << false;
    QTest::newRow("trailing slash") << "a/" << false;
}

void TestFileManifest::judgesPathText()
{
    QFETCH(QString, path);
    QFETCH(bool, safe);
    QCOMPARE(PathGuard::checkText(path).isEmpty(), safe);
}

QTEST_GUILESS_MAIN(TestFileManifest)
#include "tst_filemanifest.moc"
