/*
 * Hands a worker's status texts and progress values to a GUI object: each setter wraps a slot call
 * by name and gives it to post(), which queues it on the relay's thread.
 */
#include "gamefiles/jobreports.h"

#include <QMetaObject>

JobReports::JobReports(QObject* relay, QObject* target)
    : m_relay(relay)
    , m_target(target)
{
}

void JobReports::setEstado(const QString& text)
{
    post([text](QObject* target) {
        QMetaObject::invokeMethod(target, "setEstado", Qt::DirectConnection, Q_ARG(QString, text));
    });
}

void JobReports::setProgress(int value)
{
    post([value](QObject* target) {
        QMetaObject::invokeMethod(target, "setProgress", Qt::DirectConnection, Q_ARG(int, value));
    });
}

void JobReports::detach()
{
    // The stop flag is atomic and set before the lock is taken, so the job can see it even while a
    // post holds the mutex.
    requestStop();
    QMutexLocker lock(&m_mutex);
    m_relay = nullptr;
}

void JobReports::post(std::function<void(QObject*)> call)
{
    QMutexLocker lock(&m_mutex);
    if (!m_relay)
        return;
    const QPointer<QObject> target = m_target;
    // Runs on the relay's (GUI) thread, where the target can be checked safely.
    QMetaObject::invokeMethod(
        m_relay,
        [target, call] {
            if (target)
                call(target.data());
        },
        Qt::QueuedConnection);
}
