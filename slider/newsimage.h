#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QtGlobal>

// Decoding of a downloaded news image within fixed bounds, so that a broken or
// hostile server cannot exhaust memory with a small compressed file. The
// launcher is a 32-bit process: every bound counts.
namespace NewsImage {

constexpr qint64 MaxAnswerBytes = 16 * 1024 * 1024; // read no further than this
constexpr int MaxSide = 8192; // pixels, in either direction
// Pixel memory one decode may take at its peak: the decoded image and the
// 32-bit copy that scaling makes of it.
constexpr qint64 MaxDecodeBytes = 96 * 1024 * 1024;

// data with only the PNG chunks that make the pixels: text, compressed
// profiles and private chunks are dropped before the PNG reader sees them, as
// reading them inflates text of any size. Data that is not a PNG comes back as
// it is; a PNG whose chunk layout is broken gives an empty array.
QByteArray withoutPngExtras(QByteArray data);

// The image in data, format found from the content, scaled down while decoding
// so that it still covers cover (physical pixels; an empty cover keeps the
// image's own size). Null when it does not decode, or when its declared size is
// unknown or beyond the bounds above (then it is not decoded at all).
QImage decode(QByteArray data, const QSize& cover = QSize());

} // namespace NewsImage
