/*
 * Drives a Slider widget against local web servers and checks which pictures it shows, how many
 * requests it sends, what it paints and how much memory it takes. A test builds PNG or
 * deliberately awkward bodies with the helpers below, serves them through nginx or a scripted
 * server, and creates a slider from settingsFor(). Time is then moved on either by calling tick()
 * or by a short timer interval, and the QTRY macros run the event loop until the slider has
 * reacted. Painting is judged by comparing a grab of the widget with a reference frame drawn from
 * the slider's own current images and fade. The temporary directory holding served files and disk
 * cache is renewed for each test row, so results don't depend on the order of tests.
 */
#include "slider/slider.h"
#include "tests/support/nginxserver.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testca.h"
#include "tests/support/testfiles.h"
#include "tests/support/userfolders.h"

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QLinearGradient>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QRadialGradient>
#include <QTemporaryDir>
#include <QTimer>
#include <QtEndian>
#include <QtTest>

#include <algorithm>

namespace {

const QSize BannerSize(1092, 423);
// The order counts: settingsFor() lists the URLs this way round, and the tests expect request i to
// be for path i % 3.
const QStringList ImagePaths
    = { QStringLiteral("/2.png"), QStringLiteral("/sa-mp-0000000.png"), QStringLiteral("/sa-mp-000.png") };
// Entry i colours the image served at path i. The three differ, so one pixel is enough to tell
// which image arrived.
const QVector<QColor> Colours = { QColor(34, 197, 94), QColor(90, 107, 245), QColor(245, 158, 11) };
// The tests count on connections to this port of the local host failing.
const QString Unreachable = QStringLiteral("https://127.0.0.1:9");
// One hour in milliseconds, far longer than a test waits. It also serves as an animation duration,
// where it makes a fade all but stand still.
const int NoTicks = 3600000; // the test ticks by hand
using Headers = QList<QPair<QByteArray, QByteArray>>;

// PNG is lossless, so a flat colour put in here can be compared exactly after the slider has
// decoded it.
QByteArray png(const QImage& image)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return data;
}

QByteArray png(const QSize& size, const QColor& colour)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    return png(image);
}

// A black and white image: tiny as a file whatever its size.
QByteArray monoPng(const QSize& size)
{
    // One bit per pixel keeps the test's own memory low: 20000 x 20000 takes 2500 bytes a row, 50
    // MB in all, against 1.6 GB at 32 bits.
    QImage image(size, QImage::Format_Mono);
    image.fill(0);
    return png(image);
}

// Reads in device pixels, since toImage() keeps the pixmap's full resolution. The centre lies
// clear of the rounded corners, which are transparent.
QColor centreOf(const QPixmap& pixmap)
{
    const QImage image = pixmap.toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

// The image that arrived last: fading in, or shown.
QPixmap latestImage(const Slider& slider)
{
    // During a cross-fade both images exist and the incoming one is newer. Once the fade has ended
    // the incoming image is null and the shown one is the latest.
    return slider.incomingImage().isNull() ? slider.shownImage() : slider.incomingImage();
}

// Calls the slot by name through the meta-object, so it need not be public. Slider and test share
// a thread, so the slot has run by the time this returns. A renamed slot makes invokeMethod return
// false and fails the test.
void tick(Slider& slider)
{
    QVERIFY(QMetaObject::invokeMethod(&slider, "loadNextImage"));
}

// The banner drawn layer by layer the plain way: background, rounded clip,
// shown image, incoming image at the fade's opacity, tint, band and vignette.
QImage layeredFrame(const Slider& slider)
{
    const qreal dpr = slider.devicePixelRatioF();
    const int w = slider.width();
    const int h = slider.height();
    // Sized in device pixels but painted in logical ones, through the ratio set below. At a ratio
    // of 1.25, 1092 x 423 becomes 1365 x 529, as 528.75 is rounded.
    QImage frame(qRound(w * dpr), qRound(h * dpr), QImage::Format_ARGB32_Premultiplied);
    frame.setDevicePixelRatio(dpr);
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRect all(0, 0, w, h);
    // Filled before the clip is set, so the background also covers the corners outside the rounded
    // rectangle. The layers that follow leave those corners alone.
    painter.fillRect(all, QColor(QStringLiteral("#111318")));
    QPainterPath rounded;
    rounded.addRoundedRect(all, 16, 16, Qt::AbsoluteSize);
    painter.setClipPath(rounded);
    if (!slider.shownImage().isNull())
        painter.drawPixmap(0, 0, slider.shownImage());
    if (!slider.incomingImage().isNull() && slider.fade() > 0.0) {
        painter.setOpacity(slider.fade());
        painter.drawPixmap(0, 0, slider.incomingImage());
        // Back to full opacity, or the shading below would be weakened by the fade as well.
        painter.setOpacity(1.0);
    }
    // Black at 35 of 255 takes about 14 % off each channel: 200 becomes about 173.
    painter.fillRect(all, QColor(0, 0, 0, 35));
    // Above its start a gradient repeats its first stop, here fully transparent, so filling the
    // whole area changes only the lower 45 %. At a height of 423 the band starts at about 233.
    QLinearGradient band(0, 0.55 * h, 0, h - 1);
    band.setColorAt(0.0, QColor(0, 0, 0, 0));
    band.setColorAt(0.35, QColor(0, 0, 0, 28));
    band.setColorAt(1.0, QColor(0, 0, 0, 98));
    painter.fillRect(all, band);
    // The division is between integers, so the centre falls on a whole pixel: 545, 211 for 1092 x
    // 423. The radius is then 709.8 and darkening starts at 0.7 of it, about 497 from the centre.
    // That reaches the left and right ends but not the middle of the top or bottom edge.
    QRadialGradient vignette(QPointF((w - 1) / 2, (h - 1) / 2), 0.65 * qMax(w, h));
    vignette.setColorAt(0.7, QColor(0, 0, 0, 0));
    vignette.setColorAt(1.0, QColor(0, 0, 0, 140));
    painter.fillRect(all, vignette);
    return frame;
}

// The largest difference of one colour channel between a and b, with where it is.
QString largestDifference(const QImage& a, const QImage& b, int* largest)
{
    *largest = 0;
    QPoint where;
    // Both are brought to one 32-bit layout, so that the scan lines can be read as QRgb and the
    // channels compared directly.
    const QImage left = a.convertToFormat(QImage::Format_ARGB32);
    const QImage right = b.convertToFormat(QImage::Format_ARGB32);
    // Reported as the greatest possible difference, so a caller that only checks its tolerance
    // fails too.
    if (left.size() != right.size()) {
        *largest = 255;
        return QStringLiteral("sizes differ");
    }
    for (int y = 0; y < left.height(); ++y) {
        const auto* l = reinterpret_cast<const QRgb*>(left.constScanLine(y));
        const auto* r = reinterpret_cast<const QRgb*>(right.constScanLine(y));
        for (int x = 0; x < left.width(); ++x) {
            // The worst channel counts, not the sum: (34, 197, 94) against (36, 197, 90) gives 4.
            const int d = std::max({ std::abs(qRed(l[x]) - qRed(r[x])), std::abs(qGreen(l[x]) - qGreen(r[x])),
                std::abs(qBlue(l[x]) - qBlue(r[x])), std::abs(qAlpha(l[x]) - qAlpha(r[x])) });
            // Strictly greater, so the first of several equal maxima, reading row by row, is the
            // one reported.
            if (d > *largest) {
                *largest = d;
                where = QPoint(x, y);
            }
        }
    }
    // In device pixels. Equal images give "0 at 0,0".
    return QStringLiteral("%1 at %2,%3").arg(*largest).arg(where.x()).arg(where.y());
}

// Tells whether a fitted pixmap has its rounded corners cut out and still reaches all four edges.
bool cornersTransparent(const QPixmap& pixmap)
{
    const QImage image = pixmap.toImage();
    const int r = image.width() - 1;
    const int b = image.height() - 1;
    // The point 2,2 shows that more than the outermost pixel is cut: with a radius of 16 it lies
    // 19.8 from the arc's centre at 16,16, so outside the curve.
    for (const QPoint& corner : { QPoint(0, 0), QPoint(r, 0), QPoint(0, b), QPoint(r, b), QPoint(2, 2) }) {
        if (image.pixelColor(corner).alpha() != 0)
            return false;
    }
    // The middles of the edges must be opaque, which fails if the image was fitted with a gap on
    // any side.
    for (const QPoint& edge : { QPoint(r / 2, 0), QPoint(0, b / 2), QPoint(r, b / 2), QPoint(r / 2, b) }) {
        if (image.pixelColor(edge).alpha() != 255)
            return false;
    }
    return true;
}

// Peak resident memory of this process, reset to the present: the growth a
// step causes is then peakGrowth() after it. Linux only (/proc).
class PeakMemory {
public:
    bool reset()
    {
        // Writing 5 to this file makes the kernel set the process's peak (VmHWM) back to its
        // current resident size.
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
            return false;
        // The write is buffered and reaches the kernel only here, so closing must come before the
        // starting value is read.
        clear.close();
        // A failed read gives -1, which makes reset() return false and lets the caller skip the
        // test.
        m_start = statusKib("VmRSS:");
        return m_start > 0;
    }
    // Both values are in KiB and the division drops the remainder: from 80000 to a peak of 180000
    // is 97 MiB. Meaningful only after reset() has returned true.
    qint64 growthMiB() const { return (statusKib("VmHWM:") - m_start) / 1024; }

private:
    static qint64 statusKib(const QByteArray& field)
    {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray& line : status.readAll().split('\n')) {
            // A line looks like "VmRSS:", blanks, "81234 kB". Trimming what follows the name and
            // splitting at the space leaves the number first.
            if (line.startsWith(field))
                return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
        }
        return -1;
    }
    qint64 m_start = 0;
};

// Writes deflate's bit stream: fields from the least significant bit, Huffman codes from the most.
class BitWriter {
public:
    // The value must fit in count bits, as nothing masks it and extra bits would spill into the
    // next field. Fewer than 8 bits remain pending between calls, so 32 more always fit in the 64.
    // For example bits(1, 1), bits(2, 2) and bits(29, 5) together make the byte 1 + 4 + 232 = 237.
    void bits(quint32 value, int count)
    {
        m_pending |= quint64(value) << m_count;
        m_count += count;
        while (m_count >= 8) {
            m_out.append(char(m_pending & 0xff));
            m_pending >>= 8;
            m_count -= 8;
        }
    }
    // Feeds the code in one bit at a time, highest first, so code(2, 2) writes a 1 and then a 0.
    // Passing the same value to bits() would reverse it.
    void code(quint32 code, int length)
    {
        for (int i = length - 1; i >= 0; --i)
            bits((code >> i) & 1, 1);
    }
    // Pads the last byte with zero bits. To be called once, at the end: the pending bits aren't
    // cleared, so a second call would append them again.
    QByteArray finish()
    {
        if (m_count > 0)
            m_out.append(char(m_pending & 0xff));
        return m_out;
    }

private:
    QByteArray m_out;
    quint64 m_pending = 0;
    int m_count = 0;
};

// A gzip body that inflates to about inflated zero bytes at 1000 to 1 (one
// dynamic block: a zero, then copies of 258 bytes at distance 1 in two bits
// each). Its check value is wrong, which only its very end would show.
QByteArray gzipBomb(qint64 inflated)
{
    BitWriter w;
    w.bits(1, 1); // last block
    w.bits(2, 2); // dynamic codes
    w.bits(29, 5); // 286 literal/length codes
    w.bits(0, 5); // 1 distance code
    w.bits(14, 4); // 18 code length codes, in deflate's order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1
    // Three bits for each of the 18 entries. The nonzero ones fall on symbols 18 (length 1), 2 and
    // 1 (length 2 each), which is a complete code.
    for (int length : { 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2 })
        w.bits(length, 3);
    // Code lengths (18 -> "0", 1 -> "10", 2 -> "11"): literal 0 and end of block 2, length 258 1, distance 1 1.
    w.code(3, 2); // symbol 0: 2
    w.code(0, 1); // symbols 1-138: 0
    // Symbol 18 stands for 11 zeros plus the number in its seven extra bits: 127 gives 138, 106
    // gives 117 and 17 gives 28. With the length of symbol 0 in front, the first two runs end just
    // before symbol 256.
    w.bits(127, 7);
    w.code(0, 1); // 139-255: 0
    w.bits(106, 7);
    w.code(3, 2); // 256: 2
    w.code(0, 1); // 257-284: 0
    w.bits(17, 7);
    w.code(2, 2); // 285: 1
    w.code(2, 2); // distance 0: 1
    // Literal 0 is "10", end of block "11", length 258 "0", distance 1 "0".
    w.code(2, 2);
    // Two zero bits are one copy: length 258, then distance 1. Counting starts at 1 for the
    // literal already written. For 1 GiB this makes 4,161,790 copies, 1,073,741,821 bytes once
    // inflated, from about 1.04 MB of codes.
    for (qint64 done = 1; done + 258 <= inflated; done += 258)
        w.code(0, 2);
    w.code(3, 2);
    // The length is given because the header contains zero bytes, at which a plain C string would
    // end.
    QByteArray gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    gzip += w.finish();
    gzip += QByteArray(4, '\0'); // CRC-32
    // The gzip trailer holds the inflated length modulo 2^32, lowest byte first.
    const quint32 size = qToLittleEndian(quint32(inflated));
    gzip += QByteArray(reinterpret_cast<const char*>(&size), 4);
    return gzip;
}

quint32 crc32(const QByteArray& data)
{
    quint32 crc = 0xffffffff;
    for (const char byte : data) {
        // Without the cast a byte of 0x80 or more would be sign-extended where char is signed, and
        // would flip the upper 24 bits as well.
        crc ^= quint8(byte);
        // The mask is all ones when the lowest bit is set and zero otherwise, so the polynomial is
        // applied only when a 1 is shifted out.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320 & (0u - (crc & 1)));
    }
    return ~crc;
}

// Lays out length, type, data and checksum. The length counts the data alone, while the checksum
// covers type and data but not the length. "vnDr" with "hola" gives 16 bytes with a length of 4. A
// correct checksum matters: otherwise a reader could reject the chunk for that instead of for what
// the test is about.
QByteArray pngChunk(const QByteArray& type, const QByteArray& data)
{
    QByteArray chunk(4, '\0');
    qToBigEndian(quint32(data.size()), chunk.data());
    chunk += type + data;
    QByteArray crc(4, '\0');
    qToBigEndian(crc32(type + data), crc.data());
    return chunk + crc;
}

// png with chunks inserted before its first chunk after the header (before
// the pixels) or before its end.
QByteArray withChunks(const QByteArray& png, const QByteArray& chunks, bool beforePixels)
{
    // 33 bytes come before the first chunk after the header: the signature of 8, then 4 + 4 + 13 +
    // 4 for the header chunk. The closing chunk has no data and takes the last 12 bytes.
    const int at = beforePixels ? 8 + 25 : png.size() - 12;
    return png.left(at) + chunks + png.mid(at);
}

} // namespace

class TestSlider : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void firstImageAtOnceLaterOnesFade();
    void rotation_data();
    void rotation();
    void stalledServerGetsOneRequest();
    void timedOutRequestsMoveOn();
    void oversizedImagesSkipped_data();
    void oversizedImagesSkipped();
    void resizeRefits_data();
    void resizeRefits();
    void paintedFrameMatchesLayers_data();
    void paintedFrameMatchesLayers();
    void cachedImagesShownWithoutServer();
    void codedAnswersNotInflated_data();
    void codedAnswersNotInflated();
    void pngTextNotRead_data();
    void pngTextNotRead();
    void freshImagesNotAskedAgain_data();
    void freshImagesNotAskedAgain();
    void hiddenBannerAsksNothing();

private:
    // The three images, or what the row puts in their place.
    QString serve(const QVector<QByteArray>& bodies);
    // By default the timer never fires within a test and a request has 30 s, so tests that want
    // ticks or timeouts must ask for them.
    SliderSettings settingsFor(const QString& baseUrl, int tickMs = NoTicks, int timeoutMs = 30000) const;
    // A slider of the banner's size on screen, with its cross-fade held until it is resumed.
    static void showBanner(Slider& slider, const QSize& size = BannerSize);
    // Waits for two images, the second one fading in and held at fade.
    static void holdCrossFade(Slider& slider, double fade);

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestSlider::initTestCase()
{
    // Runs once, before the tests; if it fails, QtTest runs none of them. The authority has to
    // exist before the process can be told to trust it.
    QVERIFY2(TestCa::ensure(), qPrintable(TestCa::errorText()));
    QVERIFY(TestCa::trustInProcess());
}

void TestSlider::init()
{
    // Runs before each test and each data row. Replacing the pointer deletes the previous
    // directory with its served files and cache, so no image cached by an earlier row can be shown
    // by mistake.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

QString TestSlider::serve(const QVector<QByteArray>& bodies)
{
    const QString root = m_dir->filePath(QStringLiteral("www"));
    for (int i = 0; i < ImagePaths.size(); ++i) {
        // A null body writes no file, so that path is missing on the server; this is what {} means
        // in the calls. The vector needs one entry per path, null or not.
        if (!bodies.at(i).isNull())
            writeFile(root + ImagePaths.at(i), bodies.at(i));
    }
    return root;
}

SliderSettings TestSlider::settingsFor(const QString& baseUrl, int tickMs, int timeoutMs) const
{
    SliderSettings settings;
    for (const QString& path : ImagePaths)
        settings.images << baseUrl + path;
    // The same directory throughout a test row, so two sliders made in one test share their cache.
    settings.cacheDir = m_dir->filePath(QStringLiteral("cache"));
    settings.tickMs = tickMs;
    settings.requestTimeoutMs = timeoutMs;
    return settings;
}

// Finds the animation among the slider's children, so it has to remain a child object of the
// slider. Must come before the first cross-fade the test wants to hold.
void TestSlider::showBanner(Slider& slider, const QSize& size)
{
    slider.setFixedSize(size);
    slider.show();
    // Cross-fades last until the test moves them on.
    slider.findChild<QPropertyAnimation*>()->setDuration(NoTicks);
}

// Goes through the slider's normal path: first image shown, a tick, second image incoming. A
// failed wait returns from this helper only, so callers check QTest::currentTestFailed() before
// going on.
void TestSlider::holdCrossFade(Slider& slider, double fade)
{
    QTRY_VERIFY(!slider.shownImage().isNull());
    tick(slider);
    QTRY_VERIFY(!slider.incomingImage().isNull());
    // Paused before the fade is set, as a running animation would overwrite the value at its next
    // step.
    slider.findChild<QPropertyAnimation*>()->pause();
    slider.setFade(fade);
}

void TestSlider::firstImageAtOnceLaterOnesFade()
{
    // The third path has no file. It isn't asked for here: the slider makes the first request
    // itself and the one tick makes the second.
    NginxServer server(serve({ png(QSize(1280, 500), Colours[0]), png(QSize(1280, 500), Colours[1]), {} }));
    VENDRAMORIA_START_NGINX(server);
    // Declared before the slider, so that it outlives the animation whose signal writes to it.
    QVector<double> fades;
    Slider slider(settingsFor(server.baseUrl()), nullptr);
    // Not done through showBanner(), because this test needs the cross-fade to run to its end at
    // its own speed.
    slider.setFixedSize(BannerSize);
    slider.show();
    auto* animation = slider.findChild<QPropertyAnimation*>();
    connect(animation, &QVariantAnimation::valueChanged, this, [&](const QVariant& v) { fades << v.toDouble(); });

    const qreal dpr = slider.devicePixelRatioF();
    // A run with a scale factor set should really be scaled; otherwise the size checks below would
    // quietly test a ratio of 1 again.
    if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR"))
        QCOMPARE(dpr, qEnvironmentVariable("QT_SCALE_FACTOR").toDouble());
    const QSize physical = (QSizeF(BannerSize) * dpr).toSize();

    QTRY_VERIFY(!slider.shownImage().isNull());
    QCOMPARE(centreOf(slider.shownImage()), Colours[0]);
    QCOMPARE(slider.shownImage().size(), physical);
    QCOMPARE(slider.shownImage().devicePixelRatioF(), dpr);
    // The first image has nothing to fade from, so it must appear without the animation producing
    // a single value.
    QVERIFY(slider.incomingImage().isNull());
    QCOMPARE(slider.property("fade").toDouble(), 0.0);
    QVERIFY(fades.isEmpty());

    tick(slider);
    QTRY_VERIFY(!slider.incomingImage().isNull());
    QCOMPARE(centreOf(slider.incomingImage()), Colours[1]);
    QCOMPARE(slider.incomingImage().size(), physical);
    QCOMPARE(centreOf(slider.shownImage()), Colours[0]);
    // The end of the fade: the incoming image has become the shown one, its slot is empty and the
    // fade is back at 0.
    QTRY_VERIFY(slider.incomingImage().isNull());
    QCOMPARE(centreOf(slider.shownImage()), Colours[1]);
    QCOMPARE(slider.fade(), 0.0);
    QVERIFY2(fades.size() >= 2, qPrintable(QString::number(fades.size())));
    QCOMPARE(fades.first(), 0.0);
    // The last animated value is 1 although fade() is 0 by now, so the reset must not pass through
    // the animation.
    QCOMPARE(fades.last(), 1.0);
    QVERIFY(std::is_sorted(fades.cbegin(), fades.cend()));

    // Both passed through the disk cache.
    QVERIFY(slider.findChild<QNetworkDiskCache*>()->cacheSize() > 0);
}

void TestSlider::rotation_data()
{
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<QVector<bool>>("isImage");
    QTest::newRow("all unreachable") << false << QVector<bool> { false, false, false };
    QTest::newRow("one is not an image") << true << QVector<bool> { true, false, true };
    QTest::newRow("one is missing, one not an image") << true << QVector<bool> { false, true, false };
}

void TestSlider::rotation()
{
    QFETCH(bool, reachable);
    QFETCH(QVector<bool>, isImage);
    QVector<QByteArray> bodies;
    for (int i = 0; i < ImagePaths.size(); ++i) {
        // Path 0 gets no file at all and the others an HTML page under a .png name, so the last
        // row covers both a missing file and one that can't be decoded.
        if (isImage.at(i))
            bodies << png(QSize(640, 250), Colours.at(i));
        else
            bodies << (i == 0 ? QByteArray() : QByteArrayLiteral("<html>no image here</html>"));
    }
    NginxServer server(serve(bodies));
    VENDRAMORIA_START_NGINX(server);

    Slider slider(settingsFor(reachable ? server.baseUrl() : Unreachable), nullptr);
    slider.setFixedSize(BannerSize);
    auto* animation = slider.findChild<QPropertyAnimation*>();
    // Keeps a cross-fade from ending during the test, so the newest image stays where
    // latestImage() looks first.
    animation->setDuration(NoTicks);
    QStringList paths;
    connect(slider.findChild<QNetworkAccessManager*>(), &QNetworkAccessManager::finished, &slider,
        [&](QNetworkReply* reply) { paths << reply->url().path(); });
    // An image arrives: the first is shown, every later one starts a cross-fade (the same one again too).
    int shown = 0;
    // (The slider drops every connection from its animation to itself.)
    connect(animation, &QAbstractAnimation::stateChanged, this, [&](QAbstractAnimation::State state) {
        if (state == QAbstractAnimation::Running)
            ++shown;
    });
    // Each answer in turn, and the colour of the image it brought (invalid: none).
    QVector<QColor> arrived;
    int seen = 0;
    // Seven answers are two full turns and the start of a third, which shows the wrap from the
    // last path to the first twice. The slider makes the first request itself, hence no tick for i
    // = 0.
    for (int i = 0; i < 7; ++i) {
        if (i > 0)
            tick(slider);
        // The previous request must be over, since the slider has only one out at a time and a
        // tick during it would not start another.
        QTRY_VERIFY(!slider.busy());
        // Counts the images so far: the first one shown plus the cross-fades started since. In the
        // last row it goes 0, 1, 1, 1, 2, 2, 2, so only answers 1 and 4 are taken to have brought
        // an image.
        const int now = shown + (slider.shownImage().isNull() ? 0 : 1);
        arrived << (now != seen ? centreOf(latestImage(slider)) : QColor());
        seen = now;
    }
    // One finished reply per step: a failure neither stops the rotation nor is retried before the
    // next tick.
    QCOMPARE(paths.size(), arrived.size());
    for (int i = 0; i < arrived.size(); ++i) {
        QCOMPARE(paths.at(i), ImagePaths.at(i % 3));
        QCOMPARE(arrived.at(i), reachable && isImage.at(i % 3) ? Colours.at(i % 3) : QColor());
    }
    if (!reachable) {
        // Background and shading only.
        QVERIFY(slider.shownImage().isNull());
        int largest = 0;
        // grab() renders the widget although it is never shown in this test.
        const QString where = largestDifference(slider.grab().toImage(), layeredFrame(slider), &largest);
        QVERIFY2(largest <= 3, qPrintable(where));
    }
}

void TestSlider::stalledServerGetsOneRequest()
{
    ScriptedHttpServer server;
    QVERIFY(server.start());
    ScriptedResponse silent;
    silent.noResponse = true;
    for (const QString& path : ImagePaths)
        server.setRoute(path, silent);

    int ticks = 0;
    // Ten ticks take about 300 ms, well inside the default timeout of 30 s, so the first request
    // is still out when the counts are checked.
    Slider slider(settingsFor(server.baseUrl(), 30), nullptr);
    slider.setFixedSize(BannerSize);
    connect(slider.findChild<QTimer*>(), &QTimer::timeout, &slider, [&] { ++ticks; });
    QTRY_VERIFY(ticks >= 10);
    QCOMPARE(server.totalRequestCount(), 1);
    QCOMPARE(server.openConnections(), 1);
    QVERIFY(slider.shownImage().isNull());
}

void TestSlider::timedOutRequestsMoveOn()
{
    ScriptedHttpServer server;
    QVERIFY(server.start());
    const QByteArray image = png(QSize(640, 250), Colours[2]);
    ScriptedResponse silent;
    silent.noResponse = true;
    ScriptedResponse stalled = ScriptedResponse::ok(image);
    // Headers and 100 bytes arrive, then nothing. The timeout must therefore also end an answer
    // that has begun, not just one that never starts.
    stalled.stallAfterBytes = 100;
    server.setRoute(ImagePaths[0], silent);
    server.setRoute(ImagePaths[1], stalled);
    server.setRoute(ImagePaths[2], ScriptedResponse::ok(image));

    int finished = 0;
    QVector<QNetworkReply::NetworkError> errors;
    int overlaps = 0;
    // Ticks come every 30 ms and a request may take 400 ms, so many ticks pass during each of the
    // two silent ones.
    Slider slider(settingsFor(server.baseUrl(), 30, 400), nullptr);
    slider.setFixedSize(BannerSize);
    auto* manager = slider.findChild<QNetworkAccessManager*>();
    connect(manager, &QNetworkAccessManager::finished, &slider, [&](QNetworkReply* reply) {
        ++finished;
        errors << reply->error();
    });
    connect(slider.findChild<QTimer*>(), &QTimer::timeout, &slider, [&] {
        // One request more than the finished ones is the one now out. With two finished, a third
        // is normal and a fourth would be an overlap.
        if (server.totalRequestCount() > finished + 1)
            ++overlaps;
    });

    QTRY_VERIFY(!slider.shownImage().isNull());
    QCOMPARE(centreOf(slider.shownImage()), Colours[2]);
    QStringList paths;
    for (const RecordedRequest& request : server.requests())
        paths << request.path;
    // Only the first three are compared, because the timer keeps running and may have asked for
    // more by now.
    QCOMPARE(paths.mid(0, 3), ImagePaths);
    QVERIFY(errors.size() >= 3);
    QVERIFY(errors[0] != QNetworkReply::NoError);
    QVERIFY(errors[1] != QNetworkReply::NoError);
    QCOMPARE(errors[2], QNetworkReply::NoError);
    QCOMPARE(overlaps, 0);
}

void TestSlider::oversizedImagesSkipped_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("shown");
    // Not one of Colours, so it can't be confused with the second image the test loads afterwards.
    const QColor red(200, 30, 30);
    QTest::newRow("declares 20000 x 20000") << monoPng(QSize(20000, 20000)) << false;
    QTest::newRow("wider than 8192") << monoPng(QSize(8193, 1)) << false;
    // A valid small PNG followed by padding, so only the size of the answer can be the reason to
    // skip it. The next row pads to exactly 16,777,216 bytes, which is still accepted.
    QTest::newRow("answer over 16 MiB") << png(QSize(64, 64), red) + QByteArray(16 * 1024 * 1024, '\0') << false;
    QTest::newRow("answer of 16 MiB") << png(QSize(64, 64), red).leftJustified(16 * 1024 * 1024, '\0') << true;
    // Scaling the whole of it until 1 pixel fills a width of 1092 would give 8,736,000 rows, so
    // being within bounds doesn't make it cheap to fit carelessly.
    QTest::newRow("very narrow, within bounds") << png(QSize(1, 8000), red) << true;
    QTest::newRow("very flat, within bounds") << png(QSize(8000, 1), red) << true;
    QTest::newRow("larger than the banner") << png(QSize(4000, 3000), red) << true;
    // Each side is within 8192, yet at 32 bits a pixel the image would need 256 MiB.
    QTest::newRow("8192 x 8192, beyond the decode budget") << monoPng(QSize(8192, 8192)) << false;
}

void TestSlider::oversizedImagesSkipped()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, shown);
    NginxServer server(serve({ body, png(QSize(640, 250), Colours[1]), {} }));
    VENDRAMORIA_START_NGINX(server);
    Slider slider(settingsFor(server.baseUrl()), nullptr);
    showBanner(slider);
    QTRY_VERIFY(!slider.busy());
    QCOMPARE(!slider.shownImage().isNull(), shown);
    if (shown) {
        QCOMPARE(centreOf(slider.shownImage()), QColor(200, 30, 30));
        QCOMPARE(slider.shownImage().size(), (QSizeF(BannerSize) * slider.devicePixelRatioF()).toSize());
    }
    // The next image comes as usual.
    tick(slider);
    QTRY_VERIFY(!slider.busy());
    // After a skipped image this is the first one shown, after an accepted one it is fading in;
    // latestImage() covers both.
    QCOMPARE(centreOf(latestImage(slider)), Colours[1]);
}

void TestSlider::resizeRefits_data()
{
    QTest::addColumn<QSize>("size");
    // The banner is about 2.58 times as wide as high, these sizes 2 and 1.4 times. Fitting again
    // therefore needs another cut of the image, not just another scale.
    QTest::newRow("smaller") << QSize(600, 300);
    QTest::newRow("larger, other shape") << QSize(1400, 1000);
}

void TestSlider::resizeRefits()
{
    QFETCH(QSize, size);
    NginxServer server(serve({ png(QSize(1280, 500), Colours[0]), png(QSize(1280, 500), Colours[1]), {} }));
    VENDRAMORIA_START_NGINX(server);
    Slider slider(settingsFor(server.baseUrl()), nullptr);
    showBanner(slider);
    holdCrossFade(slider, 0.5);
    // A failed wait inside holdCrossFade() doesn't end this function, and the checks below need
    // both images.
    if (QTest::currentTestFailed())
        return;
    QVERIFY(cornersTransparent(slider.shownImage()));

    slider.setFixedSize(size);
    const QSize physical = (QSizeF(size) * slider.devicePixelRatioF()).toSize();
    // Waits, as the new fit need not be ready when setFixedSize() returns.
    QTRY_COMPARE(slider.shownImage().size(), physical);
    // Both layers must follow the resize, or they would no longer cover each other for the rest of
    // the fade.
    for (const QPixmap& fitted : { slider.shownImage(), slider.incomingImage() }) {
        QCOMPARE(fitted.size(), physical);
        QVERIFY(cornersTransparent(fitted));
    }
    QCOMPARE(centreOf(slider.shownImage()), Colours[0]);
    QCOMPARE(centreOf(slider.incomingImage()), Colours[1]);
}

void TestSlider::paintedFrameMatchesLayers_data()
{
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<double>("fade"); // < 0: one image shown, no cross-fade
    QTest::addColumn<int>("alpha"); // of the images
    QTest::newRow("no image") << false << -1.0 << 255;
    QTest::newRow("one image") << true << -1.0 << 255;
    QTest::newRow("cross-fade at 0.3") << true << 0.3 << 255;
    QTest::newRow("cross-fade at 0.85") << true << 0.85 << 255;
    QTest::newRow("translucent images at 0.5") << true << 0.5 << 120;
}

void TestSlider::paintedFrameMatchesLayers()
{
    QFETCH(bool, reachable);
    QFETCH(double, fade);
    QFETCH(int, alpha);
    // Stripes, so that every part of the frame differs from its neighbours.
    QVector<QByteArray> bodies;
    for (int i = 0; i < 2; ++i) {
        QImage image(1280, 500, QImage::Format_ARGB32);
        QPainter painter(&image);
        // Even stripes have the third colour in both images, odd ones the image's own. During a
        // cross-fade only the odd stripes change, so a wrong opacity or an offset shows up in the
        // comparison.
        for (int x = 0; x < image.width(); x += 20) {
            QColor colour = (x / 20) % 2 ? Colours.at(i) : Colours.at(2);
            colour.setAlpha(alpha);
            painter.fillRect(QRect(x, 0, 20, image.height()), colour);
        }
        // The painter has to be finished before the image is encoded.
        painter.end();
        bodies << png(image);
    }
    bodies << QByteArray();
    NginxServer server(serve(bodies));
    VENDRAMORIA_START_NGINX(server);
    Slider slider(settingsFor(reachable ? server.baseUrl() : Unreachable), nullptr);
    showBanner(slider);
    // A fade of 0 or more needs two images, -1 with a server waits for the first one, and -1
    // without a server grabs at once, as no image will come.
    if (fade >= 0.0) {
        holdCrossFade(slider, fade);
        if (QTest::currentTestFailed())
            return;
    } else if (reachable)
        QTRY_VERIFY(!slider.shownImage().isNull());

    int largest = 0;
    const QImage painted = slider.grab().toImage();
    QCOMPARE(painted.size(), (QSizeF(BannerSize) * slider.devicePixelRatioF()).toSize());
    // The reference is drawn from the slider's state right after the grab, with no waiting in
    // between, so both show the same images and fade.
    const QString where = largestDifference(painted, layeredFrame(slider), &largest);
    // A difference of 3 in 255 leaves room for rounding in the blending, not for a missing layer.
    QVERIFY2(largest <= 3, qPrintable(where));
}

void TestSlider::cachedImagesShownWithoutServer()
{
    const QString root = serve({ png(QSize(640, 250), Colours[0]), {}, {} });
    // An image unchanged for a year stays fresh in the cache for weeks.
    QFile file(root + ImagePaths[0]);
    // The file must be open for its time to be set. ReadWrite leaves the contents as they are,
    // where WriteOnly alone would empty it.
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addYears(-1), QFileDevice::FileModificationTime));
    file.close();
    QString baseUrl;
    {
        // The inner block ends server and slider together, the slider first. The address is kept
        // outside because cache entries go by URL.
        NginxServer server(root);
        VENDRAMORIA_START_NGINX(server);
        baseUrl = server.baseUrl();
        Slider slider(settingsFor(baseUrl), nullptr);
        QTRY_VERIFY(!slider.shownImage().isNull());
    }
    // Same URLs and same cache directory, but the server is gone: the image can only come from
    // disk.
    Slider slider(settingsFor(baseUrl), nullptr);
    slider.setFixedSize(BannerSize);
    QTRY_VERIFY(!slider.shownImage().isNull());
    QCOMPARE(centreOf(slider.shownImage()), Colours[0]);
}

void TestSlider::codedAnswersNotInflated_data()
{
    QTest::addColumn<QByteArray>("coding");
    QTest::addColumn<bool>("withLength");
    QTest::newRow("gzip") << QByteArray("gzip") << true;
    // Without a declared length the slider can't judge the size from the headers.
    QTest::newRow("gzip, no Content-Length") << QByteArray("gzip") << false;
    QTest::newRow("deflate") << QByteArray("deflate") << true;
}

void TestSlider::codedAnswersNotInflated()
{
    QFETCH(QByteArray, coding);
    QFETCH(bool, withLength);
    // About 1 MB on the wire, 1 GiB once inflated.
    const QByteArray bomb = gzipBomb(qint64(1) << 30);
    ScriptedHttpServer server;
    QVERIFY(server.start());
    ScriptedResponse coded = ScriptedResponse::ok(bomb).header("Content-Encoding", coding);
    coded.omitContentLength = !withLength;
    server.setRoute(ImagePaths[0], coded);
    server.setRoute(ImagePaths[1], ScriptedResponse::ok(png(QSize(640, 250), Colours[1])));

    PeakMemory memory;
    // Measured from here, so the body built above is not counted. Without the reset an earlier
    // test's peak would be.
    if (!memory.reset())
        QSKIP("no /proc/self/clear_refs here");
    Slider slider(settingsFor(server.baseUrl()), nullptr);
    showBanner(slider);
    QTRY_VERIFY(!slider.busy());
    QVERIFY(slider.shownImage().isNull());
    // The slider asks for no coding and the server sends one regardless. Setting this header
    // itself also keeps Qt from inflating the answer automatically.
    QCOMPARE(server.requests().value(0).header("Accept-Encoding"), QByteArray("identity"));
    tick(slider);
    QTRY_VERIFY(!slider.shownImage().isNull());
    QCOMPARE(centreOf(slider.shownImage()), Colours[1]);
    // Far below the 1 GiB that inflating the whole body would take, with room left for ordinary
    // decoding and painting.
    QVERIFY2(memory.growthMiB() < 100, qPrintable(QStringLiteral("%1 MiB").arg(memory.growthMiB())));
}

void TestSlider::pngTextNotRead_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("shown");
    const QByteArray image = png(QSize(640, 250), Colours[0]);
    // 7.5 MB of text in 7 KB, a hundred times.
    const QByteArray text = qCompress(QByteArray(7500000, 'a'), 9).mid(4);
    QByteArray zTXt, iTXt;
    for (int i = 0; i < 100; ++i) {
        // Lengths are explicit because of the zero bytes. 9 is the keyword's 7 plus its terminator
        // and the compression method; 12 for the second kind adds a flag saying the text is
        // compressed and two empty strings. Inflated, the hundred chunks come to 750 MB.
        zTXt += pngChunk("zTXt", QByteArray("Comment\0\0", 9) + text);
        iTXt += pngChunk("iTXt", QByteArray("Comment\0\1\0\0\0", 12) + text);
    }
    QTest::newRow("compressed text before the pixels") << withChunks(image, zTXt, true) << true;
    QTest::newRow("international text before the pixels") << withChunks(image, iTXt, true) << true;
    QTest::newRow("compressed text after the pixels") << withChunks(image, zTXt, false) << true;
    QTest::newRow("private chunk") << withChunks(image, pngChunk("vnDr", "hola"), true) << true;
    QByteArray pastTheEnd = withChunks(image, zTXt, true);
    // The first chunk after the header claims 2 GiB.
    pastTheEnd.replace(8 + 25, 4, QByteArray::fromHex("7fffffff"));
    QTest::newRow("chunk past the end") << pastTheEnd << false;
    // Drops the second half of the 12-byte closing chunk. The pixels are complete, yet the file
    // must be refused.
    QTest::newRow("cut in a chunk") << image.left(image.size() - 6) << false;
}

void TestSlider::pngTextNotRead()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, shown);
    ScriptedHttpServer server;
    QVERIFY(server.start());
    server.setRoute(ImagePaths[0], ScriptedResponse::ok(body));

    PeakMemory memory;
    if (!memory.reset())
        QSKIP("no /proc/self/clear_refs here");
    Slider slider(settingsFor(server.baseUrl()), nullptr);
    showBanner(slider);
    QTRY_VERIFY(!slider.busy());
    QCOMPARE(!slider.shownImage().isNull(), shown);
    if (shown)
        QCOMPARE(centreOf(slider.shownImage()), Colours[0]);
    QVERIFY2(memory.growthMiB() < 100, qPrintable(QStringLiteral("%1 MiB").arg(memory.growthMiB())));
}

void TestSlider::freshImagesNotAskedAgain_data()
{
    QTest::addColumn<Headers>("headers");
    QTest::addColumn<int>("requests"); // after the image was shown twice
    // The C locale gives English day and month names whatever the user's language, as HTTP dates
    // require. The time is taken in UTC to match the literal GMT.
    const auto httpDate = [](qint64 fromNow) {
        return QLocale::c()
            .toString(
                QDateTime::currentDateTimeUtc().addSecs(fromNow), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
            .toLatin1();
    };
    const QByteArray inAnHour = httpDate(3600);
    const QByteArray anHourAgo = httpDate(-3600);
    QTest::newRow("max-age of an hour") << Headers { { "Cache-Control", "max-age=3600" } } << 1;
    QTest::newRow("expires in an hour") << Headers { { "Expires", inAnHour } } << 1;
    QTest::newRow("max-age of an hour, with validators")
        << Headers { { "Cache-Control", "max-age=3600" }, { "ETag", "\"v1\"" }, { "Last-Modified", anHourAgo } } << 1;
    // A validator lets a client ask whether its copy is still good, but doesn't spare the request,
    // hence 2.
    QTest::newRow("validators, no freshness") << Headers { { "ETag", "\"v1\"" } } << 2;
    QTest::newRow("no freshness") << Headers {} << 2;
    QTest::newRow("expired an hour ago") << Headers { { "Expires", anHourAgo } } << 2;
    // no-cache demands a check with the server before reuse and so outweighs the hour of max-age.
    QTest::newRow("no-cache") << Headers { { "Cache-Control", "no-cache, max-age=3600" } } << 2;
}

void TestSlider::freshImagesNotAskedAgain()
{
    QFETCH(Headers, headers);
    QFETCH(int, requests);
    ScriptedHttpServer server;
    QVERIFY(server.start());
    ScriptedResponse answer = ScriptedResponse::ok(png(QSize(640, 250), Colours[2]));
    // Replaces the whole header list, so the freshness information is exactly what the row gives.
    answer.headers = headers;
    server.setRoute(ImagePaths[0], answer);

    SliderSettings settings = settingsFor(server.baseUrl());
    // With a single image, the next tick asks for the same URL again.
    settings.images = settings.images.mid(0, 1);
    Slider slider(settings, nullptr);
    showBanner(slider);
    QTRY_VERIFY(!slider.shownImage().isNull());
    // The key identifies the pixmap's contents: copies share it, while an image decoded anew gets
    // another.
    const qint64 first = slider.shownImage().cacheKey();
    tick(slider);
    // Must hold straight after the tick, even for a cached image, or the wait below could succeed
    // before anything had happened.
    QVERIFY(slider.busy());
    QTRY_VERIFY(!slider.busy());
    QCOMPARE(server.requestCount(ImagePaths[0]), requests);
    // The same image again: shown without being decoded again.
    QCOMPARE(latestImage(slider).cacheKey(), first);
}

void TestSlider::hiddenBannerAsksNothing()
{
    ScriptedHttpServer server;
    QVERIFY(server.start());
    for (int i = 0; i < ImagePaths.size(); ++i)
        server.setRoute(ImagePaths[i], ScriptedResponse::ok(png(QSize(640, 250), Colours[i])));
    const int tickMs = 30;
    QWidget window;
    // Owned by the window, which is declared after the server and so takes the slider down before
    // the server goes.
    auto* slider = new Slider(settingsFor(server.baseUrl(), tickMs), &window);
    slider->setFixedSize(BannerSize);
    window.show();
    // Two requests show that the timer is driving the rotation before it is interrupted.
    QTRY_VERIFY(server.totalRequestCount() >= 2);

    window.hide();
    // Hiding the parent window has to be enough; the slider itself is never told to hide.
    const int asked = server.totalRequestCount();
    QTest::qWait(10 * tickMs);
    // At most the request that was already out; then nothing for ten ticks.
    QVERIFY(server.totalRequestCount() <= asked + 1);
    const int quiet = server.totalRequestCount();
    QTest::qWait(10 * tickMs);
    QCOMPARE(server.totalRequestCount(), quiet);

    window.show();
    // Two more, so that the rotation has resumed and not merely made up for one missed tick.
    QTRY_VERIFY(server.totalRequestCount() >= quiet + 2);
}

int main(int argc, char* argv[])
{
    // Nothing of the user's is read or written; every server is on loopback.
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    // Comes before the application object, so that whatever looks up user folders from then on
    // finds the temporary ones. The directory is declared first and thus removed last.
    isolateUserFolders(home.path());
    QApplication app(argc, argv);
    TestSlider test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_slider.moc"
