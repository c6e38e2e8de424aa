// The baseline of the window benchmark: a minimal frameless Qt window of the
// launcher's size with a few labels, nothing else.
#include "bench/src/firstpaint.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char* argv[])
{
    QElapsedTimer sinceMain;
    sinceMain.start();
    QApplication app(argc, argv);
    bool firstPaint = false;
    int runMs = 0;
    const QStringList arguments = QCoreApplication::arguments();
    // The size is cut off before the rest is parsed: of "--run-ms 5000 800x600" the parser sees
    // the program name, "--run-ms" and "5000". The count is checked first, so last() below has an
    // element to return.
    if (arguments.size() < 3 || !parseProbeArguments(arguments.mid(0, arguments.size() - 1), &firstPaint, &runMs)) {
        std::fprintf(stderr, "usage: %s --first-paint|--run-ms N WIDTHxHEIGHT\n", argv[0]);
        return 2;
    }
    const QStringList size = arguments.last().split(QLatin1Char('x'));
    QWidget window(nullptr, Qt::FramelessWindowHint);
    // value() gives an empty string for a missing part, so "800" alone makes a window 800 wide and
    // 0 high.
    window.setFixedSize(size.value(0).toInt(), size.value(1).toInt());
    window.setStyleSheet(QStringLiteral("background: #1E1E2E; color: white;"));
    // The layout belongs to the window and hands the labels to it, so they are freed together.
    auto* layout = new QVBoxLayout(&window);
    for (const char* text : { "Vendramoria", "Nombre_Apellido", "12 en linea", "Jugar" })
        layout->addWidget(new QLabel(QString::fromLatin1(text)));
    FirstPaintProbe probe(&window, sinceMain, firstPaint, runMs);
    window.show();
    return QApplication::exec();
}
