#pragma once

#include <QMainWindow>
#include <QPoint>
#include <QSystemTrayIcon>

#include "mainwindow/playsettings.h"

#include <functional>
#include <memory>

class ProcessTable;
class QColor;
class QMenu;

namespace Ui {
class MainWindow;
}

// Hands out the process table that "Cerrar Vendramoria" and the game launch
// use; tests pass their own so that they can watch what is asked of it.
using ProcessTableFactory = std::function<std::unique_ptr<ProcessTable>()>;

// The launcher's frameless main window: logo, community links, news banner,
// player name, server status and the play button. It lives on in the
// notification area while the game runs.
class MainWindow final : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    MainWindow(ProcessTableFactory processTables, QWidget* parent);
    ~MainWindow() override;

    // Fetches the release notes at url and shows them under the given date.
    void showReleaseNotes(const QString& url, const QString& date);

    // Where the play button verifies, fetches and launches; the built-in
    // values unless a test sets its own. The process table comes from the
    // window's factory.
    void setPlaySettings(const PlaySettings& settings);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private slots:
    void on_btnPlay_clicked();
    void showMainWindow();
    void closeLauncher();

private:
    void applyShadow(QWidget* widget, QColor color, int blurRadius);
    void onTrayActivated(QSystemTrayIcon::ActivationReason reason);
    void onStatusUpdated(const QString& ping, const QString& status);
    void openLink(const QString& url);

    Ui::MainWindow* ui;
    QSystemTrayIcon* trayIcon;
    QMenu* trayMenu;
    QPoint dragPosition;
    bool dragging;
    ProcessTableFactory processTables;
    PlaySettings playSettings = PlaySettings::builtIn();
};
