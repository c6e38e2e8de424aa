#include "releasenotes.h"

#include "mainwindow.h"

// Release notes are not written yet: neither road shows anything.
void MainWindow::showReleaseNotes(const QString&, const QString&) { }

void showUpdatedReleaseNotes(const QString&, const QString&) { }
