/*
 * Makes repeatable test bytes with a linear congruential generator, and hex digests to compare
 * data by.
 */
#include "tests/support/testdata.h"

#include <QCryptographicHash>

QByteArray pattern(int size, int seed)
{
    QByteArray data(size, Qt::Uninitialized);
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes the top byte, because the low bits of such a generator repeat after short periods.
        data[i] = char(x >> 24);
    }
    return data;
}

QByteArray sha1Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex();
}

QByteArray sha256Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}
