#pragma once

#include "selfupdate/launcherupdate.h"

class QWidget;

// Looks for a newer launcher. true: go on starting; false: the replacement has
// been handed over and the process must end at once with exit code 0.
bool checkForLauncherUpdate(QWidget* parent);

// The same with the given settings, showing the update dialog under parent.
SelfUpdateResult runSelfUpdateWithDialog(const SelfUpdateSettings& settings, QWidget* parent);
