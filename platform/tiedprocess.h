#pragma once

#include <QProcess>

// A child process that cannot outlive this one: when the launcher ends in
// any way (a crash or a kill included), the system ends the child too. The
// extractor is one: left running, it would go on writing into a folder that
// the next run already checks.
//
// Linux: the parent-death signal (SIGKILL), set in the child before the
// program starts. It follows the thread that started the child, so that
// thread must outlive the run (a job waits for its extractor anyway).
// Windows: the child starts suspended, joins a job object that ends its
// processes when its last handle closes (this process holds the only one),
// and only then runs.
class TiedProcess final : public QProcess {
public:
    explicit TiedProcess(QObject* parent = nullptr);
    ~TiedProcess() override;

protected:
    void setupChildProcess() override;

private:
    qint64 m_parentPid = 0;
    Q_PID m_startInfo {}; // Windows: the process information CreateProcess fills in
};
