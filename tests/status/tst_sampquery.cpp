/*
 * Checks the bytes of the SA-MP query protocol in both directions, with no network. The helpers
 * below assemble requests and answers by hand, so the reader is measured against bytes that
 * SampQuery did not produce itself. QtTest calls a "_data" function first and then runs the test
 * of the same name once per row, fetching the columns by name. The last two tests have no rows:
 * one feeds a built answer back to the reader, the other compares a client list byte for byte.
 */
#include "status/sampquery.h"

#include <QHostAddress>
#include <QtTest>

namespace {

// Low byte first: 300 (0x012c) gives 2c 01. Bits above the sixteenth are dropped, so values must
// lie in 0 to 65535.
QByteArray le16(int value)
{
    QByteArray bytes;
    bytes.append(static_cast<char>(value & 0xFF));
    bytes.append(static_cast<char>((value >> 8) & 0xFF));
    return bytes;
}

// Puts the length in front as four bytes, lowest first, then the bytes as given: "abc" becomes 03
// 00 00 00 61 62 63. No encoding is applied, so the caller supplies the text as it should appear
// in the datagram.
QByteArray text32(const QByteArray& text)
{
    QByteArray bytes;
    const int size = text.size();
    for (int shift = 0; shift < 32; shift += 8)
        bytes.append(static_cast<char>((size >> shift) & 0xFF));
    return bytes + text;
}

quint32 ipv4(const char* text)
{
    return QHostAddress(QLatin1String(text)).toIPv4Address();
}

// The request every answer below is read against: 127.0.0.1:7777, opcode 'i'.
const QByteArray infoRequest = QByteArray::fromHex("53414d50"
                                                   "7f000001"
                                                   "611e"
                                                   "69");

// An answer to infoRequest: password flag, players, maximum, then whatever follows.
QByteArray infoAnswer(char password, int players, int maxPlayers, const QByteArray& rest = QByteArray())
{
    // The echoed request takes bytes 0 to 10: four of magic, four of address, two of port and the
    // opcode. The password flag is then byte 11, the players 12 and 13, the maximum 14 and 15, so
    // an answer without texts is 16 bytes long.
    QByteArray bytes = infoRequest;
    bytes.append(password);
    bytes.append(le16(players));
    bytes.append(le16(maxPlayers));
    bytes.append(rest);
    return bytes;
}

} // namespace

class TestSampQuery : public QObject {
    Q_OBJECT
private slots:
    void request_data();
    void request();
    void parseInfoAnswer_data();
    void parseInfoAnswer();
    void serverAnswersReadBack();
    void clientListLayout();
};

void TestSampQuery::request_data()
{
    QTest::addColumn<quint32>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<char>("opcode");
    QTest::addColumn<QByteArray>("hex");
    // The address goes out in its written order, but the port low byte first: 7777 is 0x1e61 and
    // appears as 61 1e.
    QTest::newRow("127.0.0.1:7777 info") << ipv4("127.0.0.1") << 7777 << 'i' << QByteArray("53414d507f000001611e69");
    QTest::newRow("192.168.1.200:1") << ipv4("192.168.1.200") << 1 << 'i' << QByteArray("53414d50c0a801c8010069");
    QTest::newRow("203.0.113.7:7778") << ipv4("203.0.113.7") << 7778 << 'i' << QByteArray("53414d50cb007107621e69");
    // The two extremes have a 1 or a 0 in each bit of address and port, which shows up sign
    // extension or a lost byte.
    QTest::newRow("all ones") << ipv4("255.255.255.255") << 65535 << 'c' << QByteArray("53414d50ffffffffffff63");
    QTest::newRow("all zero") << ipv4("0.0.0.0") << 0 << 'p' << QByteArray("53414d5000000000000070");
}

void TestSampQuery::request()
{
    QFETCH(quint32, address);
    QFETCH(int, port);
    QFETCH(char, opcode);
    QFETCH(QByteArray, hex);
    QCOMPARE(SampQuery::request(address, static_cast<quint16>(port), opcode).toHex(), hex);
}

void TestSampQuery::parseInfoAnswer_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("players");
    QTest::addColumn<int>("maxPlayers");
    QTest::addColumn<bool>("password");
    QTest::addColumn<QString>("hostname");
    QTest::addColumn<QString>("language");

    // The texts follow in the order host name, game mode, language. "\xf1" is a single-byte ñ, not
    // UTF-8, and the expected "Español" requires the reader to decode it that way. The language
    // comes out right only if the game mode before it is stepped over by its exact length.
    const QByteArray texts = QByteArray(text32("Vendramoria") + text32("Roleplay") + text32("Espa\xf1ol"));
    const QString host = QStringLiteral("Vendramoria");
    const QString spanish = QStringLiteral("Español");
    QTest::newRow("0 players") << infoAnswer(0, 0, 50, texts) << true << 0 << 50 << false << host << spanish;
    QTest::newRow("42 players, password")
        << infoAnswer(1, 42, 100, texts) << true << 42 << 100 << true << host << spanish;
    // 256 is 00 01 on the wire. Reading only the low byte would give 0, and swapping the two would
    // give 1.
    QTest::newRow("256 players") << infoAnswer(0, 256, 500, texts) << true << 256 << 500 << false << host << spanish;
    QTest::newRow("1000 players") << infoAnswer(0, 1000, 1000, texts) << true << 1000 << 1000 << false << host
                                  << spanish;
    // The largest 16-bit count, which would turn into -1 if it were read as signed.
    QTest::newRow("65535 players") << infoAnswer(0, 65535, 65535) << true << 65535 << 65535 << false << QString()
                                   << QString();
    QTest::newRow("16 bytes, no texts") << infoAnswer(0, 7, 9) << true << 7 << 9 << false << QString() << QString();
    // left(8) keeps the four length bytes, which promise 11 characters, and only "Vend" of the
    // name. The counts before it are still good, so the answer is accepted with empty texts.
    QTest::newRow("hostname cut off") << infoAnswer(0, 7, 9, text32("Vendramoria").left(8)) << true << 7 << 9 << false
                                      << QString() << QString();
    // The length reads as 4294967295, or -1 if taken as signed, with one byte behind it. It must
    // neither be added to an offset unchecked nor make the whole answer fail.
    QTest::newRow("huge text length") << infoAnswer(0, 7, 9, QByteArray::fromHex("ffffffff41")) << true << 7 << 9
                                      << false << QString() << QString();

    // One byte under the minimum: the high byte of the maximum is gone, so the answer is refused
    // instead of read in part.
    QTest::newRow("15 bytes") << infoAnswer(0, 7, 9).left(15) << false << 0 << 0 << false << QString() << QString();
    QTest::newRow("header only") << infoRequest << false << 0 << 0 << false << QString() << QString();
    QTest::newRow("empty") << QByteArray() << false << 0 << 0 << false << QString() << QString();
    // The remaining rows each spoil one byte of an answer that would otherwise be accepted, so a
    // row fails only if that byte goes unchecked.
    QByteArray magic = infoAnswer(0, 7, 9);
    magic[3] = 'Q';
    QTest::newRow("other magic") << magic << false << 0 << 0 << false << QString() << QString();
    QByteArray opcode = infoAnswer(0, 7, 9);
    opcode[10] = 'c';
    QTest::newRow("client-list opcode") << opcode << false << 0 << 0 << false << QString() << QString();
    QByteArray address = infoAnswer(0, 7, 9);
    address[7] = 2;
    QTest::newRow("other address echoed") << address << false << 0 << 0 << false << QString() << QString();
    QByteArray port = infoAnswer(0, 7, 9);
    // The low byte of the port: 61 1e becomes 62 1e, which is 7778 instead of 7777.
    port[8] = 0x62;
    QTest::newRow("other port echoed") << port << false << 0 << 0 << false << QString() << QString();
}

void TestSampQuery::parseInfoAnswer()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, ok);
    QFETCH(int, players);
    QFETCH(int, maxPlayers);
    QFETCH(bool, password);
    QFETCH(QString, hostname);
    QFETCH(QString, language);

    const SampInfoAnswer answer = SampQuery::parseInfoAnswer(datagram, infoRequest);
    QCOMPARE(answer.ok, ok);
    // An error text must be present exactly when the answer is refused.
    QCOMPARE(answer.error.isEmpty(), ok);
    // The counts and texts of a refused answer are not compared; the zeros in those rows only fill
    // the columns.
    if (!ok)
        return;
    QCOMPARE(int(answer.info.players), players);
    QCOMPARE(int(answer.info.maxPlayers), maxPlayers);
    QCOMPARE(answer.info.password, password);
    QCOMPARE(answer.info.hostname, hostname);
    QCOMPARE(answer.info.language, language);
}

void TestSampQuery::serverAnswersReadBack()
{
    SampServerInfo info;
    info.password = true;
    info.players = 300;
    info.maxPlayers = 500;
    info.hostname = QStringLiteral("Servidor de prueba");
    info.gameMode = QStringLiteral("Roleplay");
    info.language = QStringLiteral("Español");
    // 300 and 500 both need their high byte, so a one-byte slip in the writer or the reader shows
    // here.
    const SampInfoAnswer answer = SampQuery::parseInfoAnswer(SampQuery::infoAnswer(infoRequest, info), infoRequest);
    QVERIFY(answer.ok);
    QCOMPARE(answer.info.password, true);
    QCOMPARE(int(answer.info.players), 300);
    QCOMPARE(int(answer.info.maxPlayers), 500);
    QCOMPARE(answer.info.hostname, info.hostname);
    QCOMPARE(answer.info.gameMode, info.gameMode);
    QCOMPARE(answer.info.language, info.language);

    // An answer to one request is no answer to another.
    const QByteArray other = SampQuery::request(ipv4("127.0.0.1"), 7778, 'i');
    QVERIFY(!SampQuery::parseInfoAnswer(SampQuery::infoAnswer(infoRequest, info), other).ok);
}

void TestSampQuery::clientListLayout()
{
    const QByteArray header = SampQuery::request(ipv4("127.0.0.1"), 7777, 'c');
    const QByteArray answer = SampQuery::clientListAnswer(
        header, { { QStringLiteral("Ana_Lopez"), 5 }, { QStringLiteral("Luis_Mora"), 70000 } });
    // After the two-byte count, each entry is one length byte, the name and a four-byte score,
    // lowest byte first: 70000 is 0x00011170, hence 70 11 01 00. The '\x09' stands apart from
    // "Ana_Lopez" because inside one literal the escape would also swallow the A, a hex digit.
    const QByteArray expected = QByteArray(header + le16(2) + '\x09' + "Ana_Lopez" + QByteArray::fromHex("05000000")
        + '\x09' + "Luis_Mora" + QByteArray::fromHex("70110100"));
    QCOMPARE(answer.toHex(), expected.toHex());
}

QTEST_GUILESS_MAIN(TestSampQuery)
#include "tst_sampquery.moc"
