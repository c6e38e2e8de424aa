#include "slider/slider.h"

#include "slider/coverfit.h"
#include "slider/newsimage.h"

#include <QFutureWatcher>
#include <QImage>
#include <QLinearGradient>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPropertyAnimation>
#include <QRadialGradient>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent>

#include <algorithm>

namespace {

const qint64 DiskCacheBytes = 52428800;
const int FadeMs = 450;
const QColor Background(0x11, 0x13, 0x18);
// What Qt may hold of an answer before the slider has read it.
const qint64 ReadBufferBytes = 256 * 1024;

QImage blankLayer(const QSize& physical, qreal dpr, QImage::Format format)
{
    QImage image(physical, format);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    return image;
}

} // namespace

Slider::Slider(QWidget* parent)
    : Slider(SliderSettings::builtIn(), parent)
{
}

Slider::Slider(SliderSettings settings, QWidget* parent)
    : QLabel(parent)
    , manager(nullptr)
    , timer(nullptr)
    , animation(nullptr)
    , m_settings(std::move(settings))
    , m_decode(nullptr)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setScaledContents(false);
    setMinimumHeight(220);

    manager = new QNetworkAccessManager(this);
    auto* cache = new QNetworkDiskCache(this);
    cache->setCacheDirectory(m_settings.cacheDir);
    cache->setMaximumCacheSize(DiskCacheBytes);
    manager->setCache(cache);

    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &Slider::loadNextImage);
    timer->start(m_settings.tickMs);

    animation = new QPropertyAnimation(this, "fade", this);
    animation->setDuration(FadeMs);
    animation->setEasingCurve(QEasingCurve::InOutQuad);

    m_decode = new QFutureWatcher<QImage>(this);
    connect(m_decode, &QFutureWatcher<QImage>::finished, this, &Slider::onImageDecoded);

    images = m_settings.images;
    currentIndex = 0;
    m_kept.resize(images.size());
    loadNextImage();
}

bool Slider::busy() const
{
    return m_reply || m_decodeIndex >= 0;
}

void Slider::setFade(double value)
{
    fadeLevel = value;
    update();
}

void Slider::loadNextImage()
{
    // One request at a time, decode included: a server that accepts and never
    // answers must not collect a new connection at every tick.
    if (images.isEmpty() || m_reply || m_decodeIndex >= 0)
        return;

    QNetworkRequest request(QUrl(images.at(currentIndex), QUrl::TolerantMode));
    QSslConfiguration tls = request.sslConfiguration();
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    request.setSslConfiguration(tls);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(m_settings.requestTimeoutMs);
    // The body as it is on the wire: Qt inflates a coded body whole before
    // anyone reads it, so the size cap would count nothing.
    request.setRawHeader("Accept-Encoding", "identity");
    // An image still fresh by the server's headers comes from the disk cache.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);

    m_body.clear();
    m_bodyDigest.reset();
    m_validators.clear();
    m_sameAsKept = false;
    m_replyIndex = currentIndex;
    m_reply = manager->get(request);
    m_reply->setReadBufferSize(ReadBufferBytes);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &Slider::onMetaDataChanged);
    connect(m_reply, &QNetworkReply::readyRead, this, &Slider::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &Slider::onImageDownloaded);
}

void Slider::onMetaDataChanged()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply || reply != m_reply)
        return;
    // A coded body is not an image: not worth its bytes.
    const QByteArray coding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!coding.isEmpty() && coding != "identity") {
        reply->abort();
        return;
    }
    // The disk cache gives back the very answer already decoded: not read again.
    m_validators.clear();
    if (reply->hasRawHeader("ETag") || reply->hasRawHeader("Last-Modified"))
        m_validators = reply->rawHeader("ETag") + '\n' + reply->rawHeader("Last-Modified") + '\n'
            + reply->rawHeader("Content-Length");
    const Kept kept = m_kept.value(m_replyIndex);
    if (!m_validators.isEmpty() && kept.validators == m_validators && !kept.digest.isEmpty()
        && reply->attribute(QNetworkRequest::SourceIsFromCacheAttribute).toBool()) {
        m_sameAsKept = true;
        reply->abort();
    }
}

void Slider::onReadyRead()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply || reply != m_reply)
        return;
    const QByteArray chunk
        = reply->read(std::min(reply->bytesAvailable(), NewsImage::MaxAnswerBytes + 1 - m_body.size()));
    m_bodyDigest.addData(chunk);
    m_body += chunk;
    // Too large for a news image: the reply fails and the image is skipped.
    if (m_body.size() > NewsImage::MaxAnswerBytes)
        reply->abort();
}

void Slider::onImageDownloaded()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply)
        return;
    reply->deleteLater();
    if (reply != m_reply)
        return;
    m_reply = nullptr;
    const int index = m_replyIndex;
    QByteArray body = std::move(m_body);
    m_body.clear();
    if (m_sameAsKept) {
        m_sameAsKept = false;
        showKept(index);
        currentIndex = (currentIndex + 1) % images.size();
        return;
    }

    // A failed, timed-out or cut-off answer is skipped like one that does not decode.
    if (reply->error() == QNetworkReply::NoError) {
        const QByteArray rest
            = reply->read(std::min(reply->bytesAvailable(), NewsImage::MaxAnswerBytes + 1 - body.size()));
        m_bodyDigest.addData(rest);
        body += rest;
        if (body.size() <= NewsImage::MaxAnswerBytes && index < m_kept.size())
            takeImage(index, std::move(body), m_bodyDigest.result());
    }

    if (!images.isEmpty())
        currentIndex = (currentIndex + 1) % images.size();
}

void Slider::takeImage(int index, QByteArray body, const QByteArray& digest)
{
    if (m_kept.at(index).digest == digest) {
        m_kept[index].validators = m_validators;
        showKept(index);
        return;
    }

    // Decoded once, off the GUI thread, straight to what the banner shows.
    m_decodeIndex = index;
    m_decodeDigest = digest;
    m_decodeValidators = m_validators;
    const QSize area = size();
    const qreal dpr = devicePixelRatioF();
    const int radius = cornerRadius;
    m_decode->setFuture(QtConcurrent::run([body = std::move(body), area, dpr, radius]() mutable {
        // Without an area there is nothing to fit to: kept as it came until a resize.
        if (area.isEmpty())
            return NewsImage::decode(std::move(body));
        const QImage image
            = NewsImage::decode(std::move(body), QSize(qRound(area.width() * dpr), qRound(area.height() * dpr)));
        return coverFitImage(image, area, dpr, radius);
    }));
}

void Slider::showKept(int index)
{
    // Unchanged since it was last decoded: its fitted form is shown again.
    Kept& kept = m_kept[index];
    if (!kept.fitted.isNull() && !fitsBanner(kept.fitted))
        kept.fitted = fitted(kept.fitted.toImage());
    if (!kept.fitted.isNull())
        showImage(kept.fitted);
}

void Slider::onImageDecoded()
{
    // Also reached when the watcher lets go of a finished decode, below.
    if (m_decodeIndex < 0)
        return;
    const int index = m_decodeIndex;
    m_decodeIndex = -1;
    const QImage image = m_decode->result();
    m_decode->setFuture(QFuture<QImage>()); // no copy of the image stays in the watcher
    const QPixmap pixmap = image.isNull() ? QPixmap() : QPixmap::fromImage(image);
    // One that does not decode is remembered too, so it is not tried again while unchanged.
    if (index >= 0 && index < m_kept.size())
        m_kept[index] = Kept { m_decodeDigest, m_decodeValidators, pixmap };
    if (!pixmap.isNull())
        showImage(pixmap);
}

QPixmap Slider::fitted(const QImage& image) const
{
    // Without an area there is nothing to fit to: kept as it is until a resize.
    if (size().isEmpty())
        return QPixmap::fromImage(image);
    return coverFit(image, size(), devicePixelRatioF(), cornerRadius);
}

bool Slider::fitsBanner(const QPixmap& pixmap) const
{
    const qreal dpr = devicePixelRatioF();
    return size().isEmpty()
        || (pixmap.devicePixelRatioF() == dpr && pixmap.size() == QSize(qRound(width() * dpr), qRound(height() * dpr)));
}

void Slider::showImage(const QPixmap& image)
{
    nextPixmap = fitsBanner(image) ? image : fitted(image.toImage());
    m_shadedNext = QPixmap();
    if (currentPixmap.isNull()) {
        currentPixmap = nextPixmap;
        nextPixmap = QPixmap();
        m_base = QPixmap();
        fadeLevel = 0.0;
        update();
        return;
    }

    // A cross-fade still running is abandoned; its image has just been replaced.
    animation->stop();
    fadeLevel = 0.0;
    update();
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    disconnect(animation, nullptr, this, nullptr);
    connect(animation, &QPropertyAnimation::finished, this, [this] {
        currentPixmap = nextPixmap;
        nextPixmap = QPixmap();
        m_base = QPixmap();
        m_shadedNext = QPixmap();
        fadeLevel = 0.0;
        update();
    });
    animation->start(QAbstractAnimation::KeepWhenStopped);
}

void Slider::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    // The fitted images are fitted again; the downloads themselves are not kept.
    if (!currentPixmap.isNull() && !size().isEmpty())
        currentPixmap = fitted(currentPixmap.toImage());
    if (!nextPixmap.isNull() && !size().isEmpty())
        nextPixmap = fitted(nextPixmap.toImage());
    m_preparedSize = QSize();
    update();
}

void Slider::showEvent(QShowEvent* event)
{
    QLabel::showEvent(event);
    if (!timer->isActive())
        timer->start(m_settings.tickMs);
}

void Slider::hideEvent(QHideEvent* event)
{
    QLabel::hideEvent(event);
    // Nobody sees the banner (the window is hidden during play): no requests until it is shown again.
    timer->stop();
}

bool Slider::prepareLayers()
{
    const qreal dpr = devicePixelRatioF();
    const QSize physical(qRound(width() * dpr), qRound(height() * dpr));
    if (physical.isEmpty())
        return false;
    const QPainterPath area = roundedArea(QSizeF(size()), cornerRadius);

    if (m_preparedSize != size() || m_preparedRatio != dpr) {
        // Moved to a screen of another density: fit the images for it.
        for (QPixmap* pixmap : { &currentPixmap, &nextPixmap }) {
            if (!pixmap->isNull() && pixmap->devicePixelRatio() != dpr)
                *pixmap = fitted(pixmap->toImage());
        }

        // Light overall tint, darker band rising from the bottom, vignette at the edges.
        const int w = width();
        const int h = height();
        QImage shade = blankLayer(physical, dpr, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&shade);
        painter.setClipPath(area);
        painter.fillRect(rect(), QColor(0, 0, 0, int(shadeStrength * 125)));
        QLinearGradient band(0, 0.55 * h, 0, h - 1);
        band.setColorAt(0.0, QColor(0, 0, 0, 0));
        band.setColorAt(0.35, QColor(0, 0, 0, int(shadeStrength * 100)));
        band.setColorAt(1.0, QColor(0, 0, 0, int(shadeStrength * 350)));
        painter.fillRect(rect(), band);
        QRadialGradient vignette(QPointF((w - 1) / 2, (h - 1) / 2), 0.65 * std::max(w, h));
        vignette.setColorAt(0.7, QColor(0, 0, 0, 0));
        vignette.setColorAt(1.0, QColor(0, 0, 0, int(shadeStrength * 500)));
        painter.fillRect(rect(), vignette);
        painter.end();

        m_shade = QPixmap::fromImage(std::move(shade));
        m_base = QPixmap();
        m_shadedNext = QPixmap();
        m_preparedSize = size();
        m_preparedRatio = dpr;
    }

    if (m_base.isNull()) {
        QImage base = blankLayer(physical, dpr, QImage::Format_RGB32);
        QPainter painter(&base);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.fillRect(rect(), Background);
        painter.setClipPath(area);
        if (!currentPixmap.isNull())
            painter.drawPixmap(0, 0, currentPixmap);
        painter.drawPixmap(0, 0, m_shade);
        painter.end();
        m_base = QPixmap::fromImage(std::move(base));
    }

    if (!nextPixmap.isNull() && m_shadedNext.isNull()) {
        // The shading atop the image darkens it and keeps its alpha.
        QImage shadedNext = blankLayer(physical, dpr, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&shadedNext);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setClipPath(area);
        painter.drawPixmap(0, 0, nextPixmap);
        painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
        painter.drawPixmap(0, 0, m_shade);
        painter.end();
        m_shadedNext = QPixmap::fromImage(std::move(shadedNext));
    }
    return true;
}

void Slider::paintEvent(QPaintEvent*)
{
    if (!prepareLayers())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(0, 0, m_base);
    if (!m_shadedNext.isNull() && fadeLevel > 0.0) {
        painter.setOpacity(fadeLevel);
        painter.drawPixmap(0, 0, m_shadedNext);
    }
}
