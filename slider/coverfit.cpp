/*
 * Fits an image to the banner: a centred piece is cut out, scaled to the exact pixel size and
 * painted through a rounded clip onto a transparent canvas.
 */
#include "slider/coverfit.h"

#include <QPainter>
#include <QtMath>

#include <algorithm>

QPainterPath roundedArea(const QSizeF& size, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(QRectF(QPointF(0, 0), size), radius, radius, Qt::AbsoluteSize);
    return path;
}

QImage coverFitImage(const QImage& src, const QSize& size, qreal dpr, int radius)
{
    if (src.isNull() || size.width() < 1 || size.height() < 1)
        return {};
    const QSize physical(qRound(size.width() * dpr), qRound(size.height() * dpr));
    if (physical.isEmpty())
        return {};

    // The centred part of src that the cover fit keeps, in src's pixels.
    const qreal scale = std::max(qreal(physical.width()) / src.width(), qreal(physical.height()) / src.height());
    // A 1000x500 source for 400x400 pixels has scale 0.8 and keeps 500x500 from x = 250. The lower
    // clamp keeps one pixel where a very thin source would round to 0.
    const int keptWidth = std::clamp(qRound(physical.width() / scale), 1, src.width());
    const int keptHeight = std::clamp(qRound(physical.height() / scale), 1, src.height());
    const QRect kept((src.width() - keptWidth) / 2, (src.height() - keptHeight) / 2, keptWidth, keptHeight);
    QImage scaled = src.copy(kept).scaled(physical, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(dpr);

    QImage fitted(physical, QImage::Format_ARGB32_Premultiplied);
    fitted.setDevicePixelRatio(dpr);
    fitted.fill(Qt::transparent);
    QPainter painter(&fitted);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The painter uses logical units, as fitted carries dpr. Dividing physical reaches the last
    // pixel after rounding: 101 at 1.5 gives 152 pixels, or 101.33 units.
    painter.setClipPath(roundedArea(QSizeF(physical) / dpr, radius));
    painter.drawImage(QPointF(0, 0), scaled);
    painter.end();
    return fitted;
}

QPixmap coverFit(const QImage& src, const QSize& size, qreal dpr, int radius)
{
    return QPixmap::fromImage(coverFitImage(src, size, dpr, radius));
}
