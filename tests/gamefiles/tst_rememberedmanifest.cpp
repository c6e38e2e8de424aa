/*
 * Runs Qt Test cases against RememberedManifest using real files and real signatures. Each case
 * signs a small JSON manifest, stores it under the id of the signing key in a temporary directory
 * of its own, then loads it by that id or asks for the newest one. Between storing and loading,
 * some cases rewrite the file on disk to see that it is refused. The key directory, the second key
 * pair and the log capture are shared, so they are set up before any case runs.
 */
#include "gamefiles/rememberedmanifest.h"
#include "tests/support/capturedlog.h"
#include "tests/support/devkey.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

// The manifest kept between runs: written whole, and trusted again only once
// its signature, its key and its content check out as they did when it came.
class TestRememberedManifest final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void keptAndReadBack();
    void changedFileIgnored_data();
    void changedFileIgnored();
    void newestOfAllKeys();

private:
    // manifest signed with secretKey (the dev key when empty); the signature's text.
    QByteArray sign(const QByteArray& manifest, const QString& secretKey = {});
    // Signs a throwaway manifest and takes the id from the signature check, so nothing here
    // hard-codes it.
    QByteArray devKeyId();

    // Lives as long as the test object, because sign() writes its working files here in every
    // case.
    QTemporaryDir m_keys;
    TestKeyPair m_other;
};

// What a row does to the file on disk.
using Change = std::function<QByteArray(const QByteArray& file)>;
// Lets QTest carry a Change through addColumn and QFETCH, which pass values as QVariant.
Q_DECLARE_METATYPE(Change)

namespace {

QByteArray manifestOf(qint64 version)
{
    return "{\"files\": [], \"version\": " + QByteArray::number(version) + ", \"mirrors\": [\"https://m.example\"]}";
}

} // namespace

void TestRememberedManifest::initTestCase()
{
    // A failed check in initTestCase makes Qt Test skip the remaining cases, so they can rely on
    // this setup.
    QVERIFY(m_keys.isValid());
    QVERIFY(makeKeyPair(m_keys.filePath(QStringLiteral("other")), &m_other));
    CapturedLog::start();
}

// Each call overwrites the same manifest.json, so the signature is read back at once and returned
// by value. A failed write or signing gives an empty array.
QByteArray TestRememberedManifest::sign(const QByteArray& manifest, const QString& secretKey)
{
    const QString path = m_keys.filePath(QStringLiteral("manifest.json"));
    if (!writeFile(path, manifest))
        return QByteArray();
    const bool ok = secretKey.isEmpty() ? signWithDevKey(path) : signWithKey(secretKey, path);
    return ok ? readFile(path + QStringLiteral(".minisig")) : QByteArray();
}

QByteArray TestRememberedManifest::devKeyId()
{
    const QByteArray manifest = manifestOf(1);
    return RememberedManifest::checkSignature({ devPublicKey() }, manifest, sign(manifest)).keyId;
}

void TestRememberedManifest::keptAndReadBack()
{
    QTemporaryDir dir;
    const RememberedManifest remembered(dir.filePath(QStringLiteral("data")), { devPublicKey() });
    const QByteArray keyId = devKeyId();
    QCOMPARE(keyId.size(), 8);
    // Nothing has been stored yet, and a missing file must simply read as not ok.
    QVERIFY(!remembered.load(keyId).ok);
    const QByteArray manifest = manifestOf(7);
    const QByteArray signature = sign(manifest);
    QString error;
    QVERIFY2(remembered.store(keyId, manifest, signature, &error), qPrintable(error));
    const RememberedManifest::Loaded loaded = remembered.load(keyId);
    QVERIFY(loaded.ok);
    QCOMPARE(loaded.bytes, manifest);
    QCOMPARE(loaded.signature, signature);
    QCOMPARE(loaded.manifest.version, qint64(7));
    QCOMPARE(loaded.manifest.mirrors, QStringList { QStringLiteral("https://m.example") });
    // Replaced whole, with no temporary file left beside it.
    QVERIFY(remembered.store(keyId, manifestOf(8), sign(manifestOf(8)), &error));
    QCOMPARE(remembered.load(keyId).manifest.version, qint64(8));
    // Hidden files are counted too, so a leftover temporary file with a dot name would make this
    // 2.
    QCOMPARE(QDir(dir.filePath(QStringLiteral("data"))).entryList(QDir::Files | QDir::Hidden).size(), 1);
    // Nowhere to keep it: nothing kept, nothing found.
    const RememberedManifest nowhere(QString(), { devPublicKey() });
    // With an empty directory, storing still reports success; only the later reads come back not
    // ok.
    QVERIFY(nowhere.store(keyId, manifest, signature, &error));
    QVERIFY(!nowhere.load(keyId).ok && !nowhere.newest().ok);
}

void TestRememberedManifest::changedFileIgnored_data()
{
    QTest::addColumn<Change>("change");
    // A higher version written in by hand would lock players out of every real manifest.
    QTest::newRow("version raised") << Change(
        [](QByteArray file) { return file.replace("\"version\": 7", "\"version\": 9"); });
    QTest::newRow("signature damaged") << Change([](QByteArray file) {
        // Finds the second line break and steps 5 past it, to the fifth character of the third
        // line. Swapping A and B there always changes the byte without changing the length.
        const int line = file.indexOf("\n", file.indexOf("\n") + 1) + 5;
        file[line] = file.at(line) == 'A' ? 'B' : 'A';
        return file;
    });
    QTest::newRow("cut short") << Change([](const QByteArray& file) { return file.left(file.size() - 10); });
    QTest::newRow("length line wrong") << Change([](const QByteArray& file) { return "9" + file; });
    QTest::newRow("empty") << Change([](const QByteArray&) { return QByteArray(); });
    QTest::newRow("plain manifest") << Change([](const QByteArray&) { return manifestOf(9); });
}

void TestRememberedManifest::changedFileIgnored()
{
    QFETCH(Change, change);
    QTemporaryDir dir;
    const RememberedManifest remembered(dir.path(), { devPublicKey() });
    const QByteArray keyId = devKeyId();
    QString error;
    QVERIFY(remembered.store(keyId, manifestOf(7), sign(manifestOf(7)), &error));
    const QString path = remembered.pathFor(keyId);
    QVERIFY(writeFile(path, change(readFile(path))));
    // Drops whatever was logged so far, so the message looked for below can only come from load()
    // or newest().
    CapturedLog::take();
    QVERIFY(!remembered.load(keyId).ok);
    QVERIFY(!remembered.newest().ok);
    const QStringList log = CapturedLog::take();
    QVERIFY2(!log.filter(QStringLiteral("[ERROR] Manifest recordado ignorado:")).isEmpty(),
        qPrintable(log.join(QLatin1Char('\n'))));
}

void TestRememberedManifest::newestOfAllKeys()
{
    QTemporaryDir dir;
    const RememberedManifest remembered(dir.path(), { devPublicKey(), m_other.publicKey });
    const QByteArray otherSignature = sign(manifestOf(12), m_other.secretKeyPath);
    const QByteArray otherId
        = RememberedManifest::checkSignature({ m_other.publicKey }, manifestOf(12), otherSignature).keyId;
    QString error;
    QVERIFY(remembered.store(devKeyId(), manifestOf(10), sign(manifestOf(10)), &error));
    QVERIFY(remembered.store(otherId, manifestOf(12), otherSignature, &error));
    QCOMPARE(remembered.newest().manifest.version, qint64(12));
    QCOMPARE(remembered.newest().keyId, otherId);
    // Kept under the dev key's name but signed by the other: not the dev key's mark.
    QVERIFY(writeFile(remembered.pathFor(devKeyId()), readFile(remembered.pathFor(otherId))));
    QVERIFY(!remembered.load(devKeyId()).ok);
    // A key no longer trusted: its manifest is no one's.
    const RememberedManifest devOnly(dir.path(), { devPublicKey() });
    QVERIFY(!devOnly.load(otherId).ok);
    QVERIFY(!devOnly.newest().ok);
}

QTEST_GUILESS_MAIN(TestRememberedManifest)
#include "tst_rememberedmanifest.moc"
