#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

// Watches a top-level window. With exitAfterFirstPaint it prints the time
// from the start of main() to the end of the window's first paint (all its
// children painted and the frame handed to the display) and ends the process
// there, skipping teardown, so that a timing of the whole process measures
// exactly the start up to the first picture. Otherwise the process quits
// after runMs, for a peak-memory measurement.
class FirstPaintProbe final : public QObject {
public:
    // sinceMain: started first thing in main().
    FirstPaintProbe(QWidget* window, const QElapsedTimer& sinceMain, bool exitAfterFirstPaint, int runMs)
        : m_clock(sinceMain)
        , m_exitAfterFirstPaint(exitAfterFirstPaint)
    {
        window->installEventFilter(this);
        if (!exitAfterFirstPaint)
            QTimer::singleShot(runMs, qApp, &QCoreApplication::quit);
    }

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !m_painted) {
            m_painted = true;
            // Runs once this repaint, children and flush included, is over.
            QTimer::singleShot(0, this, [this] {
                std::printf("first paint: %.1f ms after main()\n", m_clock.nsecsElapsed() / 1e6);
                std::fflush(stdout);
                if (m_exitAfterFirstPaint)
                    std::_Exit(0);
            });
        }
        return false;
    }

private:
    QElapsedTimer m_clock;
    bool m_exitAfterFirstPaint;
    bool m_painted = false;
};

// "--first-paint" or "--run-ms N" from the command line; false on anything else.
inline bool parseProbeArguments(const QStringList& arguments, bool* firstPaint, int* runMs)
{
    if (arguments.size() == 2 && arguments.at(1) == QLatin1String("--first-paint")) {
        *firstPaint = true;
        return true;
    }
    bool ok = false;
    if (arguments.size() == 3 && arguments.at(1) == QLatin1String("--run-ms"))
        *runMs = arguments.at(2).toInt(&ok);
    *firstPaint = false;
    return ok && *runMs > 0;
}
