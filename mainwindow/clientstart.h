#pragma once

#include "mainwindow/playsettings.h"

#include <QFuture>
#include <QObject>

class ProcessTable;

// The processes of one launch, without any window: ends stale game and
// client processes on a pool thread, starts the SA-MP client once they are
// gone, looks for the game with pauses in the event loop, and starts the
// presence helper when Discord runs. Lives on the thread that runs it.
class ClientStart final : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        GameMissing, // the client was started, the game never appeared
        GameRunning, // the game runs (and the helper, when Discord does)
    };
    Q_ENUM(Outcome)

    explicit ClientStart(const PlaySettings& settings, QObject* parent = nullptr);

    // Starts the stop job; false when the client file is missing (the stop
    // job has been started all the same, and nothing more follows).
    bool begin();
    // After a true begin(): starts the client once the stop job has ended,
    // then looks for the game; one finished follows, from the event loop.
    void launch();

    // Ends every "gta_sa.exe" and "samp.exe"; runs on a pool thread.
    static void stopGameProcesses(ProcessTable& table);

signals:
    void finished(ClientStart::Outcome outcome);

private:
    void startClient();
    void lookForGame();
    void gameRunning();

    const PlaySettings m_settings;
    QFuture<void> m_stopJob;
    int m_queries = 0;
};
