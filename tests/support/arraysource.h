#pragma once

#include "gamefiles/rangesource.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QVector>

// The update server as a byte array, for the block repairs on their own: it
// hands out the ranges asked for in pieces of 10,000 bytes, records each
// request, and can turn bad on one request to stand in for a server fault.
class ArraySource final : public RangeSource {
public:
    struct Range {
        qint64 offset = 0;
        qint64 length = 0;
        bool operator==(const Range& other) const { return offset == other.offset && length == other.length; }
    };
    enum class Fault {
        None,
        Refuse, // fails as a server answering 200 to a Range does
        WrongBytes, // the first byte of the range flipped
        TooLong, // one byte past the range
    };

    // faultyRequest counts from 0; the fault is on that request alone.
    explicit ArraySource(const QByteArray& data, Fault fault = Fault::None, int faultyRequest = 0);

    bool fetch(qint64 offset, qint64 length, const Sink& sink) override;
    QString errorText() const override { return m_error; }
    qint64 bytesReceived() const override { return m_received; }

    QVector<Range> ranges() const { return m_ranges; } // as asked for, in order

private:
    QByteArray m_data;
    Fault m_fault;
    int m_faultyRequest;
    QVector<Range> m_ranges;
    QString m_error;
    qint64 m_received = 0;
};

Q_DECLARE_METATYPE(ArraySource::Range)
