#pragma once

#include "gamefiles/verificationresult.h"
#include "mainwindow/clientstart.h"
#include "mainwindow/playsettings.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class JobReports;
class LoadingDialog;
class QSystemTrayIcon;
class QWidget;
class TransferEngine;
template <typename T> class QFutureWatcher;

// What follows a verification started by the play command, as the player sees
// it: the model cache on a pool thread, then the client's start and the wait
// for the game (ClientStart) with the dialog's texts, the error boxes and the
// retreat to the notification area. One object per press of the play button,
// living on the GUI thread. The model job fetches through `engine`, the play's
// one transfer engine, which the job keeps alive until it returns.
class GameLaunch final : public QObject {
    Q_OBJECT
public:
    GameLaunch(const PlaySettings& settings, std::shared_ptr<TransferEngine> engine, LoadingDialog* dialog,
        QWidget* mainWindow, QSystemTrayIcon* trayIcon, QObject* parent = nullptr);
    // A model job still running is asked to stop and its reports are dropped.
    ~GameLaunch() override;

    // failure: which side a failed verification's fault lies on; fault: why, when it is this computer's.
    void onVerificationFinished(
        bool ok, VerificationFailure failure = VerificationFailure::Other, LocalFault fault = LocalFault::None);

    // The error box's text after a failed verification: which side failed,
    // so that a server fault never sends the player to check his connection.
    static QString verificationFailedText(VerificationFailure failure, LocalFault fault = LocalFault::None);
    // The verification's other signals, shown in the dialog.
    void onFileChecked(int current, int total);
    void onWaitingForFolder();
    void onFolderBusy();

    // The bar value of the verification (0 to 30) after `current` of `total` entries.
    static int verificationProgress(int current, int total);

signals:
    // The run is over, whatever its outcome; emitted once.
    void ended();

private:
    void launchGame(QFutureWatcher<void>* watcher);
    void onClientStartFinished(ClientStart::Outcome outcome);
    void gameRunning();
    void gameMissing();
    // The player closed the dialog: the play is over, the window comes back.
    void cancel();
    void closeDialog();
    void finish();

    const PlaySettings m_settings;
    const std::shared_ptr<TransferEngine> m_engine;
    const QPointer<LoadingDialog> m_dialog;
    const QPointer<QWidget> m_mainWindow;
    const QPointer<QSystemTrayIcon> m_trayIcon;
    const std::shared_ptr<JobReports> m_reports;
    bool m_waitingForFolder = false;
    bool m_folderBusy = false;
    bool m_ended = false;
};
