#pragma once

#include <QObject>
#include <QWidget>

#include <functional>
#include <memory>

class DownloadDialog;

// The first-run road: runs the installation dialog and opens the main window
// once it has succeeded. A failure, or a dialog that the player closes before
// the installation has ended, shows the error box and ends the launcher; after
// a close the box says that the download goes on at the next start.
class InstallationRoad final : public QObject {
    Q_OBJECT
public:
    using WindowFactory = std::function<std::unique_ptr<QWidget>()>;

    InstallationRoad(DownloadDialog* dialog, WindowFactory makeMainWindow, QObject* parent = nullptr);
    ~InstallationRoad() override;

    // Shows the dialog and starts the installation; the outcome arrives in
    // the event loop.
    void start();

    // The main window opened after a successful installation, if any.
    QWidget* mainWindow() const;

private:
    void onInstallFinished(bool ok);
    void onDialogClosed();

    DownloadDialog* m_dialog;
    WindowFactory m_makeMainWindow;
    std::unique_ptr<QWidget> m_mainWindow;
    bool m_ended = false;
};
