// The launcher's main window as start-up shows it (server query and news
// slideshow running), for the window benchmark.
#include "bench/src/firstpaint.h"
#include "mainwindow/mainwindow.h"
#include "platform/devtrust.h"
#include "slider/slider.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    // The clock starts ahead of QApplication, so the time Qt needs to set itself up counts too.
    QElapsedTimer sinceMain;
    sinceMain.start();
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Vendramoria"));
    bool firstPaint = false;
    int runMs = 0;
    if (!parseProbeArguments(QCoreApplication::arguments(), &firstPaint, &runMs)) {
        std::fprintf(stderr, "usage: %s --first-paint|--run-ms N\n", argv[0]);
        return 2;
    }
    applyDevelopmentTrust();
    MainWindow window;
    // Installed before show(), so the event filter is in place when the first paint event comes.
    FirstPaintProbe probe(&window, sinceMain, firstPaint, runMs);
    window.show();
    // Skipped with --first-paint, where printing would fall into the timed stretch.
    if (!firstPaint)
        std::printf("window size: %dx%d\n", window.width(), window.height());
    const int code = QApplication::exec();
    // Reached only with --run-ms: the first paint otherwise ends the process inside exec().
    const auto* slider = window.findChild<Slider*>();
    std::printf("slideshow showed an image: %s\n", slider && !slider->shownImage().isNull() ? "yes" : "no");
    return code;
}
