/*
 * Runs the launcher as a user would, on an X server the test starts itself, and judges it from
 * outside by its window and its pixels. Xvfb comes first, because the display number it reports
 * goes into the launcher's environment. The test then polls xwininfo until the window is viewable,
 * and polls screenshots until the expected colours are there. The position found in the first step
 * turns points in the window into points on the screenshot.
 */
#include "tests/app/launchersandbox.h"

#include <QImage>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

namespace {

// Each colour channel may differ by at most 11, and alpha is ignored. A wanted red of 0x1E (30)
// thus accepts 19 to 41.
bool near(QRgb pixel, QRgb wanted)
{
    return qAbs(qRed(pixel) - qRed(wanted)) < 12 && qAbs(qGreen(pixel) - qGreen(wanted)) < 12
        && qAbs(qBlue(pixel) - qBlue(wanted)) < 12;
}

// Blocks until the program ends, or kills it after 20 s. A program that crashed or was killed
// reports -1, so that it can't pass for a successful exit.
QByteArray run(const QString& program, const QStringList& arguments, int* exitCode = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
    }
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAllStandardOutput();
}

} // namespace

// Starts the launcher on a virtual X display and looks at what it shows.
class TestSmoke : public QObject {
    Q_OBJECT

private slots:
    void windowComesUp();
};

void TestSmoke::windowComesUp()
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    const QString xwininfo = QStandardPaths::findExecutable(QStringLiteral("xwininfo"));
    const QString import = QStandardPaths::findExecutable(QStringLiteral("import"));
    if (xvfb.isEmpty() || xwininfo.isEmpty() || import.isEmpty())
        QSKIP("needs Xvfb, xwininfo and import (scripts/deps installs them)");

    // Xvfb picks a free display and tells its number. Without -noreset it
    // would reset whenever its last client leaves, so that a look with
    // xwininfo could turn the launcher's first connection away.
    QProcess server;
    // Display number goes to descriptor 1, standard output, where the wait below reads it.
    server.start(xvfb,
        { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
            QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
            QStringLiteral("-noreset") });
    QVERIFY(server.waitForStarted());
    QByteArray number;
    // The number may arrive in several reads, so they are joined until the newline shows it is
    // complete: "99\n" becomes ":99".
    QVERIFY2(QTest::qWaitFor([&] { return (number += server.readAllStandardOutput()).contains('\n'); }, 30000),
        server.readAllStandardError().constData());
    const QString display = QLatin1Char(':') + QString::fromLatin1(number.trimmed());

    LauncherSandbox sandbox(true);
    QVERIFY(sandbox.isValid());
    sandbox.setEnvironment(QStringLiteral("DISPLAY"), display);
    // Makes Qt draw through X11, so that the window lands on the display named above.
    sandbox.setEnvironment(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    const auto launcher = sandbox.start();
    QVERIFY2(launcher->waitForStarted(), qPrintable(launcher->errorString()));

    // The frameless window appears, 1082 x 546.
    const QRegularExpression viewable(QStringLiteral("Absolute upper-left X:\\s+(\\d+).*"
                                                     "Absolute upper-left Y:\\s+(\\d+).*"
                                                     "Width:\\s+(\\d+).*Height:\\s+(\\d+).*IsViewable"),
        QRegularExpression::DotMatchesEverythingOption);
    QString info;
    QRegularExpressionMatch geometry;
    // The window does not exist at first, so a failed look means trying again. The last answer
    // stays in info for the failure message.
    const bool shown = QTest::qWaitFor(
        [&] {
            int code = 0;
            info = QString::fromUtf8(run(xwininfo,
                { QStringLiteral("-display"), display, QStringLiteral("-name"), QStringLiteral("Vendramoria") },
                &code));
            // The dot also matches line breaks here, so one pattern spans the whole report: groups
            // 1 and 2 are the position, 3 and 4 the size.
            geometry = viewable.match(info);
            return code == 0 && geometry.hasMatch();
        },
        30000);
    QVERIFY2(
        shown, qPrintable(info + QString::fromUtf8(launcher->readAllStandardError() + server.readAllStandardError())));
    QCOMPARE(geometry.captured(3).toInt(), 1082);
    QCOMPARE(geometry.captured(4).toInt(), 546);
    const QPoint origin(geometry.captured(1).toInt(), geometry.captured(2).toInt());

    // Once painted: the dark background and the green play button.
    const QString shot = sandbox.path(QStringLiteral("screen.png"));
    QRgb background = 0;
    QRgb play = 0;
    const bool painted = QTest::qWaitFor(
        [&] {
            run(import,
                { QStringLiteral("-display"), display, QStringLiteral("-window"), QStringLiteral("root"), shot });
            const QImage screen(shot);
            // No readable screenshot yet: take another on the next round.
            if (screen.isNull())
                return false;
            // The shot covers the whole screen, so the window's origin is added: with the window
            // at (99, 127), this reads pixel (499, 152).
            background = screen.pixel(origin + QPoint(400, 25));
            play = screen.pixel(origin + QPoint(320, 490));
            return near(background, qRgb(0x1E, 0x1E, 0x2E)) && near(play, qRgb(0x22, 0xC5, 0x5E));
        },
        30000);
    QVERIFY2(
        painted, qPrintable(QStringLiteral("background %1, play button %2").arg(background, 8, 16).arg(play, 8, 16)));
    // The logo's white and green letters.
    const QImage screen(shot);
    // Counts over 31 rows of 101 pixels; more than 20 white ones must turn up.
    int white = 0;
    for (int y = 10; y < 41; ++y) {
        for (int x = 10; x < 111; ++x)
            white += near(screen.pixel(origin + QPoint(x, y)), qRgb(255, 255, 255)) ? 1 : 0;
    }
    QVERIFY2(white > 20, qPrintable(QString::number(white)));

    // A launcher that painted and then died would fail here.
    QCOMPARE(launcher->state(), QProcess::Running);
    // The launcher goes before the X server, since it is the server's client and would lose its
    // display otherwise.
    launcher->terminate();
    if (!launcher->waitForFinished(10000))
        launcher->kill();
    server.terminate();
    if (!server.waitForFinished(10000))
        server.kill();
}

QTEST_GUILESS_MAIN(TestSmoke)
#include "tst_smoke.moc"
