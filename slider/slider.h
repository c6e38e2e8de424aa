#pragma once

#include "slidersettings.h"

#include <QByteArray>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QSize>
#include <QStringList>

class QNetworkAccessManager;
class QNetworkReply;
class QPropertyAnimation;
class QTimer;

// The news banner: fetches the community's images one at a time, fits each to
// the banner (cover fit, centred crop, rounded corners) and cross-fades from
// the shown one to the next under a fixed dark shading.
class Slider final : public QLabel {
    Q_OBJECT
    Q_PROPERTY(double fade READ fade WRITE setFade)
public:
    explicit Slider(QWidget* parent = nullptr);
    Slider(SliderSettings settings, QWidget* parent);

    double fade() const { return fadeLevel; }
    void setFade(double value);

    // The fitted images (shown, and fading in), for tests and benchmarks.
    QPixmap shownImage() const { return currentPixmap; }
    QPixmap incomingImage() const { return nextPixmap; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private slots:
    void loadNextImage();
    void onImageDownloaded();

private:
    QPixmap fitted(const QImage& image) const;
    void showImage(const QImage& image);
    void onReadyRead();
    bool prepareLayers(); // false: nothing to paint on

    QStringList images;
    int currentIndex = 0;
    QPixmap currentPixmap;
    QPixmap nextPixmap;
    QNetworkAccessManager* manager;
    QTimer* timer;
    double fadeLevel = 0.0;
    QPropertyAnimation* animation;
    int cornerRadius = 16;
    double shadeStrength = 0.28;

    SliderSettings m_settings;
    // The one request in flight and what it has delivered so far.
    QPointer<QNetworkReply> m_reply;
    QByteArray m_body;

    // The shading never changes between frames, so a frame only draws two
    // prepared pixmaps: m_base (background, the shown image and the shading;
    // opaque) and, while fading, m_shadedNext (the incoming image darkened by
    // the same shading, its alpha kept). Drawn at opacity f over m_base this
    // gives exactly the shading over the incoming image at f over the shown one.
    QPixmap m_shade; // the shading alone, for m_preparedSize and m_preparedRatio
    QPixmap m_base;
    QPixmap m_shadedNext;
    QSize m_preparedSize;
    qreal m_preparedRatio = 0;
};
