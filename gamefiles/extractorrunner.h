#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

class QThread;
class QTimer;
class ReadOnlyHold;

// One run of the 7-Zip console extractor fetched from the update server.
struct ExtractorRequest {
    QString extractorPath; // "7z.exe"
    QString libraryPath; // "7z.dll", beside it
    QByteArray extractorSignature; // the whole ".minisig" text of each
    QByteArray librarySignature;
    QStringList trustedKeys; // both files must be signed with one of these
    QStringList arguments; // as the caller's command line has them
    QString workingDirectory; // empty: the launcher's own
    int startTimeoutMs = -1; // not started after this long; -1: no limit
};

// What a run came to. The exit code is the caller's to judge.
struct ExtractorResult {
    enum class Status {
        NotTrusted, // a file missing, not held, or without a good signature: never started
        NotStarted, // the program could not be started in time
        Stopped, // stop() ended it
        Ended, // it ran to its end (normally or not); see exitCode
    };
    Status status = Status::NotStarted;
    QString errorText;
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::NormalExit;
    QString output; // standard output, decoded as UTF-8 up to the first NUL byte
    QString errors; // standard error, the same way
};

// Checks the extractor and its library against the trusted keys and runs it,
// without blocking the thread it lives on: the check runs on a thread of its
// own and the process is followed through its signals, so the caller's event
// loop keeps turning (a window keeps painting). From before the check until
// the process has ended, both files are held read-only (Windows), so what runs
// is what was checked. The extractor ends with the launcher (TiedProcess),
// however the launcher ends. Exactly one finished per start().
class ExtractorRunner final : public QObject {
    Q_OBJECT
public:
    explicit ExtractorRunner(QObject* parent = nullptr);
    // Waits for a running check; kills a running extractor.
    ~ExtractorRunner() override;

    void start(const ExtractorRequest& request);
    // Ends the run early: the extractor is killed (or never started).
    void stop();

    const ExtractorResult& result() const { return m_result; }

signals:
    void finished();

private:
    void onChecked();
    void onStartTimeout();
    void onErrorOccurred(QProcess::ProcessError error);
    void onProcessFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void end(ExtractorResult::Status status, const QString& errorText = QString());

    ExtractorRequest m_request;
    ExtractorResult m_result;
    std::unique_ptr<ReadOnlyHold> m_hold;
    QThread* m_checker = nullptr;
    QString m_checkError; // written by the check thread, read after it has ended
    QProcess* m_process = nullptr;
    QTimer* m_startTimer = nullptr;
    bool m_stopRequested = false;
    bool m_running = false;
};
