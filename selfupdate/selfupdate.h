#pragma once

class QWidget;

// Looks for a newer launcher. true: go on starting; false: the replacement has
// been handed over and the process must end at once with exit code 0.
bool checkForLauncherUpdate(QWidget* parent);
