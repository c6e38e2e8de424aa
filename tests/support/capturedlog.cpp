/*
 * Puts a message handler in front of the installed one; it stores each message under a mutex, then
 * forwards it.
 */
#include "tests/support/capturedlog.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex mutex;
QStringList lines;
QtMessageHandler previousHandler = nullptr;

void capture(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker lock(&mutex);
        lines.append(message);
    }
    previousHandler(type, context, message);
}

} // namespace

namespace CapturedLog {

void start()
{
    // A second call would get capture itself back as the previous handler, and capture would then
    // call itself without end.
    previousHandler = qInstallMessageHandler(capture);
}

QStringList take()
{
    QMutexLocker lock(&mutex);
    QStringList taken;
    taken.swap(lines);
    return taken;
}

} // namespace CapturedLog
