#include "downloaddialog.h"

#include "updater.h"

// Placeholder until the installer is written: it does nothing visible, and
// the game stays uninstalled.
DownloadDialog::DownloadDialog(QWidget *parent)
    : QDialog(parent)
    , updater(new Updater(this))
{
}

void DownloadDialog::startInstallation()
{
}
