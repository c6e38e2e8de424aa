// Paint cost of the news banner during a cross-fade at 1092 x 423: one frame
// of the slider against a widget that only draws the two fitted images (the
// shown one, and the incoming one at the fade's opacity), measured in the
// same run, alternating round by round. Also prints, for reference, a frame
// that draws the shading layer by layer every time.
// The pixel ratio is the screen's: run it with QT_SCALE_FACTOR=1.5 for 1.5.
#include "slider/slider.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QRadialGradient>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

const QSize BannerSize(1092, 423);
// The highest accepted quotient of the slider's median frame time and that of the two plain
// pixmaps; above it the program exits with 1.
const double Goal = 1.5;

// Paints with the given function; stands for a widget doing only that.
class PaintingWidget final : public QWidget {
public:
    explicit PaintingWidget(std::function<void(QPainter&)> paint)
        : m_paint(std::move(paint))
    {
        // Promises Qt that paintEvent covers the whole area, so no background is filled first and
        // none is timed.
        setAttribute(Qt::WA_OpaquePaintEvent);
        setFixedSize(BannerSize);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        m_paint(painter);
    }

private:
    std::function<void(QPainter&)> m_paint;
};

// Draws a striped 1280 x 500 gradient, saves it as a PNG in dir and returns its file URL, so the
// slider has images without any network.
QString writeNewsImage(const QString& dir, const QString& name, const QColor& colour)
{
    QImage image(1280, 500, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 1280, 500);
    gradient.setColorAt(0, colour);
    gradient.setColorAt(1, colour.darker(300));
    painter.fillRect(image.rect(), gradient);
    painter.setPen(QPen(Qt::white, 14));
    // Each stripe ends 500 pixels left of where it starts, so the starts run past the right edge
    // to 1280 + 500 = 1780; stopping at 1280 would leave the lower right corner bare.
    for (int x = 0; x < 1780; x += 40)
        painter.drawLine(x, 0, x - 500, 500);
    painter.end();
    const QString path = dir + QLatin1Char('/') + name;
    image.save(path, "PNG");
    return QUrl::fromLocalFile(path).toString();
}

// Keeps the event loop turning until the condition holds, since the slider needs events to get on
// with its loading. A condition that already holds returns at once; after about 20 seconds the
// answer is false.
bool waitFor(const std::function<bool()>& condition)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > 20000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// Takes a copy because it sorts. The 21 rounds give index 10, the middle one; an even count would
// give the upper of the two middle values, and an empty list is not allowed.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;

    SliderSettings settings;
    settings.images = QStringList { writeNewsImage(dir.path(), QStringLiteral("a.png"), QColor(34, 197, 94)),
        writeNewsImage(dir.path(), QStringLiteral("b.png"), QColor(90, 107, 245)) };
    settings.cacheDir = dir.filePath(QStringLiteral("cache"));
    // One hour, far longer than the run, so no tick changes the image while frames are timed.
    settings.tickMs = 3600000;
    Slider slider(settings, nullptr);
    slider.setFixedSize(BannerSize);
    // As long as the tick, so the fade cannot run out between its start and the pause below.
    slider.findChild<QPropertyAnimation*>()->setDuration(3600000);
    slider.show();
    if (!waitFor([&] { return !slider.shownImage().isNull(); }))
        return 1;
    const qreal dpr = slider.devicePixelRatioF();
    // Sized in physical pixels: at a ratio of 1.5 the banner becomes 1638 x 635. The ratio set on
    // the image next lets the painting code keep its logical coordinates.
    QImage target((QSizeF(BannerSize) * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    target.setDevicePixelRatio(dpr);
    slider.render(&target); // the shading and the shown image are prepared here
    // Called by name, so the compiler does not notice a renamed method: the call would fail at run
    // time and the wait below would end in exit code 1.
    QMetaObject::invokeMethod(&slider, "loadNextImage");
    if (!waitFor([&] { return !slider.incomingImage().isNull(); }))
        return 1;
    // Paused before the fade is set, as a running animation would overwrite the 0.5. Every timed
    // frame then shows the same blend.
    slider.findChild<QPropertyAnimation*>()->pause();
    slider.setFade(0.5);

    // The first frame of a new image prepares its shaded copy once.
    QElapsedTimer once;
    once.start();
    slider.render(&target);
    const double firstFrameMs = once.nsecsElapsed() / 1e6;

    const QPixmap shown = slider.shownImage();
    const QPixmap incoming = slider.incomingImage();
    // The lambdas hold the pixmaps by reference, so shown and incoming are declared first and
    // outlive both widgets.
    PaintingWidget twoPixmaps([&](QPainter& painter) {
        painter.drawPixmap(0, 0, shown);
        painter.setOpacity(0.5);
        painter.drawPixmap(0, 0, incoming);
    });
    PaintingWidget everyLayer([&](QPainter& painter) {
        const int w = BannerSize.width();
        const int h = BannerSize.height();
        const QRect all(0, 0, w, h);
        painter.fillRect(all, QColor(0x11, 0x13, 0x18));
        QPainterPath rounded;
        rounded.addRoundedRect(all, 16, 16, Qt::AbsoluteSize);
        painter.setClipPath(rounded);
        painter.drawPixmap(0, 0, shown);
        painter.setOpacity(0.5);
        painter.drawPixmap(0, 0, incoming);
        // Back to full opacity, or the shading layers below would be drawn at half strength.
        painter.setOpacity(1.0);
        painter.fillRect(all, QColor(0, 0, 0, 35));
        QLinearGradient band(0, 0.55 * h, 0, h - 1);
        band.setColorAt(0.0, QColor(0, 0, 0, 0));
        band.setColorAt(0.35, QColor(0, 0, 0, 28));
        band.setColorAt(1.0, QColor(0, 0, 0, 98));
        painter.fillRect(all, band);
        // The centre is a whole pixel, (545, 211), through integer division. The radius is 0.65 *
        // 1092 = 709.8, so darkening begins about 497 pixels from the centre: the left and right
        // ends get it, while the middle of the top edge, 211 away, stays clear.
        QRadialGradient vignette(QPointF((w - 1) / 2, (h - 1) / 2), 0.65 * std::max(w, h));
        vignette.setColorAt(0.7, QColor(0, 0, 0, 0));
        vignette.setColorAt(1.0, QColor(0, 0, 0, 140));
        painter.fillRect(all, vignette);
    });

    const int rounds = 21;
    const int frames = 30;
    // Renders the widget 30 times into the shared target and returns the mean milliseconds per
    // frame.
    auto timeFrames = [&](QWidget& widget) {
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < frames; ++i)
            widget.render(&target);
        return clock.nsecsElapsed() / 1e6 / frames;
    };
    for (QWidget* widget : std::initializer_list<QWidget*> { &slider, &twoPixmaps, &everyLayer })
        timeFrames(*widget); // warm-up
    std::vector<double> sliderMs, pixmapsMs, layersMs;
    for (int round = 0; round < rounds; ++round) {
        sliderMs.push_back(timeFrames(slider));
        pixmapsMs.push_back(timeFrames(twoPixmaps));
        layersMs.push_back(timeFrames(everyLayer));
    }

    const double frame = median(sliderMs);
    const double baseline = median(pixmapsMs);
    // Both medians come from the same run and the same target, so the machine's speed largely
    // cancels out and the goal can be a plain factor.
    const double ratio = frame / baseline;
    std::printf("pixel ratio %.2g, %dx%d physical pixels, median of %d rounds of %d frames\n", dpr, target.width(),
        target.height(), rounds, frames);
    std::printf("  slider cross-fade frame:         %.3f ms\n", frame);
    std::printf("  only the two fitted pixmaps:     %.3f ms\n", baseline);
    std::printf("  (every layer drawn each frame:   %.3f ms)\n", median(layersMs));
    std::printf("  (first frame of a new image:     %.3f ms, once: prepares its shaded copy)\n", firstFrameMs);
    std::printf("  ratio %.2f x (goal at most %.1f x): %s\n", ratio, Goal, ratio <= Goal ? "met" : "MISSED");
    // Exit code 1 also stands for a failed preparation above; only a missed goal prints the
    // figures first.
    return ratio <= Goal ? 0 : 1;
}
