/*
 * Checks signature verification on data signed here with a development key and with a second,
 * freshly made key. initTestCase writes the data file and makes a prehashed, a legacy and a
 * foreign signature, all of which the later tests read, so it has to come first. The table tests
 * then damage one part at a time and expect the matching error, with the content given in memory,
 * as a file or as a digest computed beforehand. The last test covers the rules for the file path
 * and size that a trusted comment states.
 */
#include "tests/support/devkey.h"
#include "tests/support/testfiles.h"
#include "trust/backgrounddigest.h"
#include "trust/fileclaim.h"
#include "trust/minisignverifier.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A good signature file gives four lines: 0 the untrusted comment, 1 the signature, 2 the trusted
// comment, 3 the global signature. The trim keeps the final newline from adding an empty fifth.
QList<QByteArray> sigLines(const QByteArray& text)
{
    return text.trimmed().split('\n');
}

// Undoes sigLines and puts back the final newline that the trim took.
QByteArray joinLines(const QList<QByteArray>& lines)
{
    return lines.join('\n') + '\n';
}

// Flips one bit of the decoded base64 line at index line, byte offset.
QByteArray flipDecoded(const QByteArray& text, int line, int offset)
{
    QList<QByteArray> lines = sigLines(text);
    QByteArray decoded = QByteArray::fromBase64(lines.at(line));
    decoded[offset] = char(decoded.at(offset) ^ 0x01);
    lines[line] = decoded.toBase64();
    return joinLines(lines);
}

} // namespace

class TestMinisignVerifier final : public QObject {
    Q_OBJECT

private:
    // Holds the files the tests share; data.bin and its signature must stay unchanged after
    // initTestCase.
    QTemporaryDir m_dir;
    QByteArray m_data;
    // Whole signature files, all three made for m_data with m_comment.
    QByteArray m_prehashed, m_legacy, m_otherKeySig;
    QString m_otherKey;
    // Signed into each signature, so verify() expects exactly this text back.
    const QString m_comment = QStringLiteral("timestamp:1700000000 file:game.dll");

    QString path(const QString& name) const { return m_dir.filePath(name); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Larger than the hashing block, not a multiple of it.
        m_data.resize(3 * 1024 * 1024 + 17);
        // The product stays below 412,100,000 at the last index, so it does not overflow an int.
        for (int i = 0; i < m_data.size(); ++i)
            m_data[i] = char((i * 131) >> 3);
        const QString data = path(QStringLiteral("data.bin"));
        QVERIFY(writeFile(data, m_data));

        // Leaves data.bin.minisig next to the data, where signatureFileNextToFile looks for it
        // later.
        QVERIFY(signWithDevKey(data, m_comment));
        m_prehashed = readFile(data + QStringLiteral(".minisig"));
        // The true asks for the legacy form. The separate output path keeps the prehashed
        // signature from being overwritten.
        QVERIFY(signWithKey(devSecretKeyPath(), data, m_comment, true, path(QStringLiteral("legacy.minisig"))));
        m_legacy = readFile(path(QStringLiteral("legacy.minisig")));

        TestKeyPair other;
        QVERIFY(makeKeyPair(m_dir.path(), &other));
        m_otherKey = other.publicKey;
        // A correct signature of the same data, so only the key separates it from m_prehashed.
        QVERIFY(signWithKey(other.secretKeyPath, data, m_comment, false, path(QStringLiteral("other.minisig"))));
        m_otherKeySig = readFile(path(QStringLiteral("other.minisig")));

        // "ED" is 0x45 0x44, which base64 turns into R, U and a third letter from Q to T; "Ed" is
        // 0x45 0x64 and gives R, W and the same third letter. That letter also carries the top two
        // bits of the key id, so S holds for this development key and may change with another.
        QVERIFY(m_prehashed.contains("\nRUS")); // "ED" prehashed
        QVERIFY(m_legacy.contains("\nRWS")); // "Ed" legacy
    }

    void verify_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("signature");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error"); // part of the error text

        const QStringList dev { devPublicKey() };
        QByteArray flippedData = m_data;
        // Two MiB into the data, so a check that stopped after the first part of the content would
        // miss it.
        flippedData[2 * 1024 * 1024 + 5] = char(flippedData.at(2 * 1024 * 1024 + 5) ^ 0x40);
        QByteArray crlf = m_prehashed;
        // Every line now ends in two blanks and a carriage return, which the verifier has to
        // ignore, also after the trusted comment.
        crlf.replace("\n", "  \r\n");

        QTest::newRow("prehashed") << m_data << m_prehashed << dev << true << QString();
        QTest::newRow("legacy") << m_data << m_legacy << dev << true << QString();
        QTest::newRow("crlf, trailing blanks") << m_data << crlf << dev << true << QString();
        // The first key does not fit, so the verifier has to go on to the next one.
        QTest::newRow("second of two keys")
            << m_data << m_otherKeySig << QStringList { devPublicKey(), m_otherKey } << true << QString();
        // A public key file has a comment line above the key, so the key has to be found within
        // the text.
        QTest::newRow("whole .pub text as key")
            << m_data << m_prehashed
            << QStringList { QString::fromLatin1(
                   readFile(QStringLiteral(VENDRAMORIA_SOURCE_DIR "/tests/fixtures/devkey/dev.pub"))) }
            << true << QString();

        QTest::newRow("wrong key") << m_data << m_otherKeySig << dev << false << QStringLiteral("untrusted key");
        QTest::newRow("no keys") << m_data << m_prehashed << QStringList() << false << QStringLiteral("no trusted");
        // Wrong characters, a key cut to 20 characters and an empty text. Unusable keys are passed
        // over, which leaves the same state as an empty list.
        QTest::newRow("only malformed keys")
            << m_data << m_prehashed << QStringList { QStringLiteral("RWQ!!!"), m_otherKey.left(20), QString() }
            << false << QStringLiteral("no trusted");
        QTest::newRow("flipped byte in file")
            << flippedData << m_prehashed << dev << false << QStringLiteral("does not match the content");
        QTest::newRow("flipped byte in file, legacy")
            << flippedData << m_legacy << dev << false << QStringLiteral("does not match the content");
        // Byte 40 lies in the signature itself: the key is still found, but the signature no
        // longer fits the content.
        QTest::newRow("flipped byte in signature") << m_data << flipDecoded(m_prehashed, 1, 40) << dev << false
                                                   << QStringLiteral("does not match the content");
        // Byte 3 lies in the key id, so no key is found and the signature is not blamed.
        QTest::newRow("flipped key id") << m_data << flipDecoded(m_prehashed, 1, 3) << dev << false
                                        << QStringLiteral("untrusted key");
        // Byte 0 turns from E (0x45) into D (0x44), and "DD" is no known algorithm.
        QTest::newRow("unknown algorithm")
            << m_data << flipDecoded(m_prehashed, 1, 0) << dev << false << QStringLiteral("algorithm");

        QByteArray otherComment = m_prehashed;
        // The file's own signature still fits here. Only the global signature, which covers the
        // signature and the trusted comment, can reveal the changed letter.
        otherComment.replace("file:game.dll", "file:game.dlm");
        QTest::newRow("flipped byte in trusted comment")
            << m_data << otherComment << dev << false << QStringLiteral("trusted comment");
        // The counterpart of the row above: the comment is intact and its signature is damaged,
        // with the same error.
        QTest::newRow("flipped byte in global signature")
            << m_data << flipDecoded(m_prehashed, 3, 10) << dev << false << QStringLiteral("trusted comment");
        // The legacy signature with the prehashed algorithm id must not pass.
        QByteArray swapped = m_legacy;
        QList<QByteArray> lines = sigLines(swapped);
        QByteArray decoded = QByteArray::fromBase64(lines.at(1));
        // "Ed" becomes "ED", so the verifier checks against the hash of the data a signature that
        // was made over the data itself.
        decoded[1] = 'D';
        lines[1] = decoded.toBase64();
        QTest::newRow("legacy posing as prehashed")
            << m_data << joinLines(lines) << dev << false << QStringLiteral("does not match the content");

        const QList<QByteArray> good = sigLines(m_prehashed);
        // Keeps the signature but drops the trusted comment and its signature. A file without them
        // is refused as a whole.
        QTest::newRow("truncated") << m_data << joinLines(good.mid(0, 2)) << dev << false
                                   << QStringLiteral("malformed");
        // 60 characters are still valid base64 but decode to 45 bytes where 74 are needed.
        QTest::newRow("cut base64") << m_data << joinLines({ good.at(0), good.at(1).left(60), good.at(2), good.at(3) })
                                    << dev << false << QStringLiteral("malformed");
        // The length stays right and one character falls outside the base64 alphabet. Qt's default
        // decoding skips such characters, so a strict check is what this row asks for. The copy is
        // needed because replace() changes its object.
        QTest::newRow("bad base64") << m_data
                                    << joinLines({ good.at(0), QByteArray(good.at(1)).replace(10, 1, "*"), good.at(2),
                                           good.at(3) })
                                    << dev << false << QStringLiteral("malformed");
        QTest::newRow("lines swapped") << m_data << joinLines({ good.at(2), good.at(3), good.at(0), good.at(1) }) << dev
                                       << false << QStringLiteral("malformed");
        QTest::newRow("empty") << m_data << QByteArray() << dev << false << QStringLiteral("malformed");
        QTest::newRow("garbage") << m_data << QByteArray(5000, '\xff') << dev << false << QStringLiteral("malformed");
        // Valid base64 for 9000 zero bytes, so the length of the line is what is wrong.
        QTest::newRow("huge line") << m_data
                                   << joinLines({ good.at(0), QByteArray(12000, 'A'), good.at(2), good.at(3) }) << dev
                                   << false << QStringLiteral("malformed");
        // Only blank lines are added after a good signature. The size alone leads to the refusal,
        // with an error of its own.
        QTest::newRow("huge file") << m_data << (m_prehashed + QByteArray(64 * 1024, '\n')) << dev << false
                                   << QStringLiteral("too large");
    }

    // In memory and streamed from a file must agree.
    void verify()
    {
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, signature);
        QFETCH(QStringList, keys);
        QFETCH(bool, ok);
        QFETCH(QString, error);

        // Each row brings its own keys, so a verifier is built per row and nothing carries over.
        const MinisignVerifier verifier(keys);
        const QString file = path(QStringLiteral("checked.bin"));
        QVERIFY(writeFile(file, data));

        const SignatureCheck inMemory = verifier.verify(data, signature);
        const SignatureCheck streamed = verifier.verifyFile(file, signature);
        // Both ways have to give the same outcome and the same kind of error, so each expectation
        // is checked twice.
        for (const SignatureCheck& check : { inMemory, streamed }) {
            QCOMPARE(check.ok, ok);
            if (ok) {
                QCOMPARE(check.trustedComment, m_comment);
                QVERIFY(check.error.isEmpty());
            } else {
                QVERIFY2(check.error.contains(error), qPrintable(check.error));
                // A comment that failed the check must not reach the caller, who could take it for
                // a signed one.
                QVERIFY(check.trustedComment.isEmpty());
            }
        }
    }

    // A digest streamed while the file was written stands in for reading it
    // again, but only for the prehashed form; a legacy signature reads the file.
    void knownDigest_data()
    {
        QTest::addColumn<QByteArray>("hashed");
        QTest::addColumn<int>("piece");
        QTest::addColumn<bool>("resetFirst");
        QTest::addColumn<bool>("legacy");
        QTest::addColumn<bool>("ok");

        QByteArray other = m_data;
        // One changed bit is enough for a different digest, while data.bin on disk stays as
        // signed.
        other[1234567] = char(other.at(1234567) ^ 0x20);
        QTest::newRow("whole") << m_data << m_data.size() << false << false << true;
        // 4093 does not divide the data evenly: 768 full pieces and a last one of 2321 bytes. The
        // digest must not depend on where the cuts fall.
        QTest::newRow("odd pieces") << m_data << 4093 << false << false << true;
        // 48 full pieces and a last one of 17 bytes, hashed after other content was added and
        // dropped.
        QTest::newRow("after a reset") << m_data << 65536 << true << false << true;
        // The file on disk is right, so the refusal shows that the given digest was used in its
        // place.
        QTest::newRow("digest of other content") << other << 65536 << false << false << false;
        // The loop adds nothing, and the digest of empty input is still 64 bytes long. It has to
        // be treated as a real digest that does not match.
        QTest::newRow("digest of nothing") << QByteArray() << 1 << false << false << false;
        // The same wrong digest as two rows above, now ignored: the legacy form signs the content
        // itself, so the file is read and passes.
        QTest::newRow("legacy reads the file") << other << 65536 << false << true << true;
    }

    void knownDigest()
    {
        QFETCH(QByteArray, hashed);
        QFETCH(int, piece);
        QFETCH(bool, resetFirst);
        QFETCH(bool, legacy);
        QFETCH(bool, ok);

        BackgroundDigest digest;
        if (resetFirst) {
            // As much as three MiB, so reset() has to drop work that was really handed over and
            // not just a few waiting bytes.
            const QByteArray junk(3 * 1024 * 1024, 'x');
            digest.addBlock(junk);
            digest.reset();
        }
        // mid() shortens the last piece to what is left. piece has to be above 0 or the loop would
        // not end.
        for (int at = 0; at < hashed.size(); at += piece)
            digest.addBlock(hashed.mid(at, piece));
        const QByteArray known = digest.result();
        // 64 bytes is the length of the BLAKE2b-512 hash that the prehashed form signs.
        QCOMPARE(known.size(), 64);

        const MinisignVerifier verifier({ devPublicKey() });
        const SignatureCheck check
            = verifier.verifyFile(path(QStringLiteral("data.bin")), legacy ? m_legacy : m_prehashed, known);
        QVERIFY2(check.ok == ok, qPrintable(check.error));
        if (!ok)
            QVERIFY2(check.error.contains(QLatin1String("does not match the content")), qPrintable(check.error));
    }

    void signatureFileNextToFile()
    {
        const MinisignVerifier verifier({ devPublicKey() });
        QVERIFY(verifier.hasKeys());
        const QString data = path(QStringLiteral("data.bin"));
        // Uses the signature file that initTestCase left beside data.bin, read by the verifier and
        // not passed in as bytes.
        const SignatureCheck good = verifier.verifyFileWithSignatureFile(data, data + QStringLiteral(".minisig"));
        QVERIFY2(good.ok, qPrintable(good.error));
        QCOMPARE(good.trustedComment, m_comment);

        // A missing signature file counts as a failed check, not as a file that needs no
        // signature.
        QVERIFY(!verifier.verifyFileWithSignatureFile(data, path(QStringLiteral("missing.minisig"))).ok);
        const SignatureCheck noFile = verifier.verifyFile(path(QStringLiteral("missing.bin")), m_prehashed);
        QVERIFY(!noFile.ok);
        // The error has to name the file that could not be read, so it can be told from a bad
        // signature.
        QVERIFY(noFile.error.contains(QLatin1String("missing.bin")));
    }

    // What a trusted comment must say of the file it signs: its path under
    // the update server and its size, at its very start.
    void fileClaims_data()
    {
        QTest::addColumn<QString>("comment");
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("size"); // of the file at hand
        QTest::addColumn<QString>("refusal"); // empty: the claim holds
        // Three kinds of refusal: a readable claim for a different path, one for a different size,
        // and a comment with no readable claim at all.
        const QString other = QStringLiteral("another file");
        const QString otherSize = QStringLiteral("another size");
        const QString none = QStringLiteral("names no");
        const QString models = QStringLiteral("models/models.7z");
        QTest::newRow("exact") << QStringLiteral("file:models/models.7z size:125829120") << models << qint64(125829120)
                               << QString();
        // The claim ends at the blank after the size, and the words that follow are free text.
        QTest::newRow("words after a blank") << QStringLiteral("file:manifest.json size:80211 release 12 signed by ana")
                                             << QStringLiteral("manifest.json") << qint64(80211) << QString();
        // The size agrees on purpose, so only the path can cause the refusal.
        QTest::newRow("base.7z's signature asked for the models")
            << QStringLiteral("file:base.7z size:3000") << models << qint64(3000) << other;
        // The whole path counts, not just the file name.
        QTest::newRow("same name in another folder")
            << QStringLiteral("file:7z.exe size:1000") << QStringLiteral("models/7z.exe") << qint64(1000) << other;
        // The claimed path begins with the wanted one, so comparing only the beginning would
        // accept it.
        QTest::newRow("a longer path that starts the same")
            << QStringLiteral("file:models/models.7z.old size:10") << models << qint64(10) << other;
        QTest::newRow("another size") << QStringLiteral("file:base.7z size:3001") << QStringLiteral("base.7z")
                                      << qint64(3000) << otherSize;
        // 30001 starts with the digits of 3000; the number has to be read to its end before it is
        // compared.
        QTest::newRow("digits run on") << QStringLiteral("file:base.7z size:30001") << QStringLiteral("base.7z")
                                       << qint64(3000) << otherSize;
        // With a letter stuck to the digits there is no size to compare, so this is an unreadable
        // claim and not another size.
        QTest::newRow("size not a number")
            << QStringLiteral("file:base.7z size:3000x") << QStringLiteral("base.7z") << qint64(3000) << none;
        QTest::newRow("no size") << QStringLiteral("file:base.7z") << QStringLiteral("base.7z") << qint64(3000) << none;
        // It does hold "file:base.7z", but after a timestamp and without a size.
        QTest::newRow("minisign's own default comment") << QStringLiteral("timestamp:1700000000\tfile:base.7z\thashed")
                                                        << QStringLiteral("base.7z") << qint64(3000) << none;
        // The claim is complete and correct but for its place.
        QTest::newRow("claim not at the start")
            << QStringLiteral("release file:base.7z size:3000") << QStringLiteral("base.7z") << qint64(3000) << none;
    }
    // mismatch() returns an empty text when the claim holds, otherwise the reason. The last check
    // runs for the refused rows too: it builds a fresh comment from path and size alone, so the
    // row's own comment plays no part in it.
    void fileClaims()
    {
        QFETCH(QString, comment);
        // This local hides the class's path() method for the rest of the function.
        QFETCH(QString, path);
        QFETCH(qint64, size);
        QFETCH(QString, refusal);
        const QString error = FileClaim::mismatch(comment, path, size);
        if (refusal.isEmpty())
            QCOMPARE(error, QString());
        else
            QVERIFY2(error.contains(refusal), qPrintable(error));
        // The comment the launcher's operators are told to write is one it takes.
        QCOMPARE(FileClaim::mismatch(FileClaim::comment(path, size), path, size), QString());
    }
};

// Runs the slots without a GUI application. The include after it is needed because a class with
// Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestMinisignVerifier)
#include "tst_minisignverifier.moc"
