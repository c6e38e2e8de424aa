#include "slider/newsimage.h"

#include <QBuffer>
#include <QImageReader>
#include <QtEndian>

#include <algorithm>
#include <cmath>

namespace NewsImage {

namespace {

const QByteArray PngSignature("\x89PNG\r\n\x1a\n", 8);

// The chunks that make a PNG's pixels; every other chunk is ancillary and can go.
bool keepsPngChunk(const char* type)
{
    static const char* const kept[] = { "IHDR", "PLTE", "tRNS", "gAMA", "cHRM", "sRGB", "sBIT", "IDAT", "IEND" };
    return std::any_of(
        std::begin(kept), std::end(kept), [type](const char* name) { return qstrncmp(type, name, 4) == 0; });
}

// What the image reader holds at the peak of a decode: the image in its own
// format, plus the 32-bit premultiplied copy that smooth scaling makes of
// anything else, plus, for JPEG, the coefficients of a progressive image.
qint64 decodeCost(const QSize& size, QImage::Format format, const QByteArray& fileFormat)
{
    const qint64 pixels = qint64(size.width()) * size.height();
    const int bits = format == QImage::Format_Invalid ? 32 : QImage::toPixelFormat(format).bitsPerPixel();
    qint64 bytes = (pixels * bits + 7) / 8;
    if (format != QImage::Format_RGB32 && format != QImage::Format_ARGB32_Premultiplied)
        bytes += pixels * (bits > 32 ? 8 : 4);
    if (fileFormat == "jpeg")
        bytes += pixels * 6;
    return bytes;
}

// The smallest size of the image's shape that still covers cover; never larger than the image.
QSize coverSize(const QSize& image, const QSize& cover)
{
    if (cover.isEmpty())
        return image;
    const double scale = std::max(double(cover.width()) / image.width(), double(cover.height()) / image.height());
    if (scale >= 1.0)
        return image;
    return QSize(std::clamp(int(std::ceil(image.width() * scale)), 1, image.width()),
        std::clamp(int(std::ceil(image.height() * scale)), 1, image.height()));
}

} // namespace

QByteArray withoutPngExtras(QByteArray data)
{
    if (!data.startsWith(PngSignature))
        return data;

    // First pass: the layout, and the size of what is kept.
    struct Chunk {
        int offset;
        int size; // length, type, data and CRC
    };
    QVector<Chunk> kept;
    qint64 keptBytes = PngSignature.size();
    bool dropped = false;
    int offset = PngSignature.size();
    for (;;) {
        if (data.size() - offset < 12)
            return {};
        const quint32 length = qFromBigEndian<quint32>(data.constData() + offset);
        if (length > quint32(data.size() - offset - 12))
            return {};
        const char* type = data.constData() + offset + 4;
        const Chunk chunk { offset, int(length) + 12 };
        if (keepsPngChunk(type)) {
            kept.append(chunk);
            keptBytes += chunk.size;
        } else {
            dropped = true;
        }
        offset += chunk.size;
        if (qstrncmp(type, "IEND", 4) == 0)
            break;
    }
    if (!dropped)
        return data;

    QByteArray out;
    out.reserve(int(keptBytes));
    out.append(PngSignature);
    for (const Chunk& chunk : kept)
        out.append(data.constData() + chunk.offset, chunk.size);
    return out;
}

QImage decode(QByteArray data, const QSize& cover)
{
    if (data.size() > MaxAnswerBytes)
        return {};
    data = withoutPngExtras(std::move(data));
    if (data.isEmpty())
        return {};
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);

    const QSize declared = reader.size();
    if (!declared.isValid() || declared.isEmpty() || declared.width() > MaxSide || declared.height() > MaxSide)
        return {};
    if (decodeCost(declared, reader.imageFormat(), reader.format()) > MaxDecodeBytes)
        return {};

    const QSize wanted = coverSize(declared, cover);
    if (wanted != declared)
        reader.setScaledSize(wanted);
    QImage image;
    if (!reader.read(&image) || image.size() != wanted)
        return {};
    return image;
}

} // namespace NewsImage
