#pragma once

#include <QByteArray>
#include <QImage>
#include <QtGlobal>

// Decoding of a downloaded news image within fixed bounds, so that a broken or
// hostile server cannot exhaust memory with a small compressed file.
namespace NewsImage {

constexpr qint64 MaxAnswerBytes = 16 * 1024 * 1024; // read no further than this
constexpr int MaxSide = 8192; // pixels, in either direction
constexpr qint64 MaxDecodedBytes = 256 * 1024 * 1024;

// The image in data, format found from the content. Null when it does not
// decode, or when its declared size is unknown or beyond the bounds above (then
// it is not decoded at all).
QImage decode(const QByteArray& data);

} // namespace NewsImage
