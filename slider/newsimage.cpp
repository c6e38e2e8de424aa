#include "newsimage.h"

#include <QBuffer>
#include <QImageReader>

namespace NewsImage {

QImage decode(const QByteArray& data)
{
    if (data.size() > MaxAnswerBytes)
        return {};
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);

    const QSize declared = reader.size();
    if (!declared.isValid() || declared.isEmpty() || declared.width() > MaxSide || declared.height() > MaxSide)
        return {};
    const QImage::Format format = reader.imageFormat();
    const int bitsPerPixel = format == QImage::Format_Invalid ? 32 : QImage::toPixelFormat(format).bitsPerPixel();
    const qint64 decodedBytes = qint64(declared.width()) * declared.height() * qMax(bitsPerPixel, 32) / 8;
    if (decodedBytes > MaxDecodedBytes)
        return {};

    QImage image;
    if (!reader.read(&image) || image.size() != declared)
        return {};
    return image;
}

} // namespace NewsImage
