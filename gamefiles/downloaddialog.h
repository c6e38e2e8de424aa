#pragma once

#include <QDialog>

class Updater;

// The first-run installation window.
class DownloadDialog final : public QDialog
{
    Q_OBJECT
public:
    explicit DownloadDialog(QWidget *parent = nullptr);

    void startInstallation();

signals:
    void installFinished(bool ok);

private:
    Updater *updater;
};
