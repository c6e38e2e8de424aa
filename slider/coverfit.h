#pragma once

#include <QImage>
#include <QPainterPath>
#include <QPixmap>
#include <QSize>

// The banner's rounded outline: a rectangle of size at (0, 0) with corner radii in absolute units.
QPainterPath roundedArea(const QSizeF& size, qreal radius);

// src scaled to cover size (logical pixels) at the pixel ratio dpr, cropped
// around its centre and clipped to roundedArea; the corners stay transparent.
// Only the part of src that is kept is scaled, so a very narrow or very flat
// image never makes a huge intermediate. A null src or an empty size gives a
// null image. Safe on any thread.
QImage coverFitImage(const QImage& src, const QSize& size, qreal dpr, int radius);

// coverFitImage as a pixmap, for the GUI thread.
QPixmap coverFit(const QImage& src, const QSize& size, qreal dpr, int radius);
