#pragma once

#include <QDialog>
#include <QString>

namespace Ui {
class LoadingDialog;
}

// The frameless progress window that stands in for the main window while the
// play command runs. setEstado and setProgress are slots so that worker jobs
// can reach them by name through queued invocations. The player closing it
// (Escape, Alt+F4) is told apart by closedByPlayer(), emitted before it hides.
class LoadingDialog final : public QDialog {
    Q_OBJECT
public:
    explicit LoadingDialog(QWidget* parent = nullptr);
    ~LoadingDialog() override;

    void setTitulo(const QString& text);
    // Keeps the current image when the path loads none.
    void setIcono(const QString& path);

    void reject() override;

public slots:
    void setEstado(const QString& text);
    void setProgress(int value);

signals:
    // Also emitted for close() by code: whoever closes it on purpose
    // disconnects first.
    void closedByPlayer();

private:
    Ui::LoadingDialog* ui;
};
