#pragma once

#include <QString>

// After a self-update: fetches the release notes at url, shows them under
// "Versión Actualizada" and date, and returns once the player has closed them.
void showUpdatedReleaseNotes(const QString& url, const QString& date);
