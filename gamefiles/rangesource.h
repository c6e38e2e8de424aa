#pragma once

#include <QString>

#include <functional>

// Where a block repair gets the changed parts of a file: byte ranges of the
// one version of the file the server had at the first request. Used on one
// thread, one range at a time, in file order.
class RangeSource {
public:
    using Sink = std::function<bool(const char* data, qint64 size)>; // false: stop, the range failed

    virtual ~RangeSource() = default;

    // Hands bytes [offset, offset + length) to sink in order, and nothing
    // else. False when the server answers anything but exactly that range of
    // the same version (a whole file, another range, a file replaced since
    // the first range, an error): the repair then falls back to the whole file.
    virtual bool fetch(qint64 offset, qint64 length, const Sink& sink) = 0;
    virtual QString errorText() const = 0;
    // Body bytes received from the server so far, whatever became of them.
    virtual qint64 bytesReceived() const = 0;
};
