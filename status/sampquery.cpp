/*
 * Encodes and decodes the query datagrams for both ends. The asking side builds an 11-byte header
 * with request() and hands the same bytes to parseInfoAnswer() as the prefix the answer has to
 * repeat; the answering side copies that header in front of its payload. Numbers go out low byte
 * first, the address high byte first, and texts as Latin-1.
 */
#include "status/sampquery.h"

#include <QtEndian>

namespace {

void appendLe16(QByteArray& bytes, quint16 value)
{
    bytes.append(static_cast<char>(value & 0xFF));
    bytes.append(static_cast<char>(value >> 8));
}

// Low byte first: 0x01020304 is appended as 04 03 02 01.
void appendLe32(QByteArray& bytes, quint32 value)
{
    for (int shift = 0; shift < 32; shift += 8)
        bytes.append(static_cast<char>((value >> shift) & 0xFF));
}

void appendText32(QByteArray& bytes, const QString& text)
{
    // Converted first, because the length written in front counts the bytes sent, not the
    // characters of the QString.
    const QByteArray latin1 = text.toLatin1();
    appendLe32(bytes, static_cast<quint32>(latin1.size()));
    bytes.append(latin1);
}

// Reads a 4-byte length and its text at offset; false when the datagram ends first.
bool readText32(const QByteArray& bytes, int& offset, QString& text)
{
    if (bytes.size() - offset < 4)
        return false;
    const quint32 length = qFromLittleEndian<quint32>(bytes.constData() + offset);
    // Compared unsigned, so that a length like 0xFFFFFFFF is too large instead of negative. The
    // check above keeps the right side from going below zero, and passing here means the length
    // fits the int casts.
    if (length > static_cast<quint32>(bytes.size() - offset - 4))
        return false;
    text = QString::fromLatin1(bytes.constData() + offset + 4, static_cast<int>(length));
    // Moves only on success, so the next read starts right behind this text: a 3-byte text
    // advances it by 7.
    offset += 4 + static_cast<int>(length);
    return true;
}

} // namespace

QByteArray SampQuery::request(quint32 ipv4, quint16 port, char opcode)
{
    QByteArray bytes("SAMP", 4);
    // High byte first, unlike the port: 0x7F000001 gives 7F 00 00 01. With 4 bytes of magic, 4 of
    // address, 2 of port and the opcode, the result is HeaderSize bytes long.
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.append(static_cast<char>((ipv4 >> shift) & 0xFF));
    appendLe16(bytes, port);
    bytes.append(opcode);
    return bytes;
}

SampInfoAnswer SampQuery::parseInfoAnswer(const QByteArray& datagram, const QByteArray& request)
{
    SampInfoAnswer answer;
    if (request.size() != HeaderSize || request.at(HeaderSize - 1) != InfoOpcode) {
        answer.error = QStringLiteral("not an information request");
        return answer;
    }
    // The fixed part behind the header is one password byte and two 16-bit counts, so 16 bytes is
    // the least that can be read below.
    if (datagram.size() < HeaderSize + 5) {
        answer.error = QStringLiteral("answer too short");
        return answer;
    }
    // One comparison covers magic, address, port and opcode, since the request consists of just
    // these.
    if (!datagram.startsWith(request)) {
        answer.error = QStringLiteral("answer does not echo the request");
        return answer;
    }
    const char* data = datagram.constData();
    answer.info.password = data[HeaderSize] != 0;
    answer.info.players = qFromLittleEndian<quint16>(data + HeaderSize + 1);
    answer.info.maxPlayers = qFromLittleEndian<quint16>(data + HeaderSize + 3);
    // The texts are extras: a cut-off one leaves it and the following ones empty.
    int offset = HeaderSize + 5;
    if (readText32(datagram, offset, answer.info.hostname) && readText32(datagram, offset, answer.info.gameMode))
        readText32(datagram, offset, answer.info.language);
    answer.ok = true;
    return answer;
}

QByteArray SampQuery::infoAnswer(const QByteArray& requestHeader, const SampServerInfo& info)
{
    QByteArray bytes = requestHeader.left(HeaderSize);
    bytes.append(static_cast<char>(info.password ? 1 : 0));
    appendLe16(bytes, info.players);
    appendLe16(bytes, info.maxPlayers);
    appendText32(bytes, info.hostname);
    appendText32(bytes, info.gameMode);
    appendText32(bytes, info.language);
    return bytes;
}

QByteArray SampQuery::clientListAnswer(const QByteArray& requestHeader, const QVector<SampPlayer>& players)
{
    QByteArray bytes = requestHeader.left(HeaderSize);
    appendLe16(bytes, static_cast<quint16>(players.size()));
    for (const SampPlayer& player : players) {
        // The length in front of a name is a single byte, so a longer name is cut to 255 bytes.
        const QByteArray name = player.name.toLatin1().left(255);
        bytes.append(static_cast<char>(name.size()));
        bytes.append(name);
        // A negative score keeps its two's complement bits: -1 goes out as FF FF FF FF.
        appendLe32(bytes, static_cast<quint32>(player.score));
    }
    return bytes;
}
