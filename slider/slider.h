#pragma once

#include "slider/slidersettings.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QVector>

class QNetworkAccessManager;
class QNetworkReply;
class QPropertyAnimation;
class QTimer;
template <typename T> class QFutureWatcher;

// The news banner: fetches the community's images one at a time, fits each to
// the banner (cover fit, centred crop, rounded corners) and cross-fades from
// the shown one to the next under a fixed dark shading. Images are decoded on
// a worker thread, once per content, and only their fitted form is kept; the
// rotation pauses while the banner is hidden.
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
    // A request, or the decode of its answer, is under way.
    bool busy() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private slots:
    void loadNextImage();
    void onImageDownloaded();

private:
    QPixmap fitted(const QImage& image) const;
    bool fitsBanner(const QPixmap& pixmap) const;
    void showImage(const QPixmap& image);
    void onMetaDataChanged();
    void onReadyRead();
    void onImageDecoded();
    void takeImage(int index, QByteArray body, const QByteArray& digest);
    void showKept(int index);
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
    // The one request in flight (and then its decode) and what it has delivered so far.
    QPointer<QNetworkReply> m_reply;
    int m_replyIndex = 0; // in images
    QByteArray m_body;
    QCryptographicHash m_bodyDigest { QCryptographicHash::Sha256 };
    QFutureWatcher<QImage>* m_decode;
    int m_decodeIndex = -1; // in images; -1: no decode running
    QByteArray m_decodeDigest;
    QByteArray m_validators; // of the answer in flight: ETag, Last-Modified, Content-Length
    QByteArray m_decodeValidators;
    bool m_sameAsKept = false; // the answer in flight is the kept one, from the cache: not read

    // Per image, the digest of the answer last decoded and its fitted form
    // (null when it did not decode): an unchanged answer is not decoded again.
    struct Kept {
        QByteArray digest;
        QByteArray validators;
        QPixmap fitted;
    };
    QVector<Kept> m_kept;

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
