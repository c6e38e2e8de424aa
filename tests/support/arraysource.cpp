/*
 * Serves byte ranges from an in-memory array; the position of a request in the recorded list
 * decides whether the configured fault applies to it.
 */
#include "tests/support/arraysource.h"

ArraySource::ArraySource(const QByteArray& data, Fault fault, int faultyRequest)
    : m_data(data)
    , m_fault(fault)
    , m_faultyRequest(faultyRequest)
{
}

bool ArraySource::fetch(qint64 offset, qint64 length, const Sink& sink)
{
    const int request = m_ranges.size();
    m_ranges.append(Range { offset, length });
    const bool faulty = request == m_faultyRequest;
    if (faulty && m_fault == Fault::Refuse) {
        m_error = QStringLiteral("HTTP 200 instead of 206");
        return false;
    }
    QByteArray piece = m_data.mid(int(offset), int(length));
    if (faulty && m_fault == Fault::WrongBytes)
        piece[0] = char(piece.at(0) ^ 1);
    if (faulty && m_fault == Fault::TooLong)
        piece.append('x');
    // 25,000 bytes reach the sink as 10,000, 10,000 and 5,000. A sink that returns false ends the
    // fetch, with the piece it refused already counted as received.
    for (int at = 0; at < piece.size(); at += 10000) {
        const int n = qMin(10000, piece.size() - at);
        m_received += n;
        if (!sink(piece.constData() + at, n))
            return false;
    }
    return true;
}
