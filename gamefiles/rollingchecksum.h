#pragma once

#include <QtGlobal>

// The weak checksum of a window of bytes, as rsync and zsync use it: two
// 16-bit sums, the plain one and the one weighted by position, which move
// one byte along the data in constant time. It only finds candidates; a
// block counts as found only once its strong digest agrees too. A small
// offset is added to every byte so that runs of zeros of different lengths
// do not all sum to zero.
class RollingChecksum final {
public:
    RollingChecksum() = default;
    RollingChecksum(const char* data, qint64 size) { reset(data, size); }

    // The checksum of data[0, size): the window's length from then on.
    void reset(const char* data, qint64 size)
    {
        quint32 a = 0;
        quint32 b = 0;
        const auto* bytes = reinterpret_cast<const uchar*>(data);
        for (qint64 i = 0; i < size; ++i) {
            a += bytes[i] + Offset;
            b += a;
        }
        m_a = a;
        m_b = b;
        m_length = quint32(size);
    }

    // Moves the window one byte on: out leaves at its start, in comes at its end.
    void roll(uchar out, uchar in)
    {
        m_a += quint32(in) - quint32(out);
        m_b += m_a - m_length * (quint32(out) + Offset);
    }

    quint32 value() const { return (m_b << 16) | (m_a & 0xffff); }

private:
    static constexpr quint32 Offset = 31;
    quint32 m_a = 0;
    quint32 m_b = 0;
    quint32 m_length = 0;
};
