#pragma once

#include <QDialog>
#include <QString>

namespace Ui {
class UpdaterDialog;
}

// The small frameless window the self-update shows while it downloads and
// installs a new launcher. It only shows what it is told.
class UpdaterDialog final : public QDialog {
    Q_OBJECT
public:
    explicit UpdaterDialog(QWidget* parent = nullptr);
    ~UpdaterDialog() override;

    void setStatus(const QString& text);
    void setProgress(int percent); // 0 to 100

    // The update goes on whatever the player presses: Escape and closing the
    // window would only hide it while the download and handover go on.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    Ui::UpdaterDialog* ui;
};
