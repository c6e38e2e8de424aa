#pragma once

#include "gamefiles/localfault.h"
#include "gamefiles/updatersettings.h"

#include <QDialog>
#include <QString>

class Updater;

namespace Ui {
class DownloadDialog;
}

// The first-run installation window: installs the base package into the
// game folder, verifies it, shows the outcome and reports it once through
// installFinished, 1500 ms after showing it; then it closes itself.
class DownloadDialog final : public QDialog {
    Q_OBJECT
public:
    // The launcher's own server and game folder.
    explicit DownloadDialog(QWidget* parent = nullptr);
    // Server, keys and temporary folder from settings, into gameDir.
    DownloadDialog(const UpdaterSettings& settings, const QString& gameDir, QWidget* parent = nullptr);
    ~DownloadDialog() override;

    // Returns at once; the installation begins in the event loop.
    void startInstallation();

    // Closing the window before the outcome counts as a failed installation:
    // installFinished(false) at once. installFinished is emitted at most once.
    void done(int result) override;
    // The player closed the window before the outcome; what was downloaded
    // stays for the next start.
    bool closedByPlayer() const { return m_closedByPlayer; }

    // Why a failed installation or its verification failed on this computer's side, if it did.
    LocalFault localFault() const { return m_fault; }

signals:
    void installFinished(bool ok);

private:
    void onProgress(qlonglong bytesReceived, qlonglong bytesTotal);
    void onInstalled(bool success);
    void onVerified(bool ok);
    void reportLater(bool ok);

    Ui::DownloadDialog* ui;
    Updater* updater;
    QString m_gameDir;
    bool m_reported = false;
    bool m_closedByPlayer = false;
    bool m_folderBusy = false; // gave up waiting for another run on the game folder
    LocalFault m_fault = LocalFault::None;
};
