#pragma once

#include <QByteArray>
#include <QString>

// Longer release notes are cut here.
constexpr qint64 MaxReleaseNotesBytes = 1024 * 1024;

// The notes as shown: UTF-8 up to the first zero byte; a character cut in
// half at the end is dropped.
QString releaseNotesText(const QByteArray& body);

// The release notes never hold the window longer than this, whatever the server does.
constexpr int ReleaseNotesTimeoutMs = 15000;

// Fetches the release notes at url (http or https only) in one attempt.
// Empty when there is no answer in time or the answer is an HTTP error.
QString fetchReleaseNotes(const QString& url, int totalTimeoutMs = ReleaseNotesTimeoutMs);

// After a self-update: fetches the release notes at url, shows them under
// "Versión Actualizada" and date, and returns once the player has closed them.
void showUpdatedReleaseNotes(const QString& url, const QString& date);
