#pragma once

#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>

// Carries a worker job's reports to the slots setEstado(QString) and
// setProgress(int) of a GUI object. Each report is queued to the GUI thread
// and invoked there by name, and dropped once the target is gone. Shared by
// the job and the run that started it: the run detaches before its relay
// object goes, after which nothing more is posted and the job is asked to stop.
class JobReports final {
public:
    // On the GUI thread. `relay` lives on the GUI thread and carries the queued
    // calls; its owner calls detach() before destroying it.
    JobReports(QObject* relay, QObject* target);

    JobReports(const JobReports&) = delete;
    JobReports& operator=(const JobReports&) = delete;

    // Any thread.
    void setEstado(const QString& text);
    void setProgress(int value);
    bool stopRequested() const { return m_stop.load(); }

    // GUI thread.
    void requestStop() { m_stop.store(true); }
    void detach();

private:
    void post(std::function<void(QObject*)> call);

    // Held while posting, so that the relay cannot go in between.
    QMutex m_mutex;
    QObject* m_relay;
    // Copied on any thread, dereferenced on the GUI thread only.
    const QPointer<QObject> m_target;
    std::atomic_bool m_stop { false };
};
